/*
 * Checks how image metadata is read from XMP packets and written back. The broad path reads a
 * source with read_xmp_summary and writes the result into another packet with
 * set_image_and_style_ids; the other tests take single fields such as capture time, pick state,
 * label, rating and crop. Absence has two meanings here: an empty XmpSummary leaves the
 * destination unchanged, while an empty optional given to a single-field writer removes the stored
 * value. Many error messages are compared in full, so changing their wording breaks these tests.
 */
#include "xmp/summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "test_support.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using ::testing::HasSubstr;
using testing::xmp_doc;

// Both arguments are raw XML, so values in them must already be escaped.
XmpPacket summary_parse(const std::string& attributes, const std::string& children = "") {
    auto packet = try_from_str(xmp_doc(attributes, children));
    EXPECT_TRUE(packet.ok());
    return std::move(packet).value();
}

// The two snapshots differ in shape on purpose. The first holds a simple value and an ordered
// array, the second a structure whose name is a language alternative with an xml:lang qualifier.
// Comparing snapshot_properties therefore covers nested nodes and qualifiers as well as plain
// text.
const std::string kTwoSnapshots =
    "<crss:SavedSettings><rdf:Bag>"
    "<rdf:li rdf:parseType=\"Resource\"><crss:Name>Warm</crss:Name><crss:Type>Snapshot</"
    "crss:Type><crss:Parameters rdf:parseType=\"Resource\"><crs:Exposure2012>+0.50</"
    "crs:Exposure2012><crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, "
    "255</rdf:li></rdf:Seq></crs:ToneCurvePV2012></crss:Parameters></rdf:li>"
    "<rdf:li rdf:parseType=\"Resource\"><crss:Name>Cool (via TavoCore )</crss:Name><crss:Type>"
    "Snapshot</crss:Type><crss:Parameters rdf:parseType=\"Resource\"><crs:Look "
    "rdf:parseType=\"Resource\"><crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">Adobe "
    "Color</rdf:li></rdf:Alt></crs:Name></crs:Look></crss:Parameters></rdf:li>"
    "</rdf:Bag></crss:SavedSettings>";

TEST(XmpSummary, CarriesEveryFieldIntoANewPacket) {
    auto source = summary_parse(
        "tavo_core:ImageId=\"img-1\" tavo_core:StyleId=\"style-9\" xmp:Label=\"Red\" "
        "xmp:Rating=\"3.5\" tiff:Orientation=\"6\" xmpDM:good=\"False\" "
        "exif:DateTimeOriginal=\"2023-08-15T12:30:05.25\" crs:HasCrop=\"True\" "
        "crs:CropLeft=\"0.1\" crs:CropTop=\"0.2\" crs:CropRight=\"0.9\" crs:CropBottom=\"0.8\" "
        "crs:CropAngle=\"1.5\" tavo_core:ToolBuildVersion=\"abc1234\"",
        kTwoSnapshots);
    auto summary = read_xmp_summary(source);
    EXPECT_EQ(summary.image_id, "img-1");
    EXPECT_EQ(summary.style_id, "style-9");
    EXPECT_EQ(summary.label, "Red");
    EXPECT_EQ(summary.rating, "3.5");
    EXPECT_EQ(summary.orientation, 6);
    // The value is present and false, which is not the same as a missing pick state.
    EXPECT_EQ(summary.pick, false);
    ASSERT_TRUE(summary.capture_time.has_value());
    // The source has the fraction .25; the formatter prints it with three digits.
    EXPECT_EQ(format_local_date_time(*summary.capture_time), "2023-08-15T12:30:05.250");
    ASSERT_TRUE(summary.crop.has_value());
    // The Crop fields run left, top, right, bottom, angle, as the distinct source values show.
    // Swapping two of them would still compile.
    EXPECT_EQ(*summary.crop, (Crop{0.1f, 0.2f, 0.9f, 0.8f, 1.5f}));
    EXPECT_TRUE(summary.has_tool_build_version);
    EXPECT_FALSE(summary.snapshot_properties.empty());

    // The destination starts empty, so whatever is read back from it must have come through the
    // summary.
    XmpPacket destination;
    ASSERT_TRUE(set_image_and_style_ids(summary, destination).ok());
    auto back = read_xmp_summary(destination);
    EXPECT_EQ(back.image_id, "img-1");
    EXPECT_EQ(back.style_id, "style-9");
    EXPECT_EQ(back.label, "Red");
    EXPECT_EQ(destination.get_text(ns::xmp, "Rating"), "3.5");
    EXPECT_EQ(back.orientation, 6);
    EXPECT_EQ(destination.get_bool(ns::xmp_dm, "good"), false);
    EXPECT_EQ(back.capture_time, summary.capture_time);
    EXPECT_EQ(back.crop, summary.crop);
    // The tool build version is not carried.
    EXPECT_FALSE(back.has_tool_build_version);
    // The saved snapshots come out equal, node for node.
    EXPECT_EQ(back.snapshot_properties, summary.snapshot_properties);
    EXPECT_EQ(destination.get_text(ns::crss, "crss:SavedSettings[2]/crss:Name"),
              "Cool (via TavoCore )");
}

TEST(XmpSummary, SourceWithoutSnapshotsLeavesTheDestinationsSnapshotsAlone) {
    auto source = summary_parse("xmp:Rating=\"2\"");
    auto destination = summary_parse("", kTwoSnapshots);
    // Taken before the write, to show that a summary without snapshots means "leave them alone"
    // and not "delete them".
    const auto before = read_xmp_summary(destination).snapshot_properties;
    ASSERT_TRUE(set_image_and_style_ids(read_xmp_summary(source), destination).ok());
    EXPECT_EQ(read_xmp_summary(destination).snapshot_properties, before);
}

TEST(XmpSummary, EmptySummaryWritesNothing) {
    auto destination = summary_parse("xmp:Label=\"Blue\" xmp:Rating=\"1\"");
    // The whole serialized text is compared, so a property added, dropped or rewritten anywhere
    // would show.
    const auto before = destination.to_string();
    ASSERT_TRUE(set_image_and_style_ids(XmpSummary{}, destination).ok());
    EXPECT_EQ(destination.to_string().value(), before.value());
}

TEST(XmpSummary, EmptySourceLabelLeavesNoLabel) {
    auto source = summary_parse("xmp:Label=\"\"");
    auto summary = read_xmp_summary(source);
    // An empty label is read as a present, empty string. Writing it must still not create an empty
    // xmp:Label.
    EXPECT_EQ(summary.label, "");
    XmpPacket destination;
    ASSERT_TRUE(set_image_and_style_ids(summary, destination).ok());
    EXPECT_FALSE(destination.exists(ns::xmp, "Label"));
}

TEST(XmpSummary, SnapshotCountsAreLoggedAtTrace) {
    base::log::ScopedCapture capture;
    auto source = summary_parse("", kTwoSnapshots);
    auto summary = read_xmp_summary(source);
    XmpPacket destination;
    ASSERT_TRUE(set_image_and_style_ids(summary, destination).ok());
    // The logged number is the size of snapshot_properties, not the number of snapshots. Taking it
    // from the summary keeps the test independent of how many nodes the sample breaks into.
    const auto n = summary.snapshot_properties.size();
    EXPECT_TRUE(capture->contains(base::log::Level::Trace,
                                  fmt::format("Read {} snapshot properties from source XMP", n)));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Trace,
                          fmt::format("Writing {} snapshot properties to destination XMP", n)));
}

TEST(XmpCaptureTime, ReadsTheWrittenClockTime) {
    struct Case {
        const char* value;  // nullptr: property missing
        const char* expected;
        const char* error;
    };
    const char* read_error = "Failed to read exif date time original value from XMP";
    const char* parse_error = "Failed to parse date time original value from XMP";
    // An offset is dropped, not applied: 23:30 at -08:00 stays 23:30 on the 15th, where a
    // conversion to UTC would give 07:30 on the 16th. The failures fall into two groups. A missing
    // property, or text without both a date and a time, gives the read error; text of the right
    // form with an impossible value, such as month 13, 30 February, hour 24 or second 60, gives
    // the parse error.
    const Case cases[] = {
        {"2023-08-15T12:00:00", "2023-08-15T12:00:00", nullptr},
        {"2023-08-15T12:00", "2023-08-15T12:00:00", nullptr},
        {"2023-08-15T12:00:00.250", "2023-08-15T12:00:00.250", nullptr},
        {"2023-08-15T12:00:00+02:00", "2023-08-15T12:00:00", nullptr},
        {"2023-08-15T23:30:00-08:00", "2023-08-15T23:30:00", nullptr},
        {nullptr, nullptr, read_error},
        {"2023-08-15", nullptr, read_error},
        {"T12:00:00", nullptr, read_error},
        {"not a date", nullptr, read_error},
        {"2023-13-01T00:00:00", nullptr, parse_error},
        {"2023-02-30T10:00:00", nullptr, parse_error},
        {"2023-08-15T24:00:00", nullptr, parse_error},
        {"2023-08-15T23:59:60", nullptr, parse_error},
    };
    for (const auto& c : cases) {
        // A null value leaves the property out altogether, which is a different case from an
        // unreadable one.
        auto packet = c.value ? summary_parse(fmt::format("exif:DateTimeOriginal=\"{}\"", c.value))
                              : summary_parse("xmp:Rating=\"1\"");
        auto t = xmp_capture_time(packet);
        if (c.expected) {
            ASSERT_TRUE(t.ok()) << c.value << ": " << t.error().chain();
            EXPECT_EQ(format_local_date_time(*t), c.expected);
        } else {
            ASSERT_FALSE(t.ok()) << (c.value ? c.value : "(missing)");
            EXPECT_EQ(t.error().message(), c.error) << (c.value ? c.value : "(missing)");
        }
    }
}

TEST(XmpCaptureTime, WrittenTimeReadsBackWithoutAZone) {
    XmpPacket packet;
    // The last argument is in nanoseconds, so 250'000'000 is a quarter of a second. The writer
    // drops trailing zeros and stores .25, with no zone.
    auto t = make_local_date_time(2023, 8, 15, 12, 30, 5, 250'000'000);
    ASSERT_TRUE(write_capture_time(packet, *t).ok());
    EXPECT_EQ(packet.get_text(ns::exif, "DateTimeOriginal"), "2023-08-15T12:30:05.25");
    EXPECT_EQ(xmp_capture_time(packet).value(), *t);
    // Writing no time deletes the property instead of storing an empty one.
    ASSERT_TRUE(write_capture_time(packet, std::nullopt).ok());
    EXPECT_FALSE(packet.exists(ns::exif, "DateTimeOriginal"));
}

TEST(XmpPickState, FirstRuleThatAppliesWins) {
    struct Case {
        const char* attributes;
        std::optional<bool> expected;
    };
    // xmpDM:good decides first, whether true or false. Next, tavo_core:Tagged set to true means
    // picked, even with Hide set. Tagged set to false means rejected only together with Hide;
    // otherwise the search goes on to photomechanic:Tagged, where only true counts. Hide alone and
    // a rating decide nothing, and the result is then empty, not false.
    const Case cases[] = {
        {"xmpDM:good=\"True\"", true},
        {"xmpDM:good=\"False\" tavo_core:Tagged=\"True\"", false},
        {"tavo_core:Tagged=\"True\" tavo_core:Hide=\"True\"", true},
        {"tavo_core:Tagged=\"False\" tavo_core:Hide=\"True\"", false},
        {"tavo_core:Hide=\"True\"", std::nullopt},
        {"tavo_core:Tagged=\"False\" photomechanic:Tagged=\"True\"", true},
        {"photomechanic:Tagged=\"True\"", true},
        {"photomechanic:Tagged=\"False\"", std::nullopt},
        {"xmp:Rating=\"3\"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xmp_pick_state(summary_parse(c.attributes)), c.expected) << c.attributes;
}

TEST(XmpSummary, ViaSuffixIsAddedOnce) {
    const auto once = append_via_suffix("Warm");
    EXPECT_EQ(once, "Warm (via TavoCore )");
    // Adding the suffix to a name that already ends in it changes nothing, so a name can pass
    // through repeatedly without growing.
    EXPECT_EQ(append_via_suffix(once), once);
    // The 16 characters include the leading space and the one before the closing bracket; both
    // matter when names are compared exactly.
    EXPECT_EQ(kSnapshotNameSuffix.size(), 16u);
}

TEST(XmpFieldWriters, SetOrDelete) {
    XmpPacket packet;
    ASSERT_TRUE(write_orientation(packet, 8).ok());
    EXPECT_EQ(packet.get_i32(ns::tiff, "Orientation"), 8);
    ASSERT_TRUE(write_orientation(packet, std::nullopt).ok());
    EXPECT_FALSE(packet.exists(ns::tiff, "Orientation"));

    ASSERT_TRUE(write_label(packet, std::string("Green")).ok());
    EXPECT_EQ(packet.get_text(ns::xmp, "Label"), "Green");
    // For a label, an empty string deletes the property, just as an empty optional does for the
    // orientation.
    ASSERT_TRUE(write_label(packet, std::string()).ok());
    EXPECT_FALSE(packet.exists(ns::xmp, "Label"));
    // Label names are stored with a capital first letter whatever case they arrive in, and "none"
    // in capitals counts as no label.
    ASSERT_TRUE(write_label(packet, std::string("blue")).ok());
    EXPECT_EQ(packet.get_text(ns::xmp, "Label"), "Blue");
    ASSERT_TRUE(write_label(packet, std::string("NONE")).ok());
    EXPECT_FALSE(packet.exists(ns::xmp, "Label"));

    // The rating is kept as text, so the plus sign survives. Unlike a label, an empty rating is
    // stored as an empty property, and only a missing optional deletes it.
    ASSERT_TRUE(write_rating(packet, std::string("+3")).ok());
    EXPECT_EQ(packet.get_text(ns::xmp, "Rating"), "+3");
    ASSERT_TRUE(write_rating(packet, std::string()).ok());
    EXPECT_EQ(packet.get_text(ns::xmp, "Rating"), "");
    ASSERT_TRUE(write_rating(packet, std::nullopt).ok());
    EXPECT_FALSE(packet.exists(ns::xmp, "Rating"));
}

TEST(XmpFieldWriters, ToolkitFailuresCarryTheWritersText) {
    // A packet that holds Label as a structure cannot take a simple value there.
    auto packet =
        summary_parse("", "<xmp:Label rdf:parseType=\"Resource\"><xmp:X>1</xmp:X></xmp:Label>");
    // The writer puts its own text in front of the toolkit's within one message, so the message
    // alone tells which field failed.
    auto r = write_label(packet, std::string("Red"));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(),
                ::testing::StartsWith("Error while writing label XMP property: XMP Toolkit error"));
}

TEST(XmpCrop, ReadErrorsInOrder) {
    struct Case {
        const char* attributes;
        const char* error;
    };
    // The cases follow the order in which the reader checks: HasCrop, AlreadyApplied, then left,
    // right, top, bottom and angle, which is not the field order of Crop. Each later case supplies
    // one more value to reach the next check. With HasCrop false, a leftover CropLeft is ignored.
    // A bottom value of "x" gives the same error as a missing one, and AlreadyApplied may be false
    // or absent for reading to go on.
    const Case cases[] = {
        {"xmp:Rating=\"1\"", "Failed to read has crop from XMP"},
        {"crs:HasCrop=\"False\" crs:CropLeft=\"0.1\"", "This file is not cropped"},
        {"crs:HasCrop=\"True\" crs:AlreadyApplied=\"True\"",
         "This file is cropped, but the crop is already applied, so the crop info should be "
         "ignored"},
        {"crs:HasCrop=\"True\"", "Failed to read crop left from XMP"},
        {"crs:HasCrop=\"True\" crs:CropLeft=\"0\"", "Failed to read crop right from XMP"},
        {"crs:HasCrop=\"True\" crs:CropLeft=\"0\" crs:CropRight=\"1\"",
         "Failed to read crop top from XMP"},
        {"crs:HasCrop=\"True\" crs:CropLeft=\"0\" crs:CropRight=\"1\" crs:CropTop=\"0\"",
         "Failed to read crop bottom from XMP"},
        {"crs:HasCrop=\"True\" crs:AlreadyApplied=\"False\" crs:CropLeft=\"0\" "
         "crs:CropRight=\"1\" crs:CropTop=\"0\" crs:CropBottom=\"x\"",
         "Failed to read crop bottom from XMP"},
        {"crs:HasCrop=\"True\" crs:CropLeft=\"0\" crs:CropRight=\"1\" crs:CropTop=\"0\" "
         "crs:CropBottom=\"1\"",
         "Failed to read crop angle from XMP"},
    };
    for (const auto& c : cases) {
        auto crop = read_crop_from_xmp(summary_parse(c.attributes));
        ASSERT_FALSE(crop.ok()) << c.attributes;
        EXPECT_EQ(crop.error().message(), c.error) << c.attributes;
    }
}

TEST(XmpCrop, WriteThenClear) {
    XmpPacket packet;
    // The flag starts as true so that the write has to reset it; if it stayed, the reader would
    // refuse the crop just written.
    ASSERT_TRUE(packet.set_bool(ns::crs, "AlreadyApplied", true).ok());
    // All five numbers are exact in binary floating point, so a correct trip through text gives
    // back equal values.
    const Crop crop{0.125f, 0.25f, 0.75f, 0.875f, -2.5f};
    ASSERT_TRUE(write_crop_to_xmp(packet, crop).ok());
    EXPECT_EQ(packet.get_bool(ns::crs, "AlreadyApplied"), false);
    auto read = read_crop_from_xmp(packet);
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ(*read, crop);

    ASSERT_TRUE(write_crop_to_xmp(packet, std::nullopt).ok());
    // Clearing stores HasCrop as false and does not delete it. A later read then reports that the
    // file is not cropped, where a missing HasCrop would count as a failed read.
    EXPECT_EQ(packet.get_bool(ns::crs, "HasCrop"), false);
    EXPECT_EQ(packet.get_bool(ns::crs, "AlreadyApplied"), false);
    for (const char* name : {"CropLeft", "CropRight", "CropTop", "CropBottom", "CropAngle"})
        EXPECT_FALSE(packet.exists(ns::crs, name)) << name;
    EXPECT_EQ(read_crop_from_xmp(packet).error().message(), "This file is not cropped");
}

}  // namespace
}  // namespace tavo::xmp
