/*
 * Checks how a record of numbers, camera profile and tone curves is read from an XMP packet for
 * clustering. The packet comes from a generator function, and a failing generator makes the whole
 * read fail; a bad number or curve only leaves its own field without a value. The last test covers
 * the curve parser alone, which works on items wrapped in single quotes.
 */
#include "xmp/clustering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/log.hpp"
#include "test_support.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using testing::xmp_doc;

// The lambda owns a copy of the text, so the generator stays valid after the argument is gone.
// Parsing happens when the generator is called, not here.
ClusteringXmpGenerator from_text(std::string text) {
    return [text]() { return try_from_str(text); };
}

TEST(ReadClusteringFields, ReadsNumbersProfileAndCurves) {
    auto record = read_clustering_fields(from_text(xmp_doc(
        "crs:Dehaze=\"+12\" crs:Clarity2012=\"0.1\" crs:SplitToningBalance=\"-7\" "
        "crs:CameraProfile=\"Adobe Standard\" crs:Vibrance=\"not a number\"",
        "<crs:ToneCurveRed><rdf:Seq><rdf:li>0, 10</rdf:li><rdf:li>255, 240</rdf:li></rdf:Seq>"
        "</crs:ToneCurveRed>"
        "<crs:ToneCurveBlue><rdf:Seq><rdf:li>0, 300</rdf:li></rdf:Seq></crs:ToneCurveBlue>"
        "<crs:Look rdf:parseType=\"Resource\"><crs:Parameters rdf:parseType=\"Resource\">"
        "<crs:ToneCurvePV2012Green><rdf:Seq><rdf:li>5, 6</rdf:li></rdf:Seq>"
        "</crs:ToneCurvePV2012Green></crs:Parameters></crs:Look>")));
    ASSERT_TRUE(record.ok()) << record.error().chain();
    EXPECT_EQ(record->number("Dehaze"), 12.0f);
    // An exact comparison: the value must be the float nearest to 0.1, which differs from the
    // double.
    EXPECT_EQ(record->number("Clarity2012"), 0.1f);
    EXPECT_EQ(record->number("SplitToningBalance"), -7.0f);
    // Text that is no number gives the same result as the missing property below.
    EXPECT_EQ(record->number("Vibrance"), std::nullopt);
    EXPECT_EQ(record->number("Brightness"), std::nullopt);
    EXPECT_EQ(record->camera_profile, "Adobe Standard");
    // Curves are found by fixed position, so reordering the list behind them breaks these indexes.
    ASSERT_TRUE(record->curves[1].has_value());  // ToneCurveRed
    EXPECT_EQ(*record->curves[1], (std::vector<ToneCurvePoint>{{0, 10}, {255, 240}}));
    // A single point outside 0 to 255 discards the whole curve, not just that point.
    EXPECT_FALSE(record->curves[2].has_value());  // ToneCurveBlue: 300 does not fit
    ASSERT_TRUE(record->curves[7].has_value());   // the look's green curve
    EXPECT_EQ(*record->curves[7], (std::vector<ToneCurvePoint>{{5, 6}}));
    // The id has the shape of a random UUID: 36 characters in lower-case hex with dashes, and the
    // version digit 4 at index 14.
    EXPECT_EQ(record->id.size(), 36u);
    EXPECT_EQ(record->id[14], '4');
    EXPECT_EQ(record->id.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

// A curve that is absent reads as an empty list, while one that fails to parse has no value.
// Callers can tell the two apart, so the distinction must be kept.
TEST(ReadClusteringFields, OnlyExposureGivesAllAbsentAndEmptyCurves) {
    auto record = read_clustering_fields(from_text(xmp_doc("crs:Exposure2012=\"+1.00\"")));
    ASSERT_TRUE(record.ok());
    for (const auto& n : record->numbers) EXPECT_FALSE(n.has_value());
    EXPECT_FALSE(record->camera_profile.has_value());
    for (const auto& curve : record->curves) {
        ASSERT_TRUE(curve.has_value());
        EXPECT_TRUE(curve->empty());
    }
    auto other = read_clustering_fields(from_text(xmp_doc("")));
    ASSERT_TRUE(other.ok());
    // Each record gets its own id, even when the document holds no settings at all.
    EXPECT_NE(other->id, record->id);
}

// Two bad curves in one document must share a single log message that lists them.
TEST(ReadClusteringFields, CurveFailuresAreLoggedOnce) {
    base::log::ScopedCapture capture;
    auto record = read_clustering_fields(from_text(xmp_doc(
        "",
        "<crs:ToneCurve><rdf:Seq><rdf:li>bad</rdf:li></rdf:Seq></crs:ToneCurve>"
        "<crs:ToneCurveGreen><rdf:Seq><rdf:li>1,</rdf:li></rdf:Seq></crs:ToneCurveGreen>")));
    ASSERT_TRUE(record.ok());
    EXPECT_FALSE(record->curves[0].has_value());
    EXPECT_FALSE(record->curves[3].has_value());
    std::size_t messages = 0;
    for (const auto& r : capture->records())
        if (r.message.starts_with("One or more tone curves failed to parse: [")) ++messages;
    EXPECT_EQ(messages, 1u);
}

// The generator's own error is kept as the cause under a fixed outer message.
TEST(ReadClusteringFields, GenerationFailureIsTheOnlyError) {
    auto record = read_clustering_fields([]() -> base::Result<XmpPacket> {
        return base::Error("develop settings are not a table");
    });
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error().chain(),
              "Failed to generate clustering XMP from develop settings: develop settings are not "
              "a table");
}

TEST(ParseToneCurvePoints, ItemsInTheirQuotedForm) {
    // An item is a quoted pair with at most one space after the comma. Leading zeros are fine, so
    // '007, 255' gives 7 and 255, and text after the closing quote is ignored. A warning goes with
    // an item whose shape matched but whose number is not a u8; a wrong shape fails without one.
    const struct {
        const char* item;
        std::optional<ToneCurvePoint> point;
        const char* warning;  // nullptr: none
    } cases[] = {
        {"'0, 0'", ToneCurvePoint{0, 0}, nullptr},
        {"'128,130',", ToneCurvePoint{128, 130}, nullptr},
        {"'007, 255' more", ToneCurvePoint{7, 255}, nullptr},
        {"0, 0", std::nullopt, nullptr},
        {"'0,  0'", std::nullopt, nullptr},
        {"'0 ,0'", std::nullopt, nullptr},
        {"'0, 0", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
        {"'0, 256'", std::nullopt,
         "could not parse '256' as u8: number too large to fit in target type"},
        {"'a1, 5'", std::nullopt, "could not parse 'a1' as u8: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        base::log::ScopedCapture capture(base::log::Level::Warn);
        // The valid first item shows that one bad item fails the whole list, and that good items
        // keep their order.
        const std::vector<std::string> items = {"'1, 2'", c.item};
        auto r = parse_tone_curve_points(items);
        if (c.point) {
            ASSERT_TRUE(r.ok()) << c.item;
            EXPECT_EQ(*r, (std::vector<ToneCurvePoint>{{1, 2}, *c.point})) << c.item;
        } else {
            ASSERT_FALSE(r.ok()) << c.item;
            // The message puts quotes of its own around the item, so an item that is already
            // quoted appears with doubled quotes.
            EXPECT_THAT(r.error().message(), ::testing::HasSubstr(fmt::format("'{}'", c.item)));
        }
        if (c.warning) {
            EXPECT_EQ(capture->count(base::log::Level::Warn), 1u) << c.item;
            EXPECT_TRUE(capture->contains(base::log::Level::Warn, c.warning)) << c.item;
        } else {
            EXPECT_EQ(capture->count(base::log::Level::Warn), 0u) << c.item;
        }
    }
    // Y is not read once X has failed: one warning.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    EXPECT_FALSE(parse_tone_curve_points(std::vector<std::string>{"'x, 999'"}).ok());
    EXPECT_EQ(capture->count(base::log::Level::Warn), 1u);
    // No items means an empty curve, not an error.
    EXPECT_TRUE(parse_tone_curve_points(std::vector<std::string>{})->empty());
    // Adds the quotes the parser requires to plain item text.
    EXPECT_EQ(quoted_curve_item("0, 0"), "'0, 0'");
}

}  // namespace
}  // namespace tavo::xmp
