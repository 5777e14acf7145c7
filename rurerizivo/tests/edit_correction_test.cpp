// What the correction scan reads from a catalog (the small fixture catalog loaded by the
// sqlite3 shell, with the XMP blobs the editor keeps beside each photo): which exported
// photos are corrections, which are left out and why, and the compressed blobs themselves.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/edit_correction.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

using base::log::Level;

// The tests build the compressed XMP blobs themselves, then check three layers in turn: unpacking
// a blob, reading the two ids from the packet inside it, and collecting exported photos from a
// catalog that holds such blobs. The helpers feed one another: packet wraps attributes in XMP,
// blob compresses the text behind its length, and hex turns the bytes into SQL. The style id here
// is shared by the packets, so any photo that is found must carry it.
const std::string STYLE = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The number is padded to twelve digits, so 2001 ends the id as 000000002001. The id a photo
// should carry can thus be worked out from its catalog number.
std::string image_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// The attributes are pasted inside the rdf:Description tag, which already declares the tavo_core
// prefix. They must be complete name="value" pairs, or the packet is no longer well-formed XML.
std::string packet(const std::string& attributes) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
           R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
           R"(<rdf:Description rdf:about="" xmlns:tavo_core="http://ns.tavoraw.com/tavo_core/1.0/" )" +
           attributes + "/></rdf:RDF></x:xmpmeta>";
}

// The editor's blob: the length, big-endian, then the zlib stream of the bytes.
std::vector<std::uint8_t> blob(const std::string& text, int level = 6) {
    // compressBound gives the largest size the stream can need. compress2 then overwrites size
    // with the bytes it really wrote, and the resize below cuts the vector to that length plus the
    // four header bytes.
    uLongf size = compressBound(text.size());
    std::vector<std::uint8_t> out(4 + size);
    compress2(out.data() + 4, &size, reinterpret_cast<const Bytef*>(text.data()), text.size(),
              level);
    out.resize(4 + size);
    // The header counts the text before compression, not the stream: "abc" gives 0, 0, 0, 3.
    const auto n = static_cast<std::uint32_t>(text.size());
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    return out;
}

// Writes an SQLite blob literal, so {0, 5} becomes X'0005' and the value is stored as a blob and
// not as text.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out = "X'";
    for (auto b : bytes) out += fmt::format("{:02X}", b);
    return out + "'";
}

std::string ids_blob(int n) {
    return hex(blob(packet(
        fmt::format(R"(tavo_core:ImageId="{}" tavo_core:StyleId="{}")", image_id(n), STYLE))));
}

TEST(DecompressLrcatBlob, LengthPrefixedZlibStreams) {
    const std::string text(100'000, 'x');
    auto whole = blob(text + "tail", 0);  // stored, so the input runs over many pieces
    // The header is rewritten to 100000 although the stream holds 100004 bytes, so the reader has
    // to stop at the declared length.
    const auto n = static_cast<std::uint32_t>(text.size());
    whole[0] = static_cast<std::uint8_t>(n >> 24);
    whole[1] = static_cast<std::uint8_t>(n >> 16);
    whole[2] = static_cast<std::uint8_t>(n >> 8);
    whole[3] = static_cast<std::uint8_t>(n);
    auto read = decompress_lrcat_blob(whole);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(std::string(read->begin(), read->end()), text);  // what follows is ignored

    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string error;  // empty: an empty result
    };
    auto too_long = blob("abc");
    // The header now promises nine bytes while the stream ends after three.
    too_long[3] = 9;
    auto corrupt = blob("abcdefgh");
    // Byte 4 is the first byte of the zlib header. Flipping it from 0x78 to 0x87 names a
    // compression method other than deflate.
    corrupt[4] ^= 0xff;
    // A declared length far beyond what the stream holds costs only what it holds.
    auto boastful = blob("abc");
    // The declared length becomes 0xFF000003, over four billion bytes, for a stream of three.
    boastful[0] = 0xff;
    // Four bytes or fewer are refused before any unpacking, even when the header promises data.
    // With a declared length of zero, one further byte is enough: the result is empty, although
    // 0x78 alone is no complete stream.
    const std::vector<Case> cases = {
        {boastful, "failed to fill whole buffer"},
        {{0, 0, 0, 5}, "Compressed blobs in .lrcat must be larger than 4 bytes"},
        {{}, "Compressed blobs in .lrcat must be larger than 4 bytes"},
        {{0, 0, 0, 0, 0x78}, ""},
        {too_long, "failed to fill whole buffer"},
        {corrupt, "corrupt deflate stream"},
        {{0, 0, 0, 3, 1, 2, 3}, "corrupt deflate stream"},
    };
    for (const auto& c : cases) {
        const auto r = decompress_lrcat_blob(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_TRUE(r->empty());
        } else {
            ASSERT_FALSE(r.ok()) << hex(c.bytes);
            EXPECT_EQ(r.error().message(), c.error) << hex(c.bytes);
        }
    }
}

TEST(TavoCoreIds, ReadFromTheCompressedPacket) {
    // The doubled braces put the image id in literal braces, and the style id gets a urn:uuid:
    // prefix. Both spellings must come back as the plain hyphenated form.
    const auto both = get_tavo_core_ids_from_compressed_xmp(blob(packet(fmt::format(
        R"(tavo_core:ImageId="{{{}}}" tavo_core:StyleId="urn:uuid:{}")", image_id(1), STYLE))));
    ASSERT_TRUE(both.ok()) << both.error().chain();
    EXPECT_EQ(both->first->to_hyphenated(), image_id(1));
    EXPECT_EQ(both->second->to_hyphenated(), STYLE);

    // An id that does not parse and an id that is absent are treated alike: the call succeeds and
    // leaves both empty.
    const auto partial =
        get_tavo_core_ids_from_compressed_xmp(blob(packet(R"(tavo_core:ImageId="nope")")));
    ASSERT_TRUE(partial.ok()) << partial.error().chain();
    EXPECT_FALSE(partial->first);
    EXPECT_FALSE(partial->second);

    // Text that is not XML, and bytes that are not valid UTF-8, fail the whole call instead.
    EXPECT_FALSE(get_tavo_core_ids_from_compressed_xmp(blob("not xmp <<<")).ok());
    EXPECT_FALSE(get_tavo_core_ids_from_compressed_xmp(blob("\xff\xfe")).ok());
}

// Loads a catalog in which each added photo stands for one reason to be listed or left out, all
// measured against the cut-off that collect() passes.
class CollectCorrections : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::load_small_catalog(catalog_);
        // Cut-off 600000000. The fixture's photo 1000 has an edit and an export after it.
        std::string sql =
            "CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, image, xmp);"
            "INSERT INTO Adobe_AdditionalMetadata VALUES (1, 1000, " +
            ids_blob(1000) + ");";
        // Appends one row per history step and one metadata row, but no Adobe_images row. The xmp
        // argument is pasted as it stands and must already be an SQL literal; the step names are
        // put between quotes here.
        const auto photo = [&](int n, const std::vector<std::pair<double, std::string>>& steps,
                               const std::string& xmp) {
            for (const auto& [when, name] : steps) {
                sql += fmt::format(
                    "INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, dateCreated, "
                    "name) VALUES ({}, {}, '{}');",
                    n, when, name);
            }
            sql += fmt::format("INSERT INTO Adobe_AdditionalMetadata (image, xmp) VALUES ({}, {});",
                               n, xmp);
        };
        // Import and export steps are not edits, so this photo is listed as not corrected.
        photo(2001, {{600000100, "Import (6/14/26 15:04:05)"}, {600000200, "Export - JPEG"}},
              ids_blob(2001));
        // The crop is an edit, and the publish step counts as an export: listed as corrected.
        photo(2002, {{600000100, "Crop Rectangle"}, {600000200, "Publish to Flickr"}},
              ids_blob(2002));
        // Edited but never exported, so it is not listed.
        photo(2003, {{600000100, "Exposure"}}, ids_blob(2003));
        // One snapshot lies before the cut-off and the other is in lower case, yet both count,
        // which makes two.
        photo(2004,
              {{500000000, "Snapshot: TavoCore Soft"},
               {600000100, "snapshot: tavocore Soft"},
               {600000200, "Export"}},
              ids_blob(2004));
        // Only the four header bytes, so unpacking fails and this photo alone is skipped.
        photo(2005, {{600000100, "Export"}}, "X'00000005'");
        // Has an image id but no style id.
        photo(2006, {{600000100, "Export"}},
              hex(blob(packet("tavo_core:ImageId=\"" + image_id(2006) + "\""))));
        // The only export lies before the cut-off; the later edit does not bring the photo in.
        photo(2007, {{500000000, "Export"}, {600000100, "Exposure"}}, ids_blob(2007));
        // Step names match whatever their case, and a second export is not an edit.
        photo(2008, {{600000100, "export"}, {600000200, "EXPORT again"}}, ids_blob(2008));
        testing::run_sql(catalog_, sql);
    }

    // Opens the file anew on each call, after SetUp and after any rows the test itself has added.
    base::Result<std::vector<LrcatPostEditExport>> collect() {
        auto opened = LrcatConnection::open(catalog_);
        if (!opened.ok()) return std::move(opened).error();
        return collect_corrections(*opened, 600000000.0);
    }

    base::testing::TempDir dir_{"edit-correction"};
    std::filesystem::path catalog_ = dir_.path() / "Wedding.lrcat";
};

TEST_F(CollectCorrections, ExportsSinceTheCutOffWithTheSystemsIds) {
    base::log::ScopedCapture capture(Level::Warn);
    const auto found = collect();
    ASSERT_TRUE(found.ok()) << found.error().chain();
    std::vector<std::string> shown;
    for (const auto& r : *found) {
        EXPECT_EQ(r.tavo_core_image_id.to_hyphenated(),
                  image_id(static_cast<int>(r.lrcat_image_id)));
        EXPECT_EQ(r.tavo_core_style_id.to_hyphenated(), STYLE);
        shown.push_back(fmt::format("{} {}", r.lrcat_image_id, r.was_corrected));
    }
    // Sorting frees the test from the order of the query's rows. The ids all have four digits, so
    // text order is also number order.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown,
              (std::vector<std::string>{"1000 true", "2001 false", "2002 true", "2008 false"}));
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Image 2004 has multiple TavoCore snapshots applied, skipping it"));
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to read XMP for image 2005, skipping: Compressed blobs "
                                  "in .lrcat must be larger than 4 bytes"));
    // A photo lacking one of the ids is dropped without a warning, unlike 2004 and 2005.
    EXPECT_FALSE(capture->contains("2006"));
}

TEST_F(CollectCorrections, AValueOfAnotherTypeFailsTheWholeQuery) {
    // The XMP here is text where a blob is expected. A blob with bad contents, as in photo 2005,
    // costs one photo, but a wrong column type ends the query and returns no photos at all.
    testing::run_sql(catalog_,
                     "INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, dateCreated, name) "
                     "VALUES (3000, 600000100, 'Export');"
                     "INSERT INTO Adobe_AdditionalMetadata (image, xmp) VALUES (3000, '<x/>');");
    const auto found = collect();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message(), "Failed to execute query for collecting corrections");
    EXPECT_NE(found.error().chain().find("Invalid column type"), std::string::npos)
        << found.error().chain();
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
