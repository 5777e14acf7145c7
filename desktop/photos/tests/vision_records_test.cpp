// The photo and face records as they cross from the vision tool to the desktop: written by
// the tool's own writer, read by the desktop's reader, and handed on to the cull screen.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/photos/photo_item.hpp"
#include "vision-cull/analysis/records.hpp"

namespace tavo::desktop {
namespace {

using vision_cull::FaceBoxOut;
using vision_cull::PhotoMetaOut;

// The baseline that the tests below copy and then alter. It must keep at least one face, because
// several changes write to `p.faces[0]` without checking. Fields left unset here, such as `is_raw`
// and `stars`, keep their defaults, which the exact-text test spells out.
PhotoMetaOut analysed_photo() {
    PhotoMetaOut p;
    p.id = "day1/IMG_0001.JPG";
    p.file_name = "IMG_0001.JPG";
    p.stem = "IMG_0001";
    p.file_path = "/shoot/day1/IMG_0001.JPG";
    p.ext = "JPG";
    p.file_size_bytes = 123456;
    // Not zero, because `as_desktop_reads` expects 0 here: the differing values show whether the
    // desktop dropped the key or kept it.
    p.bytes_outside_xmp = 120000;
    p.width = 6000;
    p.height = 4000;
    p.camera_make = "Canon";
    // Quotes and non-ASCII letters in the baseline put escaping and UTF-8 through every round-trip
    // case, not just the one about texts.
    p.camera_model = "Tiệc cưới \"A\"";
    p.iso = 400;
    p.aperture = 2.8f;
    p.shutter_speed = "1/250s";
    p.focal_length_mm = 85;
    // Larger than a 32-bit integer can hold, so a narrowed timestamp would not read back the same.
    p.capture_timestamp_ms = 1717252205120;
    p.af_point_x = 0.5f;
    p.af_point_y = 0.4f;
    p.rotation = 6;
    p.burst_group_id = 3;
    p.is_burst_hero = true;
    p.overall_cull_score = 0.66f;
    p.focus_sharpness = 55.5f;
    p.green_sharpness = 55.5f;
    p.focus_score = 6.6f;
    p.focus_issue = "soft";
    p.ear_min = 0.22f;
    FaceBoxOut f;
    f.face_index = 0;
    f.x_norm = 0.25f;
    f.y_norm = 0.125f;
    f.w_norm = 0.1f;
    f.h_norm = 0.15f;
    f.left_eye_x = 0.28f;
    f.left_eye_y = 0.17f;
    f.right_eye_x = 0.32f;
    f.right_eye_y = 0.17f;
    f.ear_score = 0.3f;
    f.exempt_reason = "kissing";
    f.is_wedding_exempt = true;
    f.focus_sharpness = 80;
    f.status_color = "green";
    f.is_main_bride = true;
    f.cluster_id = "c1";
    f.eye_status = "open";
    f.expression = "smile";
    // An optional that holds false, which is not the same as an absent one; the "optional fields
    // absent" case resets it to cover the other state.
    f.looking_down = false;
    p.faces = {f};
    return p;
}

// What the desktop should hold after reading the tool's record: the same record, without
// the tool's own cache key, with "" for the focus issue read as no issue.
PhotoItemMetadata as_desktop_reads(const PhotoMetaOut& written) {
    PhotoItemMetadata expected;
    // Assigns only the part shared with the tool's record. The desktop's own fields keep their
    // defaults, so the comparison also requires the reader to leave them at those defaults.
    static_cast<PhotoMetaOut&>(expected) = written;
    expected.bytes_outside_xmp = 0;
    // Only the empty text becomes "no issue"; "soft" or "camera_shake" must come back as written.
    if (expected.focus_issue && expected.focus_issue->empty()) expected.focus_issue.reset();
    return expected;
}

// Each case runs the whole path: change the baseline, encode it with the tool, parse it with the
// desktop, compare, then serialize and parse once more. A new field belongs in the baseline and,
// if it has limits, in the cases for extremes.
TEST(VisionRecords, WhatTheToolWritesTheDesktopReadsBack) {
    struct Case {
        const char* what;
        std::function<void(PhotoMetaOut&)> change;
    };
    const Case cases[] = {
        {"every optional field present", [](PhotoMetaOut&) {}},
        {"optional fields absent",
         [](PhotoMetaOut& p) {
             p.focus_score.reset();
             p.focus_issue.reset();
             p.bytes_outside_xmp = 0;
             p.faces[0].exempt_reason.reset();
             p.faces[0].looking_down.reset();
         }},
        {"no faces", [](PhotoMetaOut& p) { p.faces.clear(); }},
        {"a photo the tool could not decode", [](PhotoMetaOut& p) { p.focus_issue = ""; }},
        {"negative ids",
         [](PhotoMetaOut& p) {
             p.burst_group_id = -1;
             p.faces[0].face_index = -1;
             // One day before the epoch in milliseconds (24 * 3600 * 1000 = 86400000), so capture
             // times before 1970 have to survive.
             p.capture_timestamp_ms = -86400000;
         }},
        {"the smallest ids",
         [](PhotoMetaOut& p) {
             p.burst_group_id = std::numeric_limits<std::int64_t>::min();
             p.faces[0].face_index = std::numeric_limits<std::int64_t>::min();
             p.capture_timestamp_ms = std::numeric_limits<std::int64_t>::min();
             p.pick_flag = std::numeric_limits<std::int8_t>::min();
         }},
        {"the largest values of every width",
         [](PhotoMetaOut& p) {
             // This value, 9223372036854775807, is not exact as a double: a path through floating
             // point would round it to 9223372036854775808. The smallest value is a power of two
             // and would not reveal that.
             p.burst_group_id = std::numeric_limits<std::int64_t>::max();
             p.faces[0].face_index = std::numeric_limits<std::int64_t>::max();
             p.capture_timestamp_ms = std::numeric_limits<std::int64_t>::max();
             // Beyond the signed 64-bit range, so both sides have to treat these fields as
             // unsigned all the way.
             p.file_size_bytes = std::numeric_limits<std::uint64_t>::max();
             p.bytes_outside_xmp = std::numeric_limits<std::uint64_t>::max();
             p.preview_offset = std::numeric_limits<std::uint64_t>::max();
             p.preview_length = std::numeric_limits<std::uint64_t>::max();
             p.width = std::numeric_limits<std::uint32_t>::max();
             p.height = std::numeric_limits<std::uint32_t>::max();
             p.iso = std::numeric_limits<std::uint32_t>::max();
             p.rotation = std::numeric_limits<std::uint8_t>::max();
             p.stars = std::numeric_limits<std::uint8_t>::max();
             p.quick_bin = std::numeric_limits<std::uint8_t>::max();
             p.pick_flag = std::numeric_limits<std::int8_t>::max();
         }},
        {"extreme finite floats",
         [](PhotoMetaOut& p) {
             // Limits that are still finite, so the writer must accept them. `FLT_TRUE_MIN` is the
             // smallest subnormal and `FLT_MIN` the smallest normal value; a reader that flushed
             // tiny numbers to zero would fail here.
             p.aperture = FLT_MAX;
             p.focal_length_mm = -FLT_MAX;
             p.af_point_x = FLT_TRUE_MIN;
             p.af_point_y = -0.0f;
             p.overall_cull_score = FLT_MIN;
             p.focus_score = -FLT_TRUE_MIN;
             p.faces[0].ear_score = FLT_MAX;
             p.faces[0].x_norm = -FLT_TRUE_MIN;
         }},
        {"texts with quotes, controls and non-ASCII",
         [](PhotoMetaOut& p) {
             // The dot ends the `\x01` escape. A hexadecimal digit placed directly after it would
             // be taken as part of the same escape.
             p.id = "ngày 1/\"ảnh\"\\\t\n\x01.JPG";
             // The last of the control characters that JSON requires to be escaped (U+0000 to
             // U+001F).
             p.faces[0].cluster_id = "\x1f";
             p.focus_issue = "camera_shake";
         }},
    };
    for (const Case& c : cases) {
        // A fresh baseline for each case, so one case's change cannot leak into the next.
        PhotoMetaOut written = analysed_photo();
        c.change(written);
        // Two records rather than one, so the separator and the reading of a second record are
        // covered as well.
        const auto text = vision_cull::encode_photo_records({written, written});
        // An assertion that ends the test, because the next step dereferences the optional.
        ASSERT_TRUE(text) << c.what;
        const auto read = parse_photo_list(*text);
        ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().message();
        const PhotoItemMetadata expected = as_desktop_reads(written);
        EXPECT_EQ(*read, (std::vector<PhotoItemMetadata>{expected, expected})) << c.what;
        // And on to the cull screen and the desktop's caches, whose text reads back the same.
        const auto again = parse_photo_list(PhotoItemMetadata::serialize(*read));
        ASSERT_TRUE(again.ok()) << c.what << ": " << again.error().message();
        EXPECT_EQ(*again, *read) << c.what;
    }
}

// Pins the exact bytes: key order, defaults written out rather than omitted, and the form of
// numbers. The round trip alone would not notice a renamed or reordered key if writer and reader
// changed together.
TEST(VisionRecords, TheToolsTextIsUnchanged) {
    PhotoMetaOut p = analysed_photo();
    // Replaces the quoted, accented name so that the expected text below needs no escapes.
    p.camera_model = "R5";
    const auto text = vision_cull::encode_photo_records({p});
    ASSERT_TRUE(text);
    // Floats appear in their short form: 0.4f is written as 0.4, not as its widened double
    // 0.4000000059604645, and a whole value such as 85 has no decimal point.
    EXPECT_EQ(
        *text,
        R"([{"id":"day1/IMG_0001.JPG","file_name":"IMG_0001.JPG","stem":"IMG_0001",)"
        R"("file_path":"/shoot/day1/IMG_0001.JPG","ext":"JPG","is_raw":false,)"
        R"("file_size_bytes":123456,"bytes_outside_xmp":120000,"width":6000,"height":4000,)"
        R"("camera_make":"Canon","camera_model":"R5","lens_model":"","iso":400,"aperture":2.8,)"
        R"("shutter_speed":"1/250s","focal_length_mm":85,"capture_timestamp_ms":1717252205120,)"
        R"("af_point_x":0.5,"af_point_y":0.4,"preview_offset":0,"preview_length":0,)"
        R"("rotation":6,"stars":0,"pick_flag":0,"color_label":"None","quick_bin":1,)"
        R"("burst_group_id":3,"is_burst_hero":true,"overall_cull_score":0.66,)"
        R"("focus_sharpness":55.5,"green_sharpness":55.5,"focus_score":6.6,)"
        R"("focus_issue":"soft","ear_min":0.22,"is_blink":false,"faces":[{"face_index":0,)"
        R"("x_norm":0.25,"y_norm":0.125,"w_norm":0.1,"h_norm":0.15,"left_eye_x":0.28,)"
        R"("left_eye_y":0.17,"right_eye_x":0.32,"right_eye_y":0.17,"ear_score":0.3,)"
        R"("is_blink":false,"is_wedding_exempt":true,"exempt_reason":"kissing",)"
        R"("focus_sharpness":80,"status_color":"green","is_main_bride":true,"cluster_id":"c1",)"
        R"("eye_status":"open","expression":"smile","looking_down":false}]}])");
}

// A value the other side could not read never leaves the tool: it writes nothing at all.
TEST(VisionRecords, TheToolWritesNoNonFiniteNumber) {
    // JSON has no form for infinity or NaN. The changes cover a plain field, an optional one and
    // one inside a face, since each could take its own path through the writer.
    const std::function<void(PhotoMetaOut&)> changes[] = {
        [](PhotoMetaOut& p) { p.aperture = std::numeric_limits<float>::infinity(); },
        [](PhotoMetaOut& p) { p.focus_score = -std::numeric_limits<float>::infinity(); },
        [](PhotoMetaOut& p) { p.faces[0].ear_score = std::numeric_limits<float>::quiet_NaN(); },
        [](PhotoMetaOut& p) { p.af_point_y = std::nanf(""); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        PhotoMetaOut p = analysed_photo();
        changes[i](p);
        // One bad number refuses the whole list, not just its field or record. The index tells
        // which change failed.
        EXPECT_FALSE(vision_cull::encode_photo_records({p})) << i;
    }
}

// What the cull screen receives of a tool record keeps its keys: the desktop's own
// `rating_source`, never the tool's cache key, and "" for no focus issue.
TEST(VisionRecords, TheCullScreenSeesNoToolOnlyKey) {
    PhotoMetaOut p = analysed_photo();
    p.focus_issue = "";
    const auto text = vision_cull::encode_photo_records({p});
    ASSERT_TRUE(text);
    const auto read = parse_photo_list(*text);
    ASSERT_TRUE(read.ok()) << read.error().message();
    // Parsed as plain JSON rather than by the desktop's reader, so the test sees the keys
    // themselves.
    const auto json = nlohmann::json::parse(PhotoItemMetadata::serialize(*read));
    ASSERT_EQ(json.size(), 1u);
    EXPECT_FALSE(json[0].contains("bytes_outside_xmp"));
    EXPECT_EQ(json[0]["rating_source"], "");
    // The reader turned "" into no issue, and serializing turns that back into "", so the key
    // stays present as a string and is not null.
    EXPECT_EQ(json[0]["focus_issue"], "");
    // Parsing gives a double, so a float widened before printing would show here as
    // 0.4000000059604645.
    EXPECT_EQ(json[0]["af_point_y"].dump(), "0.4");
}

}  // namespace
}  // namespace tavo::desktop
