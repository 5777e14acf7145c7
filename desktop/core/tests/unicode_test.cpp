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

// Only the 26 ASCII capitals change; the bytes of other letters (É is C3 89) are kept, so
// a name's spelling outside ASCII never decides a match.
TEST(Unicode, AsciiCaseIsFoldedLetterByLetter) {
    EXPECT_EQ(ascii_lowercase("IMG_0001.CR3 @[Z]`"), "img_0001.cr3 @[z]`");
    EXPECT_EQ(ascii_lowercase("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(ascii_lowercase(std::string("A\0B", 3)), std::string("a\0b", 3));
    struct Case {
        std::string text, prefix;
        bool starts;
    } cases[] = {
        {"HTTPS://host", "https://", true},
        {"https://host", "HTTPS://", true},
        {"https:/", "https://", false},
        {"", "", true},
        {"http://host", "https://", false},
        // '@' and '`' stand just before 'A' and just after 'Z' and 'a'.
        {"@x", "`x", false},
        {"[x", "{x", false},
        {"\xC3\x89x", "\xC3\xA9x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(starts_with_ascii_icase(c.text, c.prefix), c.starts) << c.text << " " << c.prefix;
        EXPECT_EQ(equals_ascii_icase(c.text, c.prefix),
                  c.starts && c.text.size() == c.prefix.size())
            << c.text << " " << c.prefix;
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
