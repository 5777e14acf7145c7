/*
 * Runs the EXIF reader end to end: TIFF structures made by TiffBuilder are wrapped in containers,
 * read from memory or through a buffered file reader, and compared with what went in. Most checks
 * reduce the result to the tag, group and IFD number of each field, since the reading order is
 * part of the contract. One shared sample and its expected order serve several tests, so a change
 * to the sample means a change to kSampleOrder. Other tests damage the bytes at computed offsets,
 * which rest on the TIFF layout: an 8-byte header, a 2-byte entry count, 12 bytes per entry and a
 * 4-byte next-IFD offset.
 */
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "base/tests/temp_dir.hpp"
#include "exif/exif.hpp"
#include "exif/tests/exif_builder.hpp"

namespace tavo::exif {
namespace {

using testing::Bytes;
using testing::Order;
using Ifd = testing::TiffBuilder::Ifd;

// IFD0 with the Exif pointer in the middle, GPS and Interop sub-IFDs and an IFD1 thumbnail.
testing::TiffBuilder sample(Order order) {
    // Entries are deliberately not sorted by tag (36867 comes before 36864, GPS 2 before 1), so a
    // reader that sorted them would be noticed. The GPS pointer is not placed by hand and
    // therefore goes to the end of IFD0, behind tag 274.
    testing::TiffBuilder b(order);
    b.long_(Ifd::Ifd0, 256, {6000})
        .short_(Ifd::Ifd0, 257, {4000})
        .ascii(Ifd::Ifd0, 272, "EOS R5")
        .pointer(Ifd::Exif)
        .short_(Ifd::Ifd0, 274, {6})
        .rational(Ifd::Exif, 33437, {{28, 10}})
        .ascii(Ifd::Exif, 36867, "2023:05:01 12:34:56")
        .undefined(Ifd::Exif, 36864, {'0', '2', '3', '2'})
        .pointer(Ifd::Interop)
        .short_(Ifd::Exif, 37383, {5})
        .ascii(Ifd::Interop, 1, "R98")
        .rational(Ifd::Gps, 2, {{51, 1}, {30, 1}, {0, 1}})
        .ascii(Ifd::Gps, 1, "N")
        .long_(Ifd::Ifd1, 259, {6})
        .thumbnail(testing::fake_jpeg(500));
    return b;
}

// What identifies a field without its value; the defaulted comparison lets whole vectors be
// compared at once.
struct Seen {
    std::uint16_t tag;
    ExifGroup group;
    // 1 for fields of IFD1; those of IFD0 and of the sub-IFDs reached from it carry 0.
    std::uint16_t ifd;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> order_of(const ExifData& data) {
    std::vector<Seen> out;
    for (const auto& f : data.fields) out.push_back({f.tag, f.group, f.ifd});
    return out;
}

// A sub-IFD's fields appear where its pointer stood: the Exif fields come between 272 and 274, and
// the Interop field between 36864 and 37383. The pointers themselves are not listed. Tags 513 and
// 514 come last because thumbnail() adds them to IFD1.
const std::vector<Seen> kSampleOrder = {
    {256, ExifGroup::Tiff, 0},   {257, ExifGroup::Tiff, 0},   {272, ExifGroup::Tiff, 0},
    {33437, ExifGroup::Exif, 0}, {36867, ExifGroup::Exif, 0}, {36864, ExifGroup::Exif, 0},
    {1, ExifGroup::Interop, 0},  {37383, ExifGroup::Exif, 0}, {274, ExifGroup::Tiff, 0},
    {2, ExifGroup::Gps, 0},      {1, ExifGroup::Gps, 0},      {259, ExifGroup::Tiff, 1},
    {513, ExifGroup::Tiff, 1},   {514, ExifGroup::Tiff, 1},
};

// A file in a folder of this test's own: suites that run at the same time (on a shared
// machine) never write or remove each other's files.
std::filesystem::path temp_file(const std::string& name, const Bytes& bytes) {
    // Static, so the folder is created once and shared by all calls in this process. A name used
    // again refers to the same path, and callers remove their file when done.
    static const base::testing::TempDir dir("exif-reader");
    const auto path = dir / name;
    testing::write_file(path.string(), bytes);
    return path;
}

// The reader is closed on return, so the ExifData handed back has to work without the file.
base::Result<ExifData> read_file(const std::filesystem::path& path) {
    auto reader = BufferedFileReader::open(path);
    if (!reader.ok()) return reader.error().to_error();
    return read_exif_from_container(*reader);
}

TEST(ExifReader, EveryContainerInBothByteOrdersGivesTheSameFieldsInReadingOrder) {
    struct Container {
        std::string name;
        std::function<Bytes(const Bytes&)> wrap;
        // False for a bare TIFF, which is read piece by piece; an EXIF block inside another
        // container is loaded in full.
        bool whole;  // the TIFF bytes are held whole
    };
    const std::vector<Container> containers = {
        {"tiff", [](const Bytes& t) { return t; }, false},
        {"jpeg", [](const Bytes& t) { return testing::jpeg_with_exif(t); }, true},
        {"png", [](const Bytes& t) { return testing::png_with_exif(t); }, true},
        {"png, eXIf after IDAT", [](const Bytes& t) { return testing::png_with_exif(t, true); },
         true},
        {"webp", [](const Bytes& t) { return testing::webp_with_exif(t); }, true},
        {"heif, item in mdat", [](const Bytes& t) { return testing::heif_with_exif(t); }, true},
        {"heif, item in idat", [](const Bytes& t) { return testing::heif_with_exif(t, true); },
         true},
        {"heif, msf1 brand",
         [](const Bytes& t) { return testing::heif_with_exif(t, false, "msf1"); }, true},
    };
    // Two byte orders times eight containers, each read from a file and from memory, must all
    // agree with the same expected order.
    for (Order order : {Order::Little, Order::Big}) {
        const Bytes tiff = sample(order).build();
        for (const auto& c : containers) {
            SCOPED_TRACE(c.name + (order == Order::Little ? " LE" : " BE"));
            const Bytes file = c.wrap(tiff);
            // From a file through the 8 KiB buffered reader, and from memory.
            const auto path = temp_file("matrix", file);
            auto from_file = read_file(path);
            // Gone before the checks start, so the thumbnail below can only come from bytes
            // already held.
            std::filesystem::remove(path);
            auto from_memory = read_exif_from_buffer(file);
            for (auto* r : {&from_file, &from_memory}) {
                ASSERT_TRUE(r->ok()) << r->error().chain();
                const ExifData& data = **r;
                EXPECT_EQ(data.byte_order,
                          order == Order::Little ? ByteOrder::Little : ByteOrder::Big);
                EXPECT_EQ(order_of(data), kSampleOrder);
                // The size is that of the TIFF block alone, without the container's bytes around
                // it.
                EXPECT_EQ(data.tiff.size(), tiff.size());
                const auto* model = data.get(272, ExifGroup::Tiff);
                ASSERT_NE(model, nullptr);
                EXPECT_EQ(*model->value.as<std::vector<std::string>>(),
                          std::vector<std::string>{"EOS R5"});
                const auto* lat = data.get(2, ExifGroup::Gps);
                ASSERT_NE(lat, nullptr);
                EXPECT_EQ(lat->value, ExifValue::rational({{51, 1}, {30, 1}, {0, 1}}));
                // The IFD1 thumbnail can be cut out of the held TIFF bytes.
                const auto at = data.get(513, ExifGroup::Tiff, 1)->value.first_uint();
                const auto slice = data.tiff.slice(*at, *at + 500);
                ASSERT_TRUE(slice.has_value());
                EXPECT_EQ(Bytes(slice->begin(), slice->end()), testing::fake_jpeg(500));
            }
            // Checked for the file route only.
            EXPECT_EQ(from_file->tiff.is_whole(), c.whole);
        }
    }
}

TEST(ExifReader, DecodesEveryValueTypeInBothByteOrders) {
    for (Order order : {Order::Little, Order::Big}) {
        SCOPED_TRACE(order == Order::Little ? "LE" : "BE");
        testing::TiffBuilder b(order);
        // TIFF keeps a value of up to four bytes inside its entry and a longer one at an offset,
        // so this mix takes both paths: two bytes for tag 1000, six for tag 1006. 4000000000 would
        // turn negative if a Long were read as signed, and 65535 likewise for a Short. Tag 1012
        // has a type code that TIFF does not define.
        b.byte(Ifd::Ifd0, 1000, {1, 255})
            .ascii_bytes(Ifd::Ifd0, 1001, {'A', 0, 'B', 0, 0})
            .short_(Ifd::Ifd0, 1002, {1, 65535, 3})
            .long_(Ifd::Ifd0, 1003, {4000000000u})
            .rational(Ifd::Ifd0, 1004, {{1, 0}, {28, 10}})
            .sbyte(Ifd::Ifd0, 1005, {-1, 5})
            .undefined(Ifd::Ifd0, 1006, {0, 1, 2, 3, 4, 5})
            .sshort(Ifd::Ifd0, 1007, {-2})
            .slong(Ifd::Ifd0, 1008, {-70000, 70000})
            .srational(Ifd::Ifd0, 1009, {{-1, 3}})
            .float_(Ifd::Ifd0, 1010, {1.5f, NAN})
            .double_(Ifd::Ifd0, 1011, {-2.25})
            .raw(Ifd::Ifd0, 1012, 99, 7, {1, 2, 3, 4})
            .ascii_bytes(Ifd::Ifd0, 1013, {});
        auto r = parse_tiff(b.build());
        ASSERT_TRUE(r.ok()) << r.error().chain();
        // Returns a copy of the value. The tag has to exist, as the result of get is used without
        // a check.
        auto value = [&](std::uint16_t tag) { return r->get(tag, ExifGroup::Tiff)->value; };
        EXPECT_EQ(value(1000), ExifValue::byte({1, 255}));
        // Every NUL ends a string, so A, 0, B, 0, 0 gives three strings, the last one empty. Tag
        // 1013, with no bytes, gives an empty list instead.
        EXPECT_EQ(value(1001), ExifValue::ascii({"A", "B", ""}));
        EXPECT_EQ(value(1002), ExifValue::short_({1, 65535, 3}));
        EXPECT_EQ(value(1003), ExifValue::long_({4000000000u}));
        EXPECT_EQ(value(1004), ExifValue::rational({{1, 0}, {28, 10}}));
        EXPECT_EQ(value(1005), ExifValue::sbyte({-1, 5}));
        EXPECT_EQ(value(1006), ExifValue::undefined({0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(value(1007), ExifValue::sshort({-2}));
        EXPECT_EQ(value(1008), ExifValue::slong({-70000, 70000}));
        EXPECT_EQ(value(1009), ExifValue::srational({{-1, 3}}));
        // Taken apart by hand because NaN is unequal to itself, so comparing whole values would
        // fail. The vector is copied, since value() returns a temporary that ends with this
        // statement.
        const auto floats = *value(1010).as<std::vector<float>>();
        ASSERT_EQ(floats.size(), 2u);
        EXPECT_EQ(floats[0], 1.5f);
        EXPECT_TRUE(std::isnan(floats[1]));
        EXPECT_EQ(value(1011), ExifValue::double_({-2.25}));
        const auto unknown = value(1012);
        EXPECT_EQ(unknown.type(), ExifValue::Type::Unknown);
        EXPECT_EQ(unknown.as<UnknownValue>()->type_code, 99);
        EXPECT_EQ(unknown.as<UnknownValue>()->count, 7u);
        EXPECT_EQ(value(1013), ExifValue::ascii({}));
        // Without a known element size no byte length can be worked out from the count of 7.
        EXPECT_FALSE(unknown.encoded_size().has_value());
        // Each string is counted with its NUL: 2 + 2 + 1 = 5. The two rationals below take 8 bytes
        // each, 16 in all.
        EXPECT_EQ(value(1001).encoded_size(), 5u);
        EXPECT_EQ(value(1004).encoded_size(), 16u);
    }
}

// A signed or Undefined 1 is refused even though the number itself would fit, and an empty list
// has no first value.
TEST(ExifReader, FirstUintReadsOnlyUnsignedIntegerTypes) {
    EXPECT_EQ(ExifValue::byte({7}).first_uint(), 7u);
    EXPECT_EQ(ExifValue::short_({8, 1}).first_uint(), 8u);
    EXPECT_EQ(ExifValue::long_({9}).first_uint(), 9u);
    EXPECT_FALSE(ExifValue::long_({}).first_uint());
    EXPECT_FALSE(ExifValue::rational({{1, 1}}).first_uint());
    EXPECT_FALSE(ExifValue::sshort({1}).first_uint());
    EXPECT_FALSE(ExifValue::undefined({1}).first_uint());
}

TEST(ExifReader, DamagedStructuresAreReadAsFarAsTheyGo) {
    // IFD1 links back to IFD0: each IFD is read once.
    {
        auto b = sample(Order::Little);
        b.loop_back();
        auto r = parse_tiff(b.build());
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(order_of(*r), kSampleOrder);
    }
    // A sub-IFD pointer aiming at IFD0 is not followed.
    {
        testing::TiffBuilder b(Order::Big);
        // IFD0 starts right behind the header at offset 8, so this Exif pointer (0x8769) leads
        // back to the directory being read. The pointer is dropped as well and does not show up as
        // a field.
        b.short_(Ifd::Ifd0, 274, {1}).long_(Ifd::Ifd0, 0x8769, {8});
        auto r = parse_tiff(b.build());
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(order_of(*r), (std::vector<Seen>{{274, ExifGroup::Tiff, 0}}));
    }
    // A value whose offset lies outside the data, a count of four billion and a pointer
    // outside the data drop only those entries.
    {
        testing::TiffBuilder b(Order::Little);
        // The raw entries supply the four bytes of the value field themselves. Tag 270 claims 100
        // bytes at offset 0xFFF0, and the GPS pointer 0x8825 aims at 0x10000, both past the end.
        // Tag 700 claims 0xFFFFFFFF Longs, about 17 GB, a size that no longer fits in 32 bits. Tag
        // 305 comes last to show that reading goes on after the bad entries.
        b.short_(Ifd::Ifd0, 274, {3})
            .raw(Ifd::Ifd0, 270, 2, 100, {0xF0, 0xFF, 0, 0})
            .raw(Ifd::Ifd0, 700, 4, 0xFFFFFFFFu, {8, 0, 0, 0})
            .raw(Ifd::Ifd0, 0x8825, 4, 1, {0, 0, 1, 0})
            .ascii(Ifd::Ifd0, 305, "fw 1.0");
        auto r = parse_tiff(b.build());
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(order_of(*r),
                  (std::vector<Seen>{{274, ExifGroup::Tiff, 0}, {305, ExifGroup::Tiff, 0}}));
    }
    // An IFD1 beyond the data ends the chain after IFD0.
    {
        Bytes tiff = testing::TiffBuilder(Order::Little).short_(Ifd::Ifd0, 274, {1}).build();
        // Header 8, count 2 and one entry of 12 put the offset at byte 22. Setting its two low
        // bytes makes it 0xFFFF, far past this small structure.
        tiff[8 + 2 + 12] = 0xFF;  // next-IFD offset
        tiff[8 + 2 + 12 + 1] = 0xFF;
        auto r = parse_tiff(tiff);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(r->fields.size(), 1u);
    }
}

TEST(ExifReader, SubIfdsAreReadOnlyWhenAskedFor) {
    for (const Order order : {Order::Little, Order::Big}) {
        testing::TiffBuilder b(order);
        // Tags 513 and 514 in the SubIFD are plain numbers here; no image bytes are added for
        // them, and the reader must still list them.
        b.short_(Ifd::Ifd0, 274, {6})
            .pointer(Ifd::Sub)
            .long_(Ifd::Sub, 256, {8000})
            .long_(Ifd::Sub, 513, {4096})
            .long_(Ifd::Sub, 514, {70000})
            .ascii(Ifd::Exif, 36867, "2023:05:01 12:34:56")
            .long_(Ifd::Ifd1, 259, {6});
        const Bytes tiff = b.build();

        auto plain = parse_tiff(tiff);
        ASSERT_TRUE(plain.ok()) << plain.error().chain();
        // Without asking, the pointer is an ordinary field.
        EXPECT_EQ(order_of(*plain), (std::vector<Seen>{{274, ExifGroup::Tiff, 0},
                                                       {330, ExifGroup::Tiff, 0},
                                                       {36867, ExifGroup::Exif, 0},
                                                       {259, ExifGroup::Tiff, 1}}));

        // The fields of the SubIFD now stand in the place of tag 330 and get a group of their own,
        // so its tag 256 cannot be mistaken for the one of IFD0.
        auto with_subs = parse_tiff_with_sub_ifds(tiff);
        ASSERT_TRUE(with_subs.ok()) << with_subs.error().chain();
        EXPECT_EQ(order_of(*with_subs), (std::vector<Seen>{{274, ExifGroup::Tiff, 0},
                                                           {256, ExifGroup::SubIfd, 0},
                                                           {513, ExifGroup::SubIfd, 0},
                                                           {514, ExifGroup::SubIfd, 0},
                                                           {36867, ExifGroup::Exif, 0},
                                                           {259, ExifGroup::Tiff, 1}}));
    }
    // A SubIFD list pointing back at IFD0 and outside the data adds nothing.
    {
        testing::TiffBuilder b(Order::Little);
        // Tag 330 can hold several offsets; here 8 is IFD0 itself and the other lies outside. With
        // neither usable, not even tag 330 remains as a field.
        b.short_(Ifd::Ifd0, 274, {1}).long_(Ifd::Ifd0, 330, {8, 0x7FFFFFF0u});
        auto r = parse_tiff_with_sub_ifds(b.build());
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(order_of(*r), (std::vector<Seen>{{274, ExifGroup::Tiff, 0}}));
    }
}

TEST(ExifReader, RefusesWhatIsNoExif) {
    const Bytes good = sample(Order::Little).build();
    Bytes bad_ifd0 = good;
    // Bytes 4 to 7 of the header hold the IFD0 offset, low byte first in this order, so it becomes
    // 0xFFF0.
    bad_ifd0[4] = 0xF0;  // IFD0 offset far outside
    bad_ifd0[5] = 0xFF;
    // 20 bytes leave 10 after the header and the entry count, less than a single 12-byte entry.
    Bytes truncated_ifd(good.begin(), good.begin() + 20);
    const Bytes mp4 = testing::concat(
        {testing::box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'}),
         testing::box("moov", {})});
    // SOI, an APP0 segment whose length 4 includes the length field itself, an empty SOS and EOI:
    // well formed, but with no APP1 before the image data.
    Bytes jpeg_no_exif{0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xDA, 0, 2, 0xFF, 0xD9};
    Bytes png_no_exif = testing::png_with_exif(good);
    // The signature takes 8 bytes, the IHDR chunk 25 and the next chunk's length 4, so its type
    // starts at byte 37. This relies on png_with_exif putting eXIf directly behind IHDR.
    std::copy_n("tEXt", 4, png_no_exif.begin() + 8 + 25 + 4);  // rename the eXIf chunk

    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"15 bytes of text", Bytes(15, 'x')},
        {"mp4", mp4},
        {"jpeg without APP1", jpeg_no_exif},
        {"png without eXIf", png_no_exif},
        {"IFD0 outside the data", bad_ifd0},
        {"IFD0 cut short", truncated_ifd},
        {"exif block with a bad byte order mark",
         testing::jpeg_with_exif(Bytes{'I', 'M', 42, 0, 8, 0, 0, 0})},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(read_exif_from_buffer(bytes).ok());
    }
    // A file of no known format and a known format without EXIF are told apart by their messages.
    EXPECT_EQ(read_exif_from_buffer(Bytes(15, 'x')).error().message(), "unknown image format");
    EXPECT_EQ(read_exif_from_buffer(jpeg_no_exif).error().message(),
              "no EXIF data in the JPEG file");
}

TEST(ExifReader, SkipsOtherApp1SegmentsBeforeTheExifBlock) {
    const Bytes tiff = sample(Order::Big).build();
    // The two zero bytes hold the place of the segment length, which is known only once the
    // payload is complete.
    Bytes xmp{0xFF, 0xE1, 0, 0};
    const std::string ns = "http://ns.adobe.com/xap/1.0/";
    xmp.insert(xmp.end(), ns.begin(), ns.end());
    xmp.push_back(0);
    xmp.insert(xmp.end(), 40, ' ');
    xmp[2] = 0;
    // The length includes its own two bytes but not the marker: 4 + 28 + 1 + 40 = 73 bytes give
    // 71. Only the low byte is set, so the segment must stay below 258 bytes.
    xmp[3] = static_cast<std::uint8_t>(xmp.size() - 2);
    Bytes jpeg = testing::jpeg_with_exif(tiff);
    // Goes in right after the SOI, which puts this APP1 ahead of the one with the EXIF block.
    jpeg.insert(jpeg.begin() + 2, xmp.begin(), xmp.end());
    auto r = read_exif_from_buffer(jpeg);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(order_of(*r), kSampleOrder);
}

TEST(ExifReader, BareTiffFileIsReadPiecemeal) {
    // A TIFF with a large block after its IFDs: only the structures and the thumbnail are held.
    Bytes tiff = sample(Order::Little).build();
    // Filler that no IFD refers to, so a reader that follows the structures has no reason to load
    // it.
    tiff.resize(tiff.size() + 300000, 0x42);
    const auto path = temp_file("bare.dng", tiff);
    auto r = read_file(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    // size() still reports the full file although most of it is not held; a slice of the unread
    // tail, or one reaching past the end, gives no value.
    EXPECT_EQ(r->tiff.size(), tiff.size());
    EXPECT_FALSE(r->tiff.is_whole());
    EXPECT_FALSE(r->tiff.slice(tiff.size() - 10, tiff.size()).has_value());
    EXPECT_FALSE(r->tiff.slice(0, tiff.size() + 1).has_value());
}

// A HEIF written by libheif itself, with its own meta box layout, carries our EXIF block.
TEST(ExifReader, ReadsTheExifItemOfAHeifWrittenByLibheif) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    // An absent HEVC encoder fails the test rather than skipping it, so the libheif used here must
    // have one.
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code !=
        heif_error_Ok) {
        heif_context_free(ctx);
        GTEST_FAIL() << "no HEVC encoder in libheif";
    }
    heif_image* image = nullptr;
    ASSERT_EQ(
        heif_image_create(64, 48, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code,
        heif_error_Ok);
    ASSERT_EQ(heif_image_add_plane(image, heif_channel_interleaved, 64, 48, 8).code, heif_error_Ok);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Rows may be padded, so each starts at y * stride while only its 64 * 3 pixel bytes are
    // filled. The brightest row is 47 * 5 = 235, which still fits in a byte.
    for (int y = 0; y < 48; ++y)
        std::fill_n(plane + y * stride, 64 * 3, static_cast<std::uint8_t>(y * 5));
    heif_image_handle* handle = nullptr;
    ASSERT_EQ(heif_context_encode_image(ctx, image, encoder, nullptr, &handle).code, heif_error_Ok);
    // The block carries the same six-byte prefix as in a JPEG, so the TIFF header is not at its
    // start and the reader has to find it behind the prefix.
    Bytes block{'E', 'x', 'i', 'f', 0, 0};
    const Bytes tiff = sample(Order::Big).build();
    block.insert(block.end(), tiff.begin(), tiff.end());
    ASSERT_EQ(
        heif_context_add_exif_metadata(ctx, handle, block.data(), static_cast<int>(block.size()))
            .code,
        heif_error_Ok);
    const base::testing::TempDir dir("exif-heic");
    const auto path = dir / "libheif.heic";
    ASSERT_EQ(heif_context_write_to_file(ctx, path.c_str()).code, heif_error_Ok);
    // Everything from libheif is released before reading, so the check depends on the written file
    // alone.
    heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);

    auto r = read_file(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(order_of(*r), kSampleOrder);
    EXPECT_EQ(r->byte_order, ByteOrder::Big);
}

}  // namespace
}  // namespace tavo::exif

namespace tavo::exif {
namespace {

TEST(ExifReader, LimitsCapDirectoriesEntriesAndSubIfds) {
    testing::TiffBuilder b(testing::Order::Little);
    // IFD0 ends up with four entries: the two fields here and the pointers to the Sub and Exif
    // IFDs, which the builder appends behind them.
    b.short_(testing::TiffBuilder::Ifd::Ifd0, 274, {1})
        .long_(testing::TiffBuilder::Ifd::Ifd0, 256, {10})
        .long_(testing::TiffBuilder::Ifd::Sub, 256, {20})
        .ascii(testing::TiffBuilder::Ifd::Exif, 36867, "2023:05:01 12:34:56")
        .long_(testing::TiffBuilder::Ifd::Ifd1, 259, {6});
    const testing::Bytes tiff = b.build();
    // Each IFD's fields carry its place in reading order.
    auto all = parse_tiff_with_sub_ifds(tiff, TiffLimits{});
    ASSERT_TRUE(all.ok());
    std::vector<std::uint32_t> dirs;
    for (const auto& f : all->fields) dirs.push_back(f.directory);
    // IFD0 is directory 0 and supplies two fields; the other three IFDs supply one each, IFD1
    // being the last.
    EXPECT_EQ(dirs, (std::vector<std::uint32_t>{0, 0, 1, 2, 3}));

    TiffLimits one_entry;
    // The cap also hides both pointers, which stand behind the first entry, so neither sub-IFD is
    // reached. IFD1 is found only if the reader steps over all four entries, to byte 8 + 2 + 4 *
    // 12 = 58, and not over just the one it kept.
    one_entry.max_entries = 1;
    auto first = parse_tiff_with_sub_ifds(tiff, one_entry);
    ASSERT_TRUE(first.ok());
    // IFD0's first entry only, and IFD1 still found after its whole table.
    ASSERT_EQ(first->fields.size(), 2u);
    EXPECT_EQ(first->fields[0].tag, all->fields[0].tag);
    EXPECT_EQ(first->fields[1].ifd, 1);

    TiffLimits two_dirs;
    // Leaves IFD0 with its two fields and the first sub-IFD with one, three in all; IFD1 is no
    // longer read.
    two_dirs.max_directories = 2;
    auto capped = parse_tiff_with_sub_ifds(tiff, two_dirs);
    ASSERT_TRUE(capped.ok());
    // Only the first two IFDs read, whichever group they belong to.
    EXPECT_EQ(capped->fields.size(), 3u);
    for (const auto& f : capped->fields) EXPECT_LT(f.directory, 2u);

    // A table cut by the end of the data keeps its whole entries under limits only.
    const testing::Bytes cut(tiff.begin(), tiff.begin() + 8 + 2 + 12 + 5);
    EXPECT_FALSE(parse_tiff_with_sub_ifds(cut).ok());
    auto partial = parse_tiff_with_sub_ifds(cut, TiffLimits{});
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial->fields.size(), 1u);
}

}  // namespace
}  // namespace tavo::exif
