/*
 * Feeds tables of literal paths to the functions that split a photo's path into prefix, sequence
 * text, file number, parent folder and extension. A row holds a path with the value it must give
 * or the message of its error, and a loop compares the returned result with it. Sequence text,
 * number and prefix rest on one cut of an eight-byte stem into two halves of four bytes, so a
 * malformed name brings the same message in more than one table.
 */
#include <gtest/gtest.h>

#include "ml/pseudo_index.hpp"

namespace tavo::ml {
namespace {

// The stem is the name up to its last dot and must be eight bytes long; the result is its last
// four. "IMG_1234.CR3" gives "1234", and the nine bytes of "IMG_12345" are refused. Bytes count,
// not characters: "IMG", the three-byte euro sign and "12" make eight, but byte 4 falls inside the
// euro sign, so there is no valid cut.
TEST(PseudoIndexTest, SequenceNumbersOfFileNames) {
    struct Case {
        std::string path;
        std::string result;  // empty: `error` is expected
        std::string error;
    };
    // The byte escapes end their own literal because a hex escape swallows the hex digits after
    // it: "\xff1234" would be one escape, too large for a char.
    const std::vector<Case> cases = {
        {"/photos/IMG_1234.CR3", "1234", ""},
        {"/photos/DSC01234.ARW", "1234", ""},
        {"/photos/_MG_0001.jpg", "0001", ""},
        {"IMG_ABCD", "ABCD", ""},
        {"/photos/IMG_1234.CR3/", "1234", ""},
        {"/photos/IMG_1234.CR3/.", "1234", ""},
        {"/photos/archive.tar.gz", "", "Incorrect filename size"},  // stem "archive.tar"
        {"/photos/abcd.tar.gz", ".tar", ""},                        // stem "abcd.tar"
        {"/photos/IMG_12345.CR3", "", "Incorrect filename size"},
        {"/photos/A.jpg", "", "Incorrect filename size"},
        {".IMG_123", "_123", ""},  // the whole name is the stem: eight bytes
        {".IMG_1234", "", "Incorrect filename size"},
        {"", "", "Couldn't determine asset file name"},
        {"/", "", "Couldn't determine asset file name"},
        {"/photos/..", "", "Couldn't determine asset file name"},
        {".", "", "Couldn't determine asset file name"},
        {"/photos/IMG\xff"
         "1234.CR3",
         "", "Asset file name not unicode"},
        {"/photos/IMG\xe2\x82\xac"
         "12.CR3",
         "", "Sequence number is not at a character boundary"},
    };
    for (const auto& c : cases) {
        auto got = sequence_number_from_path(c.path);
        if (c.result.empty()) {
            // The text after << is evaluated only when the assertion fails, so *got is read only
            // if there is a value.
            ASSERT_FALSE(got.ok()) << c.path << " gave " << *got;
            EXPECT_EQ(got.error().message(), c.error) << c.path;
        } else {
            ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
            EXPECT_EQ(*got, c.result) << c.path;
        }
    }
    // Multi-byte characters that start at byte 4 are cut whole.
    auto euro = sequence_number_from_path(
        "/p/IMG_\xe2\x82\xac"
        "1.jpg");
    ASSERT_TRUE(euro.ok()) << euro.error().message();
    EXPECT_EQ(*euro,
              "\xe2\x82\xac"
              "1");
    auto whole = sequence_number_from_path("/p/IMG_\xf0\x9f\x93\xb7.jpg");
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(*whole, "\xf0\x9f\x93\xb7");
}

// Prefix, file number and the reason a name is refused; the number and the prefix come
// from the same cut as the sequence number text, so they share its errors.
TEST(PseudoIndexTest, DcfPrefixesAndFileNumbers) {
    struct Case {
        std::string path;
        std::string prefix;  // empty: `error` is expected
        std::uint32_t number;
        std::string error;
    };
    // A plus sign is accepted but takes one of the four bytes, so "+123" is 123. Zero is refused
    // in both spellings, "0000" and "+000". In "DSC01234" the cut after four bytes leaves the
    // first zero in the prefix.
    const std::vector<Case> cases = {
        {"/photos/IMG_0001.CR2", "IMG_", 1, ""},
        {"/photos/IMG_9999.JPG", "IMG_", 9999, ""},
        {"/photos/DSC01234.ARW", "DSC0", 1234, ""},
        {"/photos/IMG_+123.CR2", "IMG_", 123, ""},
        {"/photos/IMG_+000.CR2", "", 0, "Invalid sequence number"},
        {"/photos/IMG_0000.JPG", "", 0, "Invalid sequence number"},
        {"/photos/IMG_12a4.JPG", "", 0, "Failed to parse sequence number"},
        {"/photos/IMG_+12a.JPG", "", 0, "Failed to parse sequence number"},
        {"/photos/IMG_++12.JPG", "", 0, "Failed to parse sequence number"},
        {"/photos/IMG_-123.JPG", "", 0, "Failed to parse sequence number"},
        {"/photos/IMG_12345.JPG", "", 0, "Incorrect filename size"},
        {"/photos/IMG_123.JPG", "", 0, "Incorrect filename size"},
        {"/photos/..", "", 0, "Couldn't determine asset file name"},
        {"/photos/IMG\xff"
         "1234.CR3",
         "", 0, "Asset file name not unicode"},
        {"/photos/IMG\xe2\x82\xac"
         "12.CR3",
         "", 0, "Sequence number is not at a character boundary"},
    };
    for (const auto& c : cases) {
        auto got = dcf_sequence_number(c.path);
        auto prefix = dcf_prefix_from_path(c.path);
        if (c.prefix.empty()) {
            ASSERT_FALSE(got.ok()) << c.path << " gave " << got->number;
            EXPECT_EQ(got.error().message(), c.error) << c.path;
            // The prefix is not compared for refused rows: "IMG_12a4" fails on its number, while
            // its first half can still be cut.
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
        EXPECT_EQ(*got, (DcfSequenceNumber{c.prefix, c.number})) << c.path;
        ASSERT_TRUE(prefix.ok()) << c.path;
        EXPECT_EQ(*prefix, c.prefix) << c.path;
    }
    // The prefix alone does not judge the number.
    auto prefix = dcf_prefix_from_path("/photos/IMG_ABCD.JPG");
    ASSERT_TRUE(prefix.ok());
    EXPECT_EQ(*prefix, "IMG_");
    EXPECT_EQ(dcf_prefix_from_path("/photos/IMG_12345.JPG").error().message(),
              "Incorrect filename size");
}

TEST(PseudoIndexTest, ParentFoldersAndExtensions) {
    struct Case {
        std::string path;
        std::string parent;  // "!" then the error
        std::string extension;
    };
    // Parent and extension are judged apart, so a bad byte in the folder leaves the extension
    // readable, and the reverse. A bare file name has an empty parent, which is a success, while
    // "/" and "" are errors.
    const std::vector<Case> cases = {
        {"/photos/day1/IMG_0001.CR2", "/photos/day1", "CR2"},
        {"/photos/IMG_0001.cr2", "/photos", "cr2"},
        {"/photos/IMG_0001.CR3.xmp", "/photos", "xmp"},
        {"/IMG_0001.JPG", "/", "JPG"},
        {"IMG_0001.JPG", "", "JPG"},
        {"/photos/IMG_0001", "/photos", "!Couldn't determine asset extension"},
        {"/photos/.hidden", "/photos", "!Couldn't determine asset extension"},
        {"/", "!Couldn't determine asset parent path", "!Couldn't determine asset extension"},
        {"", "!Couldn't determine asset parent path", "!Couldn't determine asset extension"},
        {"/ph\xff/IMG_0001.JPG", "!Asset path not unicode", "JPG"},
        {"/photos/IMG_0001.J\xff", "/photos", "!Asset extension not unicode"},
    };
    // Folds a value or an error into one string, so that a single column can expect either.
    auto text_of = [](const base::Result<std::string>& r) {
        return r.ok() ? *r : "!" + r.error().message();
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(asset_parent_dir(c.path)), c.parent) << c.path;
        EXPECT_EQ(text_of(asset_extension(c.path)), c.extension) << c.path;
    }
}

}  // namespace
}  // namespace tavo::ml
