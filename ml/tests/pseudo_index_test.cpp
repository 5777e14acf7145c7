#include <gtest/gtest.h>

#include "ml/pseudo_index.hpp"

namespace tavo::ml {
namespace {

TEST(PseudoIndexTest, SequenceNumbersOfFileNames) {
    struct Case {
        std::string path;
        std::string result;  // empty: `error` is expected
        std::string error;
    };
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

}  // namespace
}  // namespace tavo::ml
