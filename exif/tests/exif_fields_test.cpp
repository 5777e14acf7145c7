/*
 * Checks the helpers that turn parsed EXIF fields into usable values: capture time, orientation,
 * text, rationals, GPS degrees and lossy UTF-8. Except in the UTF-8 test, entries are described
 * with TiffBuilder, serialised and read back by parse, and the result goes to the helper under
 * test. The helpers thus run on top of parse_tiff, so a failure here can also come from the parser
 * or the builder. An absent or wrongly typed field is expected to give no value, or 0 for the
 * orientation.
 */
#include "exif/exif_fields.hpp"

#include <gtest/gtest.h>

#include "exif/tests/exif_builder.hpp"

namespace tavo::exif {
namespace {

using testing::Bytes;
using testing::Order;
using Ifd = testing::TiffBuilder::Ifd;

// A parse failure is recorded against the calling test together with its error chain, so the tests
// need no check of their own.
ExifData parse(const testing::TiffBuilder& b) {
    auto r = parse_tiff(b.build());
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return std::move(r).value();
}

std::string iso(base::Timestamp t) { return base::format_db(t); }

TEST(ExifCaptureTime, DateTimeOriginalWithItsSubSeconds) {
    struct Case {
        std::optional<std::string> original;
        std::optional<std::string> subsec;
        std::optional<std::string> expected;  // "%F %T%.f"
    };
    // The sub-second text is a decimal fraction, not a count: "5" is half a second, .500. Nine
    // digits reach down to one nanosecond; a tenth digit, a letter or an empty string discards the
    // whole time, not just the fraction. Second 60 rolls over, so the last row of 2016 lands on
    // New Year's Day. The rows for 2262 and 1677 sit on both ends of a signed 64-bit nanosecond
    // count since 1970: one nanosecond further and there is no time.
    const std::vector<Case> cases = {
        {"2023:05:01 12:34:56", "123", "2023-05-01 12:34:56.123"},
        {"2023:05:01 12:34:56", std::nullopt, "2023-05-01 12:34:56"},
        {"2023:05:01 12:34:56", "5", "2023-05-01 12:34:56.500"},
        {"2023:05:01 12:34:56", "123456789", "2023-05-01 12:34:56.123456789"},
        {"2023:05:01 12:34:56", "1234567890", std::nullopt},
        {"2023:05:01 12:34:56", "12a", std::nullopt},
        {"2023:05:01 12:34:56", "", std::nullopt},
        {"2023:05:01 12:34:56 ", std::nullopt, std::nullopt},
        {"0000:00:00 00:00:00", std::nullopt, std::nullopt},
        {"2023:02:30 10:00:00", std::nullopt, std::nullopt},
        {"2023:05:01 24:00:00", std::nullopt, std::nullopt},
        {"2023-05-01 12:34:56", std::nullopt, std::nullopt},
        {"2016:12:31 23:59:60", std::nullopt, "2017-01-01 00:00:00"},
        // Years a nanosecond time point cannot hold are no capture time.
        {"5265:01:05 10:53:41", std::nullopt, std::nullopt},
        {"2262:04:11 23:47:16", "854775807", "2262-04-11 23:47:16.854775807"},
        {"2262:04:11 23:47:16", "854775808", std::nullopt},
        {"1677:09:21 00:12:43", "145224192", "1677-09-21 00:12:43.145224192"},
        {"1677:09:21 00:12:43", "145224191", std::nullopt},
        {"9999:12:31 23:59:59", std::nullopt, std::nullopt},
        {"0001:01:01 00:00:00", std::nullopt, std::nullopt},
        {std::nullopt, "123", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original.value_or("<none>") + " / " + c.subsec.value_or("<none>"));
        testing::TiffBuilder b(Order::Big);
        b.short_(Ifd::Ifd0, 274, {1});
        if (c.original) b.ascii(Ifd::Exif, exif_tag::kDateTimeOriginal, *c.original);
        // An empty string is still written, as a lone NUL, and makes the time invalid;
        // std::nullopt writes no entry and leaves whole seconds.
        if (c.subsec) b.ascii(Ifd::Exif, exif_tag::kSubSecTimeOriginal, *c.subsec);
        const auto t = exif_capture_time(parse(b));
        if (c.expected) {
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(iso(*t), *c.expected);
        } else {
            EXPECT_FALSE(t.has_value());
        }
    }
}

// The same tag in IFD0 is parsed into the Tiff group, so a lookup in the Exif group must miss it.
TEST(ExifCaptureTime, DateTimeOriginalIsReadFromTheExifGroupOnly) {
    testing::TiffBuilder b;
    b.ascii(Ifd::Ifd0, exif_tag::kDateTimeOriginal, "2023:05:01 12:34:56");
    EXPECT_FALSE(exif_capture_time(parse(b)).has_value());
}

TEST(ExifOrientation, OnlyShortsFromOneToEight) {
    struct Case {
        std::function<void(testing::TiffBuilder&)> add;
        std::uint32_t expected;
    };
    // Of several values the first counts, so {8, 1} gives 8. A 6 stored as Long or Rational, in
    // IFD1 or under the neighbouring tag 275 gives 0, as do an empty list and the out-of-range 0
    // and 9.
    const std::vector<Case> cases = {
        {[](auto& b) { b.short_(Ifd::Ifd0, 274, {6}); }, 6},
        {[](auto& b) { b.short_(Ifd::Ifd0, 274, {8, 1}); }, 8},
        {[](auto& b) { b.short_(Ifd::Ifd0, 274, {9}); }, 0},
        {[](auto& b) { b.short_(Ifd::Ifd0, 274, {0}); }, 0},
        {[](auto& b) { b.short_(Ifd::Ifd0, 274, {}); }, 0},
        {[](auto& b) { b.long_(Ifd::Ifd0, 274, {6}); }, 0},
        {[](auto& b) { b.rational(Ifd::Ifd0, 274, {{6, 1}}); }, 0},
        {[](auto& b) { b.short_(Ifd::Ifd1, 274, {6}); }, 0},
        {[](auto& b) { b.short_(Ifd::Ifd0, 275, {6}); }, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        testing::TiffBuilder b(Order::Little);
        // Keeps IFD0 filled with an unrelated entry even where the case adds its own only to IFD1.
        b.ascii(Ifd::Ifd0, 272, "x");
        cases[i].add(b);
        EXPECT_EQ(exif_orientation(parse(b)), cases[i].expected);
    }
}

TEST(ExifAsciiField, FirstStringAsUtf8) {
    testing::TiffBuilder b(Order::Little);
    // Tag 272 holds just a NUL and reads as an empty string, while tag 270 holds no bytes at all
    // and reads as no value. In tag 42036 the byte FF is not UTF-8, which empties the text instead
    // of putting in a replacement character.
    b.ascii(Ifd::Ifd0, 272, "")
        .ascii_bytes(Ifd::Ifd0, 305, {'v', '1', 0, 'v', '2', 0})
        .ascii_bytes(Ifd::Exif, 42036, {0xFF, 'x', 0})
        .short_(Ifd::Exif, 42033, {1})
        .ascii_bytes(Ifd::Ifd0, 270, {});
    const ExifData exif = parse(b);
    EXPECT_EQ(exif_ascii_field(exif, 272, ExifGroup::Tiff), std::string());
    EXPECT_EQ(exif_ascii_field(exif, 305, ExifGroup::Tiff), "v1");
    EXPECT_EQ(exif_ascii_field(exif, 42036, ExifGroup::Exif), std::string());
    EXPECT_FALSE(exif_ascii_field(exif, 42033, ExifGroup::Exif).has_value());
    EXPECT_FALSE(exif_ascii_field(exif, 270, ExifGroup::Tiff).has_value());
    EXPECT_FALSE(exif_ascii_field(exif, 999, ExifGroup::Tiff).has_value());
}

TEST(ExifNumbers, RationalsAndGpsCoordinates) {
    testing::TiffBuilder b(Order::Big);
    b.rational(Ifd::Exif, 33437, {{28, 10}})
        .srational(Ifd::Exif, 37378, {{-3, 1}})
        .rational(Ifd::Exif, 33434, {{1, 0}})
        .long_(Ifd::Exif, 37386, {50})
        .rational(Ifd::Gps, 2, {{33, 1}, {51, 1}, {36, 1}})
        .ascii(Ifd::Gps, 1, "S")
        .rational(Ifd::Gps, 4, {{151, 1}, {12, 1}})
        .ascii(Ifd::Gps, 3, "E")
        .rational(Ifd::Gps, 20, {{10, 1}, {30, 1}, {0, 0}})
        .ascii(Ifd::Gps, 19, "N")
        .rational(Ifd::Gps, 22, {{0, 0}, {30, 1}});
    const ExifData exif = parse(b);
    EXPECT_FLOAT_EQ(*exif_rational_field(exif, 33437, ExifGroup::Exif), 2.8f);
    EXPECT_FLOAT_EQ(*exif_rational_field(exif, 37378, ExifGroup::Exif), -3.0f);
    EXPECT_FALSE(exif_rational_field(exif, 33434, ExifGroup::Exif).has_value());  // 1/0
    EXPECT_FALSE(exif_rational_field(exif, 37386, ExifGroup::Exif).has_value());  // a Long
    // The arguments are the coordinate tag, then its reference tag. South turns the sign: 33 +
    // 0.85 + 0.01 becomes -33.86.
    EXPECT_FLOAT_EQ(*exif_gps_coordinate(exif, 2, 1), -(33.0f + 51.0f / 60 + 36.0f / 3600));
    // Only degrees and minutes are stored here; the missing seconds count as 0, so 151 + 12/60 is
    // 151.2.
    EXPECT_FLOAT_EQ(*exif_gps_coordinate(exif, 4, 3), 151.2f);
    // A zero-denominator second counts as missing (0); a zero-denominator degree as no value.
    EXPECT_FLOAT_EQ(*exif_gps_coordinate(exif, 20, 19), 10.5f);
    EXPECT_FALSE(exif_gps_coordinate(exif, 22, 21).has_value());
    EXPECT_FALSE(exif_gps_coordinate(exif, 6, 5).has_value());
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    EXPECT_EQ(utf8_lossy("plain"), "plain");
    EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    // The literal is split because a hex escape takes every hex digit that follows: "\xFFb" would
    // be read as one oversized escape.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement; a lone continuation byte is one.
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "x\x80"),
              "\xEF\xBF\xBD"
              "x\xEF\xBF\xBD");
    // Surrogates and overlong forms are invalid.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // C0 can never start a valid sequence, so it is replaced alone and AF then counts as a stray
    // continuation byte.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x93\xB7"), "\xF0\x9F\x93\xB7");
    // Three bytes of a four-byte sequence form a valid beginning and share one replacement,
    // whereas F5 below is no valid lead byte and leaves 80 to be replaced by itself.
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x93"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xF5\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavo::exif
