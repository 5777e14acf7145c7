/*
 * Runs the CR3 parser over small files assembled in memory and compares the thumbnail bytes, the
 * error kinds and texts, and the camera fields it returns. The file-wide helpers wrap a payload in
 * ftyp, moov and metadata boxes, and extract puts a MemoryReader over the result and calls the
 * parser. One test goes through a real file instead, so that buffered reads are covered too. The
 * last test calls find_box directly, because the end limit and the reader position can't be seen
 * through the higher calls.
 */
#include "exif/cr3.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/tests/temp_dir.hpp"
#include "exif/exif_fields.hpp"
#include "exif/tests/exif_builder.hpp"

namespace tavo::exif {
namespace {

using testing::box;
using testing::Bytes;
using testing::concat;
using testing::fake_jpeg;
using testing::thmb_payload;
using testing::uuid_box;

// The uuid that marks the metadata box in hand-built files. cr3_file in the builder holds its own
// copy of these 16 bytes, so both must change together.
constexpr std::uint8_t kMeta[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                    0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

// Writes the brand twice, around a four-byte field. A four-letter brand gives a 12-byte payload
// and a 20-byte box.
Bytes ftyp(std::string_view brand) {
    Bytes p(brand.begin(), brand.end());
    p.insert(p.end(), {0, 0, 0, 1});
    p.insert(p.end(), brand.begin(), brand.end());
    return box("ftyp", p);
}

// The shortest layout that reaches the THMB parser: ftyp, then moov, then one metadata box with
// THMB as its only child.
Bytes cr3_with_thmb(const Bytes& thmb) {
    return concat({ftyp("crx "), box("moov", uuid_box(kMeta, box("THMB", thmb)))});
}

// The reader only views `file`, so the bytes must outlive this call; the returned thumbnail is a
// buffer of its own.
Cr3Result<Bytes> extract(const Bytes& file) {
    MemoryReader reader(file);
    return extract_cr3_thumbnail(reader);
}

// cr3_file puts a foreign uuid box before moov and another inside it, and two siblings ahead of
// THMB, so the search must compare uuids and step over whole boxes.
TEST(Cr3Thumbnail, FoundPastForeignUuidBoxesAndSiblings) {
    const Bytes jpeg = fake_jpeg(3000);
    const Bytes file = testing::cr3_file(jpeg);
    auto r = extract(file);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, jpeg);
}

TEST(Cr3Thumbnail, ReadsThroughTheBufferedFileReader) {
    const Bytes jpeg = fake_jpeg(9000);  // larger than the 8 KiB buffer
    const base::testing::TempDir dir("exif-cr3");
    const auto path = dir / "thumbnail.cr3";
    testing::write_file(path.string(), testing::cr3_file(jpeg));
    auto reader = BufferedFileReader::open(path);
    ASSERT_TRUE(reader.ok());
    auto r = extract_cr3_thumbnail(*reader);
    // Removed ahead of the assertion because a failing ASSERT returns at once; the result is
    // already held in r.
    std::filesystem::remove(path);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, jpeg);
}

TEST(Cr3Thumbnail, LargeSizeBoxesAreSkipped) {
    // A 64-bit sized sibling of moov and a 64-bit sized moov.
    Bytes big;
    // A 32-bit size of 1 says that the real size follows the type as 64 bits. Here 20 is the
    // 16-byte header plus 4 payload bytes.
    big.insert(big.end(), {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 20});
    big.insert(big.end(), {9, 9, 9, 9});
    const Bytes inner = uuid_box(kMeta, box("THMB", thmb_payload(fake_jpeg(10))));
    // Only the lowest size byte is filled in, so the total must stay below 256. With a 10-byte
    // JPEG, THMB is 8 + 16 + 10 = 34 bytes, the uuid box 58 and moov 74.
    Bytes moov{0, 0, 0, 1, 'm', 'o', 'o', 'v',
               0, 0, 0, 0, 0,   0,   0,   static_cast<std::uint8_t>(16 + inner.size())};
    moov.insert(moov.end(), inner.begin(), inner.end());
    auto r = extract(concat({ftyp("crx "), big, moov}));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, fake_jpeg(10));
}

struct Failure {
    std::string name;
    Bytes file;
    Cr3Error::Kind kind;
    std::string text;
};

TEST(Cr3Thumbnail, FailuresAndTheirTexts) {
    const Bytes ok_jpeg = fake_jpeg(100);
    Bytes no_eoi = fake_jpeg(100);
    no_eoi.back() = 0x00;
    const Bytes full = testing::cr3_file(ok_jpeg);
    // In cr3_file moov starts at 248, so byte 300 falls in the foreign uuid box that precedes the
    // metadata. The expected result is missing metadata, not an I/O error.
    const Bytes cut_in_moov(full.begin(), full.begin() + 300);
    Bytes max_ok = fake_jpeg(65536);

    // Both kind and text are compared, as several kinds share the I/O prefix and several causes
    // share one text. The two wrong lengths fail at different points: 65537 breaks the size limit
    // although only 100 bytes follow, while 5000 is within the limit and runs out of data. The
    // numbers in the brand message are the ASCII codes of "isom".
    const std::vector<Failure> cases = {
        {"jpeg file", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0},
         Cr3Error::Kind::MissingFileType, "Missing file type desciptor"},
        {"tiff file", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, Cr3Error::Kind::MissingFileType,
         "Missing file type desciptor"},
        {"mp4 brand", concat({ftyp("isom"), box("moov", {})}), Cr3Error::Kind::InvalidFileType,
         "Incorrect file type detected: [105, 115, 111, 109]"},
        {"shorter than a header", Bytes{0, 0, 0, 24, 'f'}, Cr3Error::Kind::IOError,
         "I/O error: failed to fill whole buffer"},
        {"empty", Bytes{}, Cr3Error::Kind::IOError, "I/O error: failed to fill whole buffer"},
        {"unbounded ftyp", Bytes{0, 0, 0, 0, 'f', 't', 'y', 'p', 'c', 'r', 'x', ' '},
         Cr3Error::Kind::UnboundedFileType, "Unbounded file type descriptor"},
        {"ftyp payload of 4 bytes", box("ftyp", Bytes{'c', 'r', 'x', ' '}),
         Cr3Error::Kind::InvalidFile, "Error while parsing file structure: Eof"},
        {"ftyp cut short", Bytes{0, 0, 0, 40, 'f', 't', 'y', 'p', 'c', 'r', 'x', ' '},
         Cr3Error::Kind::IOError, "I/O error: failed to fill whole buffer"},
        {"box smaller than its header", Bytes{0, 0, 0, 4, 'f', 't', 'y', 'p'},
         Cr3Error::Kind::IOError, "I/O error: Box size was less than header size"},
        {"no moov", concat({ftyp("crx "), box("mdat", Bytes(10, 0))}),
         Cr3Error::Kind::MissingMetadata,
         "Couldn't find a metadata section containing a thumbnail"},
        {"cut inside moov", cut_in_moov, Cr3Error::Kind::MissingMetadata,
         "Couldn't find a metadata section containing a thumbnail"},
        {"metadata uuid outside moov",
         concat({ftyp("crx "), uuid_box(kMeta, box("THMB", thmb_payload(ok_jpeg)))}),
         Cr3Error::Kind::MissingMetadata,
         "Couldn't find a metadata section containing a thumbnail"},
        {"THMB outside the metadata box",
         concat({ftyp("crx "),
                 box("moov", concat({uuid_box(kMeta, {}), box("THMB", thmb_payload(ok_jpeg))}))}),
         Cr3Error::Kind::MissingMetadata,
         "Couldn't find a metadata section containing a thumbnail"},
        {"THMB version 1", cr3_with_thmb(thmb_payload(ok_jpeg, 1)), Cr3Error::Kind::UnknownVersion,
         "Unknown thumb box version"},
        {"length 65537", cr3_with_thmb(thmb_payload(ok_jpeg, 0, 65537)),
         Cr3Error::Kind::InvalidThumbSize, "Mini thumb size exceeded limits (>64K)"},
        {"length past the end", cr3_with_thmb(thmb_payload(ok_jpeg, 0, 5000)),
         Cr3Error::Kind::IOError, "I/O error: failed to fill whole buffer"},
        {"missing FF D9", cr3_with_thmb(thmb_payload(no_eoi)), Cr3Error::Kind::InvalidJpeg,
         "JPEG data invalid or incomplete"},
        {"empty thumbnail", cr3_with_thmb(thmb_payload({})), Cr3Error::Kind::InvalidJpeg,
         "JPEG data invalid or incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = extract(c.file);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

// The upper side of the limit is the 65537 case in the failure table; together they fix the
// boundary to one byte.
TEST(Cr3Thumbnail, SixtyFourKibibytesIsTheLargestAccepted) {
    const Bytes jpeg = fake_jpeg(65536);
    auto r = extract(cr3_with_thmb(thmb_payload(jpeg)));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->size(), 65536u);
}

// The debug form leaves out details that the text form shows, such as the I/O message or the
// detected brand.
TEST(Cr3Thumbnail, DebugFormIsTheVariantName) {
    EXPECT_EQ(Cr3Error::of(Cr3Error::Kind::MissingMetadata).debug(), "MissingMetadata");
    EXPECT_EQ(Cr3Error::io(IoError::unexpected_eof()).debug(), "IOError");
    EXPECT_EQ(Cr3Error::invalid_file_type(fourcc("isom")).debug(), "InvalidFileType");
}

TEST(Cr3MainExif, MakeAndModelFromTheCmt1Block) {
    testing::TiffBuilder ifd0(testing::Order::Little);
    ifd0.ascii(testing::TiffBuilder::Ifd::Ifd0, 271, "Canon")
        .ascii(testing::TiffBuilder::Ifd::Ifd0, 272, "Canon EOS M50");
    const Bytes good = testing::cr3_file(fake_jpeg(300), ifd0.build());
    MemoryReader reader(good);
    auto exif = read_cr3_main_exif(reader);
    ASSERT_TRUE(exif.ok()) << exif.error().chain();
    EXPECT_EQ(exif_ascii_field(*exif, 271, ExifGroup::Tiff), "Canon");
    EXPECT_EQ(exif_ascii_field(*exif, 272, ExifGroup::Tiff), "Canon EOS M50");

    Bytes huge_cmt1 = concat({ftyp("crx "), box("moov", uuid_box(kMeta, box("CMT1", Bytes(64))))});
    // CMT1 declaring far more bytes than any real block: refused before any buffer is made.
    const std::size_t size_at = huge_cmt1.size() - 64 - 8;
    huge_cmt1[size_at] = 0x7F;
    Bytes cut = good;
    // Byte 400 lies 10 bytes into the CMT1 payload, which starts at 390, so the TIFF header
    // survives but its directory does not.
    cut.resize(cut.size() / 2 > 400 ? 400 : cut.size());
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    // The cr3_with_thmb entry does have a metadata box, but one without a CMT1 child.
    const Case cases[] = {
        {"not tiff", testing::cr3_file(fake_jpeg(300)), false},
        {"no metadata box", cr3_with_thmb(fake_jpeg(100)), false},
        {"another brand", concat({ftyp("isom"), box("moov", Bytes(10))}), false},
        {"huge block", huge_cmt1, false},
        {"cut", cut, false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) {
        MemoryReader r(c.bytes);
        EXPECT_EQ(read_cr3_main_exif(r).ok(), c.ok) << c.name;
    }
}

TEST(BoxReader, FindBoxStopsAtTheParentEndAndAtUnboundedBoxes) {
    // Two siblings, the wanted one lies after the given end.
    const Bytes data = concat({box("free", Bytes(4, 0)), box("want", Bytes(4, 1))});
    MemoryReader bounded(data);
    // The first box takes bytes 0 to 11, so an end of 12 stops the search right where "want"
    // begins. Not finding a box is a success with an empty optional.
    auto r = find_box(bounded, fourcc("want"), std::nullopt, 12);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());

    MemoryReader open(data);
    r = find_box(open, fourcc("want"), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    // 12 bytes of "free" plus the 8-byte header of "want".
    EXPECT_EQ(open.position(), 20u);  // at the payload

    // Size 0 means that the box runs to the end of the data, so nothing after it can be a sibling
    // and the search ends there.
    const Bytes unbounded = concat({Bytes{0, 0, 0, 0, 'f', 'r', 'e', 'e'}, box("want", {})});
    MemoryReader stop(unbounded);
    r = find_box(stop, fourcc("want"), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace tavo::exif
