#include "base/utf8.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tavo::base {
namespace {

TEST(Utf8Test, AcceptsWellFormedAndRefusesMalformedText) {
    struct Case {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", true},
        {std::string_view("nul\0inside", 10), true},
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"\x80", false},              // a lone continuation byte
        {"\xFF\xFE", false},
        {"ok\xC3", false},
        {"\xF5\x80\x80\x80", false},  // lead bytes F5 to F7 start no character
        {"\xF7\xBF\xBF\xBF", false},
        {"\xF0\x80\x80\xAF", false},             // overlong, four bytes
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // U+FFFF, U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// Lossy decoders that replace a maximal subpart by one character take its length from here.
TEST(Utf8Test, MaximalSubpartIsTheLongestStartOfAWellFormedSequence) {
    struct Case {
        std::string_view text;
        std::size_t length;
    } cases[] = {
        {"\xE2\x82", 2},         {"\xE2\x82x", 2}, {"\xF0\x9F\x93", 3},
        {"\xF0\x9F\x93x", 3},    {"\xC0\xAF", 1},  {"\xED\xA0\x80", 1},
        {"\xF4\x90\x80\x80", 1}, {"\xF5\x80", 1},  {"\x80", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_sequence_length(c.text, 0), 0u) << c.text;
        EXPECT_EQ(utf8_maximal_subpart(c.text, 0), c.length) << c.text;
    }
}

TEST(Utf8Test, DecodesCharactersAndReplacesBadBytesOneAtATime) {
    struct Case {
        std::string_view text;
        std::u32string chars;
    } cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7", U"a\u00E9\u20AC\U0001F4F7"},
        {"\xC0\xAFx", U"\uFFFD\uFFFDx"},          // overlong: each byte replaced on its own
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"ok\xE2\x82", U"ok\uFFFD\uFFFD"},        // cut short at the end
    };
    for (const auto& c : cases) {
        std::u32string decoded;
        std::string reencoded;
        for (std::size_t i = 0; i < c.text.size();) {
            const char32_t ch = next_utf8_char(c.text, i);
            decoded += ch;
            append_utf8(reencoded, ch);
        }
        EXPECT_EQ(decoded, c.chars) << c.text;
        EXPECT_TRUE(is_valid_utf8(reencoded)) << c.text;
        EXPECT_EQ(utf8_lossy(c.text), reencoded) << c.text;
        if (is_valid_utf8(c.text)) {
            EXPECT_EQ(reencoded, c.text);
        }
    }
}

TEST(Utf8Test, DebugQuotedEscapesWhatALogLineCannotShow) {
    struct Case {
        std::string_view text;
        std::string_view quoted;
    } cases[] = {
        {"a/b", R"("a/b")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
        {std::string_view("\x01\x7f", 2), R"("\u{1}\u{7f}")"},
        {std::string_view("a\0b", 3), R"("a\0b")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // UTF-8 stays as it is
        {"caf\xE9", R"("caf\xE9")"},         // a Latin-1 byte is shown, not passed on
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.text;
}

TEST(Utf8Test, ControlAndFormatCharactersAreFound) {
    struct Case {
        std::string text;
        std::optional<char32_t> first;
    };
    const std::vector<Case> cases = {
        {"IMG_0001.JPG", std::nullopt},
        {"Đám cưới ☀ 🎉", std::nullopt},
        {"a\tb", U'\t'},
        {std::string("a\0b", 3), U'\0'},
        {"a\x7f", U'\x7f'},
        {"a\u0085", U'\u0085'},
        {"a\u009b", U'\u009b'},
        {"soft\u00adhyphen", U'\u00ad'},
        {"x\u200by", U'\u200b'},
        {"\u202etxt.exe", U'\u202e'},
        {"\u2066iso\u2069", U'\u2066'},
        {"a\u2028b", U'\u2028'},
        {"\ufeffbom", U'\ufeff'},
        {"tag\U000E0041", U'\U000E0041'},
        // Bytes that are not UTF-8 are not characters of either kind.
        {"\xff\xfe", std::nullopt},
        {"\xc2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_control_or_format_char(c.text), c.first);
    }
}

TEST(Utf8Test, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\n/a b/\r\n", "/a b/"},
        {"\xC2\xA0/x\xE3\x80\x80", "/x"},      // no-break space, ideographic space
        {"\xE2\x80\x8B/x", "\xE2\x80\x8B/x"},  // zero-width space is not White_Space
        {"\xFF /x \xFF", "\xFF /x \xFF"},      // bad bytes stop the trim
        {"\xC2\x85/x\xC2\x85", "/x"},          // next line
        {"\xE1\x9A\x80\xE2\x80\x8A x \xE2\x80\xAF\xE2\x81\x9F",
         "x"},  // U+1680, U+200A, U+202F, U+205F
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.input), c.expected);
}

}  // namespace
}  // namespace tavo::base
