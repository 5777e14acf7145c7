/*
 * Checks how a small preview is picked out of a photo's group of files, and with which bytes, MIME
 * type, pixel size and orientation it comes back. The fixture writes synthetic JPEG, HEIF, CR3 and
 * DNG files into a temporary directory, starts the coroutine under test on one pool, hands it a
 * second pool for blocking work, and waits for the result. RAW files are opened through an
 * injectable function that counts its calls and can answer with prepared metadata, so a test can
 * prove that no RAW file was touched. The source-order test covers the search as a whole, while
 * later ones call single extractors and pin their error texts.
 */
#include "image/mini_thumb.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "exif/tests/exif_builder.hpp"
#include "heif/heif.hpp"
#include "heif/tests/heif_fixtures.hpp"
#include "image/file_type.hpp"
#include "libraw/tests/dng_writer.hpp"

namespace tavo::image {
namespace {

using exif::testing::Bytes;
using exif::testing::TiffBuilder;
using Ifd = TiffBuilder::Ifd;
using namespace std::chrono_literals;

// The thumbnails of the different kinds differ in length and fill, so comparing the returned bytes
// shows which source an answer came from.
const Bytes kExifThumb = exif::testing::fake_jpeg(300, 0x21);
const Bytes kCr3Thumb = exif::testing::fake_jpeg(200, 0x33);

Bytes dng_jpeg_thumb() {
    Bytes jpeg = exif::testing::fake_jpeg(2000, 0x44);
    return jpeg;
}

// GoogleTest builds a new fixture for each test, so files, counter and fakes do not carry over
// between tests. Within one test they persist, which is why loops reset the counter or replace the
// fake themselves.
class MiniThumbTest : public ::testing::Test {
  protected:
    // Coroutines start on this pool's executor, and the blocking pool is passed to the code under
    // test for its file work.
    base::ThreadPool pool{"mini-thumb-async", 2};
    base::BlockingPool blocking{"mini-thumb-blocking", 4};
    libraw::testing::TempDir dir;
    // Atomic because the opener raises it on a pool thread while the test body reads it on its own
    // thread.
    std::atomic<int> opened{0};
    std::optional<rodazoz::OpenedRawFile> fake;  // answer for every path when set
    libraw::RawMetadata cr3_meta;                // answer for *.cr3 paths

    void SetUp() override {
        // The image size and the raw size differ on purpose: a result of 6000 x 4000 shows that
        // iwidth and iheight were used, where raw_width and raw_height would give 6096 x 4056.
        cr3_meta.iwidth = 6000;
        cr3_meta.iheight = 4000;
        cr3_meta.raw_width = 6096;
        cr3_meta.raw_height = 4056;
        // Flip 5 becomes orientation 8, a value that none of the JPEG, HEIF or DNG helpers write,
        // so it can only stem from this metadata.
        cr3_meta.flip = 5;
    }

    // CR3 files written here cannot be opened by LibRaw; their metadata comes from a fake,
    // every other RAW file goes through the photo file cache.
    RawOpener opener() {
        // The coroutine reads `this` through the closure object, so the RawOpener that holds it
        // must stay alive until the awaitable has finished. The path is taken by value and
        // therefore lives in the coroutine frame.
        return [this](std::filesystem::path path)
                   -> boost::asio::awaitable<base::Result<rodazoz::OpenedRawFile>> {
            // Counted before an answer is chosen, so faked openings count as well and 0 means the
            // opener never ran.
            ++opened;
            if (fake) co_return rodazoz::OpenedRawFile{path, fake->metadata};
            auto ext = path_extension(path).value_or("");
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // values, which a plain char can hold for non-ASCII bytes. "IMG_1.CR3" arrives here as
            // "CR3" and matches as "cr3".
            for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (ext == "cr3") co_return rodazoz::OpenedRawFile{path, cr3_meta};
            auto r = co_await rodazoz::open_file(blocking, path);
            co_return r;
        };
    }

    // Calls the factory on the test thread, spawns the awaitable it returns on the pool and blocks
    // for up to 30 seconds. The callers' lambdas capture by reference, which works because the
    // test that owns those locals is held here while the task uses them.
    template <typename F>
    base::Result<MiniThumb> run(F make) {
        auto handle = base::spawn_task(pool.executor(), make(), "mini thumb test");
        auto r = handle.wait_for(30s);
        // No value means the time ran out. Turning that into an ordinary error makes a hang show
        // up as a failed expectation with a readable text.
        if (!r) return base::Error("did not finish");
        return std::move(*r);
    }

    base::Result<MiniThumb> load(std::vector<data::File> files) {
        return run([&] { return load_mini_thumb(blocking, files, opener()); });
    }

    // The name, the declared type and the content are independent of each other and nothing
    // compares them. Tests rely on this to store DNG data under a NEF or ARW name, or junk under a
    // HEIF name.
    data::File file(const std::string& name, data::FileType type, const Bytes& content) {
        data::File f;
        f.path = (dir.path() / name).string();
        f.file_type = type;
        exif::testing::write_file(f.path, content);
        return f;
    }

    data::File jpeg_with_thumb(const std::string& name = "a.jpg") {
        // TIFF tags 256 and 257 hold the width and height of the full photo and 274 its
        // orientation. They are the origin of the 4000 x 3000 and the 6 that the Exif case
        // expects.
        TiffBuilder b;
        b.long_(Ifd::Ifd0, 256, {4000})
            .long_(Ifd::Ifd0, 257, {3000})
            .short_(Ifd::Ifd0, 274, {6})
            .thumbnail(kExifThumb);
        return file(name, data::FileType::JPEG, exif::testing::jpeg_with_exif(b.build()));
    }
    data::File jpeg_without_thumb() {
        TiffBuilder b;
        b.short_(Ifd::Ifd0, 274, {6});
        return file("plain.jpg", data::FileType::JPEG, exif::testing::jpeg_with_exif(b.build()));
    }
    data::File jpeg_with_empty_thumb() {
        TiffBuilder b;
        // The thumbnail entry exists but has length 0, which has to count as having no thumbnail,
        // not as a successful empty one.
        b.short_(Ifd::Ifd0, 274, {6}).thumbnail(Bytes{});
        return file("empty.jpg", data::FileType::JPEG, exif::testing::jpeg_with_exif(b.build()));
    }
    data::File cr3(const std::string& name = "IMG_1.CR3") {
        return file(name, data::FileType::RAW, exif::testing::cr3_file(kCr3Thumb));
    }
    // The content is a DNG whatever the name says, so the extension alone decides which route the
    // search takes. Without the JPEG, the layout's own 160 x 120 RGB strip is the thumbnail.
    data::File dng(const std::string& name, bool jpeg_thumb = true) {
        libraw::testing::DngLayout want;
        if (jpeg_thumb) want.jpeg_thumbnail = dng_jpeg_thumb();
        want.orientation = 6;
        return file(name, data::FileType::RAW, libraw::testing::make_dng(want).bytes);
    }
    data::File heif(const std::string& name, bool valid) {
        // A hundred equal bytes form no HEIF container, so extraction fails although the file
        // exists and can be read.
        if (!valid) return file(name, data::FileType::HEIF, Bytes(100, 7));
        TiffBuilder b(exif::testing::Order::Big);
        b.short_(Ifd::Ifd0, 274, {3});
        // The sides differ, so a swap of width and height would show up in the expected 64 x 48.
        const auto bytes =
            heif::testing::encode_heif(heif::testing::two_colour_image(64, 48), b.build());
        return file(name, data::FileType::HEIF, bytes);
    }
};

TEST(FlipToOrientation, Table) {
    // Four of LibRaw's flip codes have an Exif counterpart: 0 gives 1, 3 gives 3, 5 gives 8 and 6
    // gives 6. The other inputs tried, a negative one and an angle in degrees among them, give 0.
    const std::vector<std::pair<std::int32_t, std::uint32_t>> table = {
        {0, 1}, {1, 0}, {2, 0}, {3, 3}, {4, 0}, {5, 8}, {6, 6}, {7, 0}, {-1, 0}, {90, 0}};
    for (auto [flip, orientation] : table)
        EXPECT_EQ(flip_to_orientation(flip), orientation) << flip;
}

TEST_F(MiniThumbTest, SourceOrderByFileKinds) {
    const auto jt = jpeg_with_thumb();
    const auto jn = jpeg_without_thumb();
    const auto je = jpeg_with_empty_thumb();
    const auto c3 = cr3();
    const auto nef = dng("IMG_2.NEF");
    const auto h_ok = heif("ok.heic", true);
    const auto h_bad = heif("bad.heic", false);
    const auto xmp = file("IMG_1.xmp", data::FileType::Sidecar, Bytes{'<', 'x', '/', '>'});
    data::File styled = jpeg_with_thumb("styled.jpg");
    styled.style_id = base::Uuid::new_v4();

    enum class Source { Exif, Heif, Cr3, Raw, None };
    struct Case {
        std::string name;
        std::vector<data::File> files;
        Source source;
    };
    // The position in the list does not decide between kinds: a JPEG or HEIF thumbnail wins over a
    // RAW file listed before it, and a CR3 wins over another RAW file. For {jn, jt, nef} the first
    // JPEG has no thumbnail, the second is not asked although it has one, and the search moves on
    // to the NEF.
    const std::vector<Case> cases = {
        {"jpeg thumbnail before a raw file", {nef, jt}, Source::Exif},
        {"jpeg without thumbnail, then cr3", {jn, c3}, Source::Cr3},
        {"jpeg without thumbnail alone", {jn}, Source::None},
        {"jpeg with a thumbnail of length 0, then raw", {je, nef}, Source::Raw},
        {"jpeg with a thumbnail of length 0 alone", {je}, Source::None},
        {"heif before raw", {nef, h_ok}, Source::Heif},
        {"failing heif falls back to raw", {h_bad, nef}, Source::Raw},
        {"cr3 found after another raw", {nef, c3}, Source::Cr3},
        {"only the first jpeg is tried", {jn, jt, nef}, Source::Raw},
        {"styled entries take part", {styled}, Source::Exif},
        {"sidecar only", {xmp}, Source::None},
        {"no files", {}, Source::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop shares one fixture, so openings from the previous case would otherwise be
        // counted in this one.
        opened = 0;
        auto r = load(c.files);
        switch (c.source) {
            case Source::Exif:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                EXPECT_EQ(r->data, kExifThumb);
                EXPECT_EQ(r->size, std::pair(4000u, 3000u));
                EXPECT_EQ(r->orientation, 6u);
                EXPECT_EQ(opened, 0);  // no RAW file was opened
                break;
            case Source::Heif:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                EXPECT_EQ(r->mime_type, "image/jpeg");
                EXPECT_EQ(r->size, std::pair(64u, 48u));
                EXPECT_EQ(r->orientation, 3u);
                EXPECT_EQ(opened, 0);
                break;
            case Source::Cr3:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                // The bytes come from the file itself, while size and orientation match the fake
                // metadata: iwidth by iheight, and flip 5 turned into 8.
                EXPECT_EQ(r->data, kCr3Thumb);
                EXPECT_EQ(r->size, std::pair(6000u, 4000u));
                EXPECT_EQ(r->orientation, 8u);
                break;
            case Source::Raw:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                EXPECT_EQ(r->data, dng_jpeg_thumb());
                EXPECT_EQ(r->mime_type, "image/jpeg");
                break;
            case Source::None:
                ASSERT_FALSE(r.ok());
                // The whole chain is this one sentence, so reasons why single sources had nothing
                // to offer are not attached to it.
                EXPECT_EQ(r.error().chain(), "No image with mini thumbnail found");
                break;
        }
    }
}

TEST_F(MiniThumbTest, FailingHeifIsLoggedAtDebugLevel) {
    const auto bad = heif("bad.heic", false);
    // Called directly first, to obtain the error whose message the log record is expected to
    // quote.
    const auto direct = heif::extract_heif_thumbnail(bad.path);
    ASSERT_FALSE(direct.ok());
    base::log::ScopedCapture capture(base::log::Level::Debug);
    auto r = load({bad, dng("IMG.ARW")});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    // The expectations in the loop run only for a matching record. Without this flag the test
    // would pass if nothing had been logged at all.
    bool found = false;
    for (const auto& rec : capture->records()) {
        if (rec.message.starts_with("Failed to extract HEIF thumbnail, falling back: ")) {
            found = true;
            EXPECT_EQ(rec.level, base::log::Level::Debug);
            EXPECT_EQ(rec.target, "tavo_ai_image::util");
            EXPECT_EQ(rec.message, "Failed to extract HEIF thumbnail, falling back: " +
                                       direct.error().message());
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(MiniThumbTest, Cr3ExtensionRules) {
    // Not CR3 for the search: a ".bak" ending and a name that is only ".cr3".
    for (const std::string name : {"IMG_1.CR3.bak", ".cr3"}) {
        SCOPED_TRACE(name);
        // The file holds DNG data, so its JPEG comes back only if the general RAW route handled
        // it.
        auto r = load({dng(name)});
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(r->data, dng_jpeg_thumb());
    }
    // The CR3 outcome is final, even a failure: the NEF is not tried.
    Bytes bad_thmb =
        exif::testing::concat({exif::testing::box("ftyp", Bytes{'c', 'r', 'x', ' ', 0, 0, 0, 1}),
                               exif::testing::box("moov", Bytes{})});
    // A file type box and an empty moov box: the container can be walked, but it has no section
    // with a thumbnail. The NEF next to it has a usable one, so the failure shows that the search
    // stopped here.
    const auto broken = file("IMG_9.cr3", data::FileType::RAW, bad_thmb);
    auto r = load({broken, dng("IMG_9.NEF")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "Failed to parse mini thumb from CR3 file " + broken.path +
                                     ": Couldn't find a metadata section containing a thumbnail");
}

TEST_F(MiniThumbTest, Cr3ExtractorFailures) {
    data::File cr2;
    // Nothing is written at this path. An error about the kind of file, not about a missing one,
    // shows that the name is checked before the disk is touched.
    cr2.path = (dir.path() / "IMG_1.cr2").string();
    cr2.file_type = data::FileType::RAW;
    auto r = run([&] { return raw_mini_thumb_cr3(blocking, cr2, opener()); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "Input file " + cr2.path + " is not a CR3 file");

    // The ending alone counts: "mycr3" goes ahead and fails opening the missing file.
    data::File mycr3 = cr2;
    mycr3.path = (dir.path() / "mycr3").string();
    r = run([&] { return raw_mini_thumb_cr3(blocking, mycr3, opener()); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "No such file or directory (os error 2)");

    // The THMB box is fine but LibRaw cannot open the file.
    const auto c3 = cr3("IMG_5.CR3");
    // With no opener argument the default one is used, so the fixture's CR3 metadata plays no part
    // and LibRaw sees the written file.
    r = run([&] { return raw_mini_thumb_cr3(blocking, c3); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to open file " + c3.path + " with libraw to get size");
    // An assertion, not an expectation, because the next line dereferences the cause.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_TRUE(r.error().cause()->message().starts_with("LibRaw Error: ")) << r.error().chain();
}

TEST_F(MiniThumbTest, HeifExtractorRefusesOtherKinds) {
    const auto jt = jpeg_with_thumb();
    // The JPEG is readable and has a thumbnail, so the refusal is about its kind and not about a
    // failed read.
    auto r = run([&] { return heif_mini_thumb(blocking, jt); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "Invalid file type for extracting HEIF mini thumb");
}

TEST_F(MiniThumbTest, RawThumbnailsThroughTheFileCache) {
    // Real LibRaw on written DNG files: a JPEG thumbnail, and an RGB strip wrapped as BMP.
    const auto with_jpeg = dng("J.DNG");
    auto r = run([&] { return raw_mini_thumb(blocking, with_jpeg); });
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->data, dng_jpeg_thumb());
    EXPECT_EQ(r->mime_type, "image/jpeg");
    EXPECT_EQ(r->size, std::pair(64u, 64u));  // the raw sensor size, not the thumbnail's
    EXPECT_EQ(r->orientation, 6u);

    const auto with_rgb = dng("R.DNG", false);
    r = run([&] { return raw_mini_thumb(blocking, with_rgb); });
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->mime_type, "image/bmp");
    // A BMP file header of 14 bytes and an info header of 40 make 54. A row takes 160 * 3 = 480
    // bytes, already a multiple of 4, so no row padding is added and the total is 57,654.
    EXPECT_EQ(r->data.size(), 54u + 160u * 120u * 3u);
    EXPECT_EQ(r->size, std::pair(64u, 64u));
}

TEST_F(MiniThumbTest, RawThumbnailFailures) {
    // LibRaw could not open these 4000 equal bytes. The fake supplies the metadata, which lets
    // each case point the thumbnail location anywhere in the file.
    const auto raw = file("IMG.NEF", data::FileType::RAW, Bytes(4000, 0x55));
    const std::string not_found = "No mini thumb found for image " + raw.path;
    libraw::RawMetadata meta;
    meta.flip = 2;

    struct Case {
        std::string name;
        std::optional<libraw::MiniThumbLocation> location;
        std::string error;
    };
    using Kind = libraw::MiniThumbLocation::Kind;
    // The limits follow from the 4000 bytes: 3990 + 11 ends at 4001, one past the end. Ranges
    // inside the file still fail as JPEG when they do not begin with FF D8, or are too short to
    // hold it. A bitmap has no signature and is checked by size instead, where 10 * 10 * 3 = 300
    // bytes are needed.
    const std::vector<Case> cases = {
        {"no location", std::nullopt, not_found},
        {"range past the end", libraw::MiniThumbLocation{Kind::Jpeg, 3990, 11}, not_found},
        {"offset past the end", libraw::MiniThumbLocation{Kind::Jpeg, 1u << 30, 10}, not_found},
        {"not starting FF D8", libraw::MiniThumbLocation{Kind::Jpeg, 0, 100}, not_found},
        {"one byte", libraw::MiniThumbLocation{Kind::Jpeg, 0, 1}, not_found},
        {"bitmap of the wrong size", libraw::MiniThumbLocation{Kind::Rgb, 0, 100, 10, 10},
         "Invalid buffer length: expected 300 got 100 for 10x10 image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meta.mini_thumb = c.location;
        fake = rodazoz::OpenedRawFile{raw.path, meta};
        auto r = run([&] { return raw_mini_thumb(blocking, raw, opener()); });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), c.error);
    }

    // A bitmap read whole, with orientation 0 for flip 2.
    meta.mini_thumb = libraw::MiniThumbLocation{Kind::Rgb, 10, 300, 10, 10};
    fake = rodazoz::OpenedRawFile{raw.path, meta};
    auto ok = run([&] { return raw_mini_thumb(blocking, raw, opener()); });
    ASSERT_TRUE(ok.ok()) << ok.error().chain();
    EXPECT_EQ(ok->orientation, 0u);
    EXPECT_EQ(ok->mime_type, "image/bmp");

    // Non-RAW entries are refused before anything is opened; opening errors pass unchanged.
    opened = 0;
    const auto jt = jpeg_with_thumb();
    auto r = run([&] { return raw_mini_thumb(blocking, jt, opener()); });
    EXPECT_EQ(r.error().chain(), "Invalid file type for extracting raw mini thumb");
    EXPECT_EQ(opened, 0);
    fake.reset();
    const auto text = file("notes.CR2", data::FileType::RAW, Bytes(100, 'x'));
    r = run([&] { return raw_mini_thumb(blocking, text); });
    ASSERT_FALSE(r.ok());
    // The chain begins with LibRaw's own text, whereas the CR3 extractor puts a message of its own
    // in front of it.
    EXPECT_TRUE(r.error().chain().starts_with("LibRaw Error: ")) << r.error().chain();
}

}  // namespace
}  // namespace tavo::image
