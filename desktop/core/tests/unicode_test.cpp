#include "desktop/core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"

namespace tavo::desktop {
namespace {

// "Ảnh Cưới" written with combining marks, and composed.
const std::string kDecomposed = "A\xCC\x89nh Cu\xCC\x9Bo\xCC\x9B\xCC\x81i";
const std::string kComposed = "\xE1\xBA\xA2nh C\xC6\xB0\xE1\xBB\x9Bi";

TEST(Unicode, ToNfcComposesAndLeavesWhatItCannotHandle) {
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"IMG_0001.CR3", "IMG_0001.CR3"},
        {"A\xCC\x81", "\xC3\x81"},
        {kDecomposed, kComposed},
        {kComposed, kComposed},
        {"/Shoots/" + kDecomposed + "/IMG_1.JPG", "/Shoots/" + kComposed + "/IMG_1.JPG"},
        // Singleton decompositions grow nothing but still map: Ångström sign to Å.
        {"\xE2\x84\xAB", "\xC3\x85"},
        // A NUL byte, text that is not UTF-8: returned as they are.
        {std::string("A\xCC\x81\0b", 5), std::string("A\xCC\x81\0b", 5)},
        {"A\xCC\x81\xFF", "A\xCC\x81\xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_nfc_string(c.input), c.expected) << c.input;
}

TEST(Unicode, AsciiCheckLooksAtEveryByte) {
    for (std::size_t at = 0; at < 19; ++at) {
        std::string text(19, 'a');
        EXPECT_TRUE(is_ascii(text));
        text[at] = static_cast<char>(0xC3);
        EXPECT_FALSE(is_ascii(text)) << at;
    }
}

TEST(Unicode, FolderKeysAgreeAcrossSpellingsOfOneFolder) {
    struct Case {
        std::string input;
        std::string normalized;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"/", "/"},
        {"///", "/"},
        {" / ", "/"},
        {"/Users/a/Shoots///", "/Users/a/Shoots"},
        {"  /Users/a/Shoots  ", "/Users/a/Shoots"},
        {"/x/" + kDecomposed + "/", "/x/" + kComposed},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_folder_path(c.input), c.normalized) << c.input;

    // FNV-1a 64: the empty text is the offset basis; "a" is a published test vector.
    EXPECT_EQ(folder_key(""), "cbf29ce484222325");
    EXPECT_EQ(folder_key("a"), "af63dc4c8601ec8c");
    const std::string key = folder_key("/x/S");
    EXPECT_EQ(key.size(), 16u);
    for (const std::string& spelling :
         {std::string("/x/S/"), std::string(" /x/S"), std::string("/x/S///  ")}) {
        EXPECT_EQ(folder_key(spelling), key) << spelling;
    }
    EXPECT_EQ(folder_key("/x/" + kDecomposed), folder_key("/x/" + kComposed));
    EXPECT_NE(folder_key("/x/s"), key);
}

}  // namespace
}  // namespace tavo::desktop
