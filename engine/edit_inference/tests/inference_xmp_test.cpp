/*
 * Checks how a prediction of eight settings, with an optional levelling angle, ends up as XMP.
 * Most tests build a packet from attribute text, run one operation and read the outcome back,
 * often through a second parse so that the written text is checked and not just the packet in
 * memory. The crop tests work on geometry alone, the snapshot tests on the order and contents of
 * crss:SavedSettings, and the last test lets exiftool read a file from disk. One shared prediction
 * and one shared style template feed the tests that write settings.
 */
#include "engine/edit_inference/inference_xmp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/edit_inference/output_json.hpp"
#include "xmp/summary.hpp"
#include "xmp/tests/test_support.hpp"
#include "xmp/tests/xmp_oracle.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::edit_inference {
namespace {

using base::log::Level;
using xmp::Crop;
using xmp::XmpPacket;
namespace ns = xmp::ns;

// Callers pass simple properties as attributes, and arrays or structures as child elements. The
// error chain is evaluated only when the parse has failed, because gtest builds a streamed message
// on failure alone.
XmpPacket parse(const std::string& attributes, const std::string& children = "") {
    auto packet = xmp::try_from_str(xmp::testing::xmp_doc(attributes, children));
    EXPECT_TRUE(packet.ok()) << packet.error().chain();
    return std::move(packet).value();
}

// Re-parses the packet's written form, as a later reader meets it.
XmpPacket reparsed(const XmpPacket& packet) {
    auto text = packet.to_string();
    EXPECT_TRUE(text.ok());
    // An empty optional is the passing result: the toolkit check found nothing to refuse in the
    // text.
    EXPECT_EQ(xmp::testing::xmp_toolkit_refusal(*text), std::nullopt);
    auto again = xmp::try_from_str(*text);
    EXPECT_TRUE(again.ok());
    return std::move(again).value();
}

// Builds one list entry; the caller supplies the crss:SavedSettings and rdf:Bag around it. Both
// arguments are pasted in without escaping, so they must already be valid XML, and parameters must
// be whole elements such as crs:Exposure2012. The Resource parse type lets a structure's fields
// sit directly inside the element.
std::string snapshot(const std::string& name, const std::string& parameters) {
    return "<rdf:li rdf:parseType=\"Resource\"><crss:Name>" + name +
           "</crss:Name><crss:Type>Snapshot</crss:Type><crss:Parameters "
           "rdf:parseType=\"Resource\">" +
           parameters + "</crss:Parameters></rdf:li>";
}

// XMP arrays count from 1, so index 1 is the first snapshot. The field may itself be a path: index
// 1 with crss:Parameters/crs:Temperature asks for
// crss:SavedSettings[1]/crss:Parameters/crs:Temperature. A missing entry gives nullopt, which the
// tests use to prove where the list ends.
std::optional<std::string> snapshot_field(const XmpPacket& p, int index, const std::string& field) {
    return p.get_text(ns::crss, fmt::format("crss:SavedSettings[{}]/{}", index, field));
}

// All eight values differ, so two settings written under each other's names would fail a check.
// 0.35F has no exact binary form, which is why exposure is compared with a tolerance once it has
// been through text.
const EditInferenceOutput kPrediction{.color_temp = 5600,
                                      .tint = 12,
                                      .exposure = 0.35F,
                                      .contrast = -40,
                                      .highlights = -20,
                                      .shadows = 40,
                                      .whites = 15,
                                      .blacks = -10};

// The style template: a process version, a tone curve and the style year.
XmpPacket style_template() {
    // Holds none of the eight predicted settings and no crop, so where a test finds those beside
    // these template values, they did not come from here.
    return parse("crs:ProcessVersion=\"11.0\" tavo_core:StyleYear=\"2023\" crs:Vibrance=\"+10\"",
                 "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>128, 140</rdf:li>"
                 "<rdf:li>255, 255</rdf:li></rdf:Seq></crs:ToneCurvePV2012>");
}

// --- the straightening crop ---------------------------------------------------------------

// The four corners of the crop's rotated rectangle, in pixels.
std::vector<std::pair<float, float>> crop_corners(const Crop& crop, float w, float h) {
    // Crop edges are fractions of the photo's sides and the angle is in degrees, hence the
    // conversion before the trigonometry. Only left, top and angle are used; the rectangle is
    // taken to be centred on the photo.
    const float theta = crop.angle * 3.1415927F / 180.0F;
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    // (left, top) and (right, bottom) are opposite corners; the other two follow from the
    // rectangle's centre and its half-sides in the rotated frame.
    const float cx = w / 2;
    const float cy = h / 2;
    // Vector in pixels from the photo's centre to the (left, top) corner. It must be in pixels
    // before it is rotated, since fractions of unequal sides would distort the angle.
    const float lx = crop.left * w - cx;
    const float ly = crop.top * h - cy;
    // Turning that vector back by theta gives (-hx, -hy) in the crop's own frame, so negating it
    // yields the half-sides. For a full 6000x4000 frame at angle 0, lx is -3000 and ly is -2000,
    // giving hx 3000 and hy 2000.
    const float hx = -(c * lx + s * ly);
    const float hy = -(-s * lx + c * ly);
    std::vector<std::pair<float, float>> corners;
    // The order runs round the rectangle from the (left, top) corner. The aspect check relies on
    // it: corners 0 and 1 span the width, corners 0 and 3 the height.
    for (auto [sx, sy] : {std::pair{-1.F, -1.F}, {1.F, -1.F}, {1.F, 1.F}, {-1.F, 1.F}}) {
        const float x = sx * hx;
        const float y = sy * hy;
        // Rotates the corner forward by theta again and moves it back from the centre to photo
        // coordinates.
        corners.emplace_back(cx + x * c - y * s, cy + x * s + y * c);
    }
    return corners;
}

// Compared exactly, not with a tolerance: a zero angle must give precisely the full frame for
// landscape, portrait and even a one-pixel photo.
TEST(StraighteningCrop, NoAngleKeepsTheWholeFrame) {
    for (auto [w, h] : {std::pair{6000.F, 4000.F}, {4000.F, 6000.F}, {1.F, 1.F}}) {
        EXPECT_EQ(compute_straightening_crop(w, h, 0), (Crop{0, 0, 1, 1, 0})) << w << "x" << h;
    }
}

TEST(StraighteningCrop, RotatedCropStaysInsideAndKeepsTheAspectRatio) {
    struct Case {
        float w, h, angle;
    };
    // Covers landscape, portrait and square photos, both directions of rotation, and a long 4:1
    // frame at a steep angle, where the height limits the crop strongly.
    for (const Case& k : {Case{6000, 4000, 2.5F}, Case{4000, 6000, 2.5F}, Case{6000, 4000, -2.5F},
                          Case{3000, 3000, 10}, Case{8000, 2000, -14.5F}}) {
        SCOPED_TRACE(fmt::format("{}x{} at {}", k.w, k.h, k.angle));
        const Crop crop = compute_straightening_crop(k.w, k.h, k.angle);
        EXPECT_EQ(crop.angle, k.angle);
        const auto corners = crop_corners(crop, k.w, k.h);
        // Starts far above any distance in these photos, so the first corner replaces it. It ends
        // as the smallest distance from any corner to any frame edge line.
        float touching = 1e9F;
        for (auto [x, y] : corners) {
            // Half a pixel of slack absorbs single-precision rounding on sides of up to 8000
            // pixels.
            EXPECT_GE(x, -0.5F);
            EXPECT_LE(x, k.w + 0.5F);
            EXPECT_GE(y, -0.5F);
            EXPECT_LE(y, k.h + 0.5F);
            touching = std::min(
                {touching, std::fabs(x), std::fabs(k.w - x), std::fabs(y), std::fabs(k.h - y)});
        }
        // As large as it can be: some corner meets the frame.
        EXPECT_LT(touching, 1.0F);
        // The rectangle's sides keep the photo's ratio.
        const auto [x0, y0] = corners[0];
        // Side lengths are measured between the rotated corners. The difference between right and
        // left would not do, because those are edges of opposite corners and not the length of a
        // tilted side.
        const auto [x1, y1] = corners[1];
        const auto [x3, y3] = corners[3];
        const float side_w = std::hypot(x1 - x0, y1 - y0);
        const float side_h = std::hypot(x3 - x0, y3 - y0);
        // The expected ratio is 1.5 for 6000x4000 and 4 for 8000x2000.
        EXPECT_NEAR(side_w / side_h, k.w / k.h, 1e-3F);
        // Rotating shrinks the frame.
        EXPECT_LT(side_w, k.w);
    }
}

// With one side zero there is no ratio to fit a rectangle to, so the edges stay at the full frame.
// The requested angle of 3 is still carried in the result and is not reset to 0.
TEST(StraighteningCrop, NoPhotoSizeKeepsTheWholeFrame) {
    EXPECT_EQ(compute_straightening_crop(0, 4000, 3), (Crop{0, 0, 1, 1, 3}));
    EXPECT_EQ(compute_straightening_crop(6000, 0, 3), (Crop{0, 0, 1, 1, 3}));
}

// --- camera-raw settings --------------------------------------------------------------------

TEST(ApplyInferenceSettings, WritesTheEightSettingsAsCameraRawValues) {
    XmpPacket packet = style_template();
    // Only the output is filled in; the auto-level prediction stays empty, which is what the
    // missing HasCrop at the end depends on.
    ASSERT_TRUE(apply_inference_settings(packet, {.output = kPrediction}).ok());
    const XmpPacket read = reparsed(packet);
    // Integer settings are written as plain digits: 12 gives "12", without the plus sign that the
    // template's own Vibrance carries.
    EXPECT_EQ(read.get_text(ns::crs, "Temperature"), "5600");
    EXPECT_EQ(read.get_text(ns::crs, "Tint"), "12");
    EXPECT_NEAR(*read.get_f64(ns::crs, "Exposure2012"), 0.35, 1e-6);
    EXPECT_EQ(read.get_text(ns::crs, "Contrast2012"), "-40");
    EXPECT_EQ(read.get_text(ns::crs, "Highlights2012"), "-20");
    EXPECT_EQ(read.get_text(ns::crs, "Shadows2012"), "40");
    EXPECT_EQ(read.get_text(ns::crs, "Whites2012"), "15");
    EXPECT_EQ(read.get_text(ns::crs, "Blacks2012"), "-10");
    // The template's own settings stay; nothing crops without a prediction.
    EXPECT_EQ(read.get_text(ns::crs, "ProcessVersion"), "11.0");
    // Item 2 is the middle of the template's three curve points, since array items count from 1.
    EXPECT_EQ(read.get_array_item(ns::crs, "ToneCurvePV2012", 2), "128, 140");
    EXPECT_EQ(read_style_year(read), 2023);
    EXPECT_FALSE(read.exists(ns::crs, "HasCrop"));
}

// Each row pairs a prediction and the crop already in the packet with the crop angle and the log
// lines that must result. A predicted degree of 2.5 is stored as a crop angle of -2.5, so the sign
// flips between prediction and packet, while the log keeps the predicted sign.
TEST(ApplyInferenceSettings, AutoLevelBranches) {
    struct Case {
        std::string name;
        std::optional<AutoLevelPrediction> level;
        std::string existing;  // crop attributes already in the packet
        // Empty means that no crop may be readable afterwards; otherwise it is the angle in the
        // packet's sign, not the prediction's.
        std::optional<float> crop_angle;
        // The full list in order, so an extra, missing or moved message fails the row as well as a
        // changed text.
        std::vector<std::pair<Level, std::string>> logged;
    };
    const std::vector<Case> cases = {
        {"no prediction, no crop",
         std::nullopt,
         "",
         std::nullopt,
         {{Level::Debug, "auto-level: skipping image - has an existing crop: None"}}},
        {"no prediction, existing crop kept",
         std::nullopt,
         "crs:HasCrop=\"True\" crs:CropLeft=\"0.1\" crs:CropTop=\"0\" crs:CropRight=\"0.9\" "
         "crs:CropBottom=\"1\" crs:CropAngle=\"1.5\"",
         1.5F,
         {{Level::Debug,
           "auto-level: skipping image - has an existing crop: Crop { left: 0.1, "
           "top: 0, right: 0.9, bottom: 1, angle: 1.5 }"}}},
        {"below the threshold",
         AutoLevelPrediction{.degree = 2.5F, .confidence = 0.25F, .apply = false},
         "",
         std::nullopt,
         {{Level::Debug, "edit has no existing crop, and has auto-level"},
          {Level::Info, "auto-level: confidence 0.25 is below the threshold:"},
          {Level::Info, "auto-level: degree '2.5'"}}},
        {"applied",
         AutoLevelPrediction{.degree = 2.5F, .confidence = 0.9F, .apply = true},
         "",
         -2.5F,
         {{Level::Debug, "edit has no existing crop, and has auto-level"},
          {Level::Info, "auto-level: applying rotation (via crop) of 2.5 to image"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        XmpPacket packet = parse(k.existing);
        // Must exist before the call below, or its messages would be missed. A new capture for
        // each row keeps the rows' records apart.
        base::log::ScopedCapture capture;
        ASSERT_TRUE(
            apply_inference_settings(
                packet,
                {.output = kPrediction, .auto_level = k.level, .width = 6000, .height = 4000})
                .ok());
        // Records from other log targets are dropped first, so that the comparison can be exact
        // without depending on what other code logs.
        std::vector<std::pair<Level, std::string>> logged;
        for (const auto& r : capture->records())
            if (r.target == kInferenceTarget) logged.emplace_back(r.level, r.message);
        EXPECT_EQ(logged, k.logged);
        const XmpPacket read = reparsed(packet);
        auto crop = read_crop_if_any(read);
        ASSERT_EQ(crop.has_value(), k.crop_angle.has_value());
        // The assertion before this has already matched presence on both sides, so both optionals
        // hold a value here.
        if (crop) EXPECT_FLOAT_EQ(crop->angle, *k.crop_angle);
        // The edges are computed afresh from the negated angle and the same photo size, so this
        // ties the written crop to compute_straightening_crop and not to fixed numbers.
        if (k.level && k.level->apply) {
            // Written with the toolkit's six decimals.
            const auto expected = compute_straightening_crop(6000, 4000, -2.5F);
            EXPECT_NEAR(crop->left, expected.left, 1e-6);
            EXPECT_NEAR(crop->top, expected.top, 1e-6);
            EXPECT_NEAR(crop->right, expected.right, 1e-6);
            EXPECT_NEAR(crop->bottom, expected.bottom, 1e-6);
            EXPECT_EQ(read.get_bool(ns::crs, "AlreadyApplied"), false);
        }
    }
}

TEST(ApplyInferenceSettings, AnUnusablePacketFailsAtTheFirstSetting) {
    // Adopting a null pointer gives a packet with no metadata object behind it. Applying settings
    // must report that as an error result and not crash.
    XmpPacket unusable = XmpPacket::adopt(nullptr);
    auto r = apply_inference_settings(unusable, {.output = kPrediction});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "XMP packet has no metadata object");
}

// --- snapshots -------------------------------------------------------------------------------

TEST(WriteInferenceSnapshot, NewSnapshotComesFirstAndOlderOnesFollowInOrder) {
    // Three older snapshots are the least that shows their order being kept and not reversed. The
    // destination also has its own temperature, exposure and rating, which must survive the write.
    XmpPacket destination =
        parse("crs:Temperature=\"4200\" crs:Exposure2012=\"-0.50\" xmp:Rating=\"3\"",
              "<crss:SavedSettings><rdf:Bag>" +
                  snapshot("Old A",
                           "<crs:Exposure2012>+0.10</crs:Exposure2012><crs:Clarity2012>+33"
                           "</crs:Clarity2012>") +
                  snapshot("Old B", "<crs:Exposure2012>+0.20</crs:Exposure2012>") +
                  snapshot("Old C", "<crs:Exposure2012>+0.30</crs:Exposure2012>") +
                  "</rdf:Bag></crss:SavedSettings>");
    const XmpPacket templ = style_template();
    // The suffix text includes a space before its closing bracket, and the names compared below
    // must contain it too.
    const std::string name = xmp::append_via_suffix("Wedding");
    ASSERT_TRUE(write_inference_snapshot(destination, &templ, {.output = kPrediction}, name).ok());

    const XmpPacket read = reparsed(destination);
    EXPECT_EQ(snapshot_field(read, 1, "crss:Name"), "Wedding (via TavoCore )");
    EXPECT_EQ(snapshot_field(read, 1, "crss:Type"), "Snapshot");
    EXPECT_EQ(snapshot_field(read, 1, "crss:Parameters/crs:Temperature"), "5600");
    // The destination has no process version, so this value can only have reached the snapshot
    // from the template.
    EXPECT_EQ(snapshot_field(read, 1, "crss:Parameters/crs:ProcessVersion"), "11.0");
    // snapshot_field returns text, so the exposure is converted to a number before the tolerant
    // comparison.
    EXPECT_NEAR(std::stod(*snapshot_field(read, 1, "crss:Parameters/crs:Exposure2012")), 0.35,
                1e-6);
    // Nothing of the old first snapshot lingers in the new one.
    EXPECT_EQ(snapshot_field(read, 1, "crss:Parameters/crs:Clarity2012"), std::nullopt);
    EXPECT_EQ(snapshot_field(read, 2, "crss:Name"), "Old A");
    // Old parameters are compared as text: "+33" must keep its plus sign, which shows that the
    // entry was carried over and not rewritten as a number.
    EXPECT_EQ(snapshot_field(read, 2, "crss:Parameters/crs:Clarity2012"), "+33");
    EXPECT_EQ(snapshot_field(read, 3, "crss:Name"), "Old B");
    EXPECT_EQ(snapshot_field(read, 4, "crss:Name"), "Old C");
    EXPECT_EQ(snapshot_field(read, 4, "crss:Parameters/crs:Exposure2012"), "+0.30");
    // One new entry and three old ones make four, so a fifth would be a duplicate or a leftover.
    EXPECT_EQ(snapshot_field(read, 5, "crss:Name"), std::nullopt);
    // A snapshot-only write keeps the file's current settings.
    EXPECT_EQ(read.get_text(ns::crs, "Temperature"), "4200");
    EXPECT_EQ(read.get_text(ns::crs, "Exposure2012"), "-0.50");
    EXPECT_EQ(read.get_text(ns::xmp, "Rating"), "3");
}

TEST(WriteInferenceSnapshot, TheSameNameTwiceLeavesOneEntryFirst) {
    XmpPacket destination =
        parse("", "<crss:SavedSettings><rdf:Bag>" +
                      snapshot("Kept", "<crs:Exposure2012>+0.10</crs:Exposure2012>") +
                      "</rdf:Bag></crss:SavedSettings>");
    const XmpPacket templ = style_template();
    // A name that already ends in the suffix comes back unchanged, so naming a snapshot after an
    // earlier one does not pile up suffixes.
    const std::string name = xmp::append_via_suffix("Wedding (via TavoCore )");
    EXPECT_EQ(name, "Wedding (via TavoCore )");
    for (int round = 0; round < 2; ++round) {
        base::log::ScopedCapture capture;
        EditInferenceOutput output = kPrediction;
        // The rounds write 5600 and then 5601, so the temperature read back tells which round's
        // entry survived.
        output.color_temp += round;
        ASSERT_TRUE(write_inference_snapshot(destination, &templ, {.output = output}, name).ok());
        // Only the second round finds a namesake. The first round put its entry at the front,
        // ahead of "Kept", so the duplicate is reported at index 1, counting from 1.
        if (round == 1)
            EXPECT_TRUE(capture->contains(
                Level::Trace,
                "Excluding existing snapshot at index 1 with duplicate name 'Wedding (via "
                "TavoCore )'"));
    }
    const XmpPacket read = reparsed(destination);
    EXPECT_EQ(snapshot_field(read, 1, "crss:Name"), "Wedding (via TavoCore )");
    EXPECT_EQ(snapshot_field(read, 1, "crss:Parameters/crs:Temperature"), "5601");
    EXPECT_EQ(snapshot_field(read, 2, "crss:Name"), "Kept");
    // Two entries remain: the second round's and "Kept". A third would mean that the first round's
    // entry was not dropped.
    EXPECT_EQ(snapshot_field(read, 3, "crss:Name"), std::nullopt);
}

TEST(WriteInferenceSnapshot, AutoLevelCropGoesIntoTheSnapshotUnlessTheFileHasItsOwn) {
    const XmpPacket templ = style_template();
    const PhotoInferenceResult levelled{
        .output = kPrediction,
        .auto_level = AutoLevelPrediction{.degree = 2.5F, .confidence = 0.9F, .apply = true},
        .width = 6000,
        .height = 4000};
    {
        // With no crop in the file, the predicted one is used, with its sign flipped to -2.5.
        XmpPacket fresh;
        ASSERT_TRUE(write_inference_snapshot(fresh, &templ, levelled, "Wedding").ok());
        EXPECT_EQ(snapshot_field(fresh, 1, "crss:Parameters/crs:HasCrop"), "True");
        EXPECT_FLOAT_EQ(std::stof(*snapshot_field(fresh, 1, "crss:Parameters/crs:CropAngle")),
                        -2.5F);
        // The crop belongs to the snapshot's parameters alone; the file's current settings must
        // not become cropped by a snapshot write.
        EXPECT_FALSE(fresh.exists(ns::crs, "HasCrop"));
    }
    {
        // A file that holds snapshots and a crop: its crop wins in the new snapshot.
        XmpPacket cropped = parse(
            "crs:HasCrop=\"True\" crs:CropLeft=\"0.2\" crs:CropTop=\"0.1\" crs:CropRight=\"0.8\" "
            "crs:CropBottom=\"0.9\" crs:CropAngle=\"4\"",
            "<crss:SavedSettings><rdf:Bag>" +
                snapshot("Old", "<crs:Exposure2012>+0.10</crs:Exposure2012>") +
                "</rdf:Bag></crss:SavedSettings>");
        // The file's crop at 4 degrees and the predicted one at -2.5 compete here. Checking the
        // left edge as well as the angle shows that the crop is taken from the file whole, not
        // mixed from both.
        ASSERT_TRUE(write_inference_snapshot(cropped, &templ, levelled, "Wedding").ok());
        EXPECT_FLOAT_EQ(std::stof(*snapshot_field(cropped, 1, "crss:Parameters/crs:CropAngle")),
                        4.0F);
        EXPECT_FLOAT_EQ(std::stof(*snapshot_field(cropped, 1, "crss:Parameters/crs:CropLeft")),
                        0.2F);
    }
}

TEST(WriteInferenceSnapshot, MissingTemplateIsTheToolkitUnavailableError) {
    XmpPacket destination;
    const XmpPacket unusable = XmpPacket::adopt(nullptr);
    // A null pointer and a packet without a metadata object must end in the same error. The cast
    // gives both list elements one type, without which the loop's list type could not be deduced.
    for (const XmpPacket* templ : {static_cast<const XmpPacket*>(nullptr), &unusable}) {
        auto r = write_inference_snapshot(destination, templ, {.output = kPrediction}, "Wedding");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "XMP packet has no metadata object");
    }
    // Checked after both failures: a refused write must not leave even an empty snapshot list
    // behind.
    EXPECT_FALSE(destination.exists(ns::crss, "SavedSettings"));
}

TEST(WriteInferenceSnapshot, CameraRawAndSnapshotTogether) {
    XmpPacket destination = style_template();
    const XmpPacket templ = style_template();
    const PhotoInferenceResult result{.output = kPrediction};
    // Both writes go to the same packet, settings first, and each must leave the other's part
    // alone: the temperature is then found at the top level and inside the snapshot.
    ASSERT_TRUE(apply_inference_settings(destination, result).ok());
    ASSERT_TRUE(write_inference_snapshot(destination, &templ, result, "Wedding").ok());
    const XmpPacket read = reparsed(destination);
    EXPECT_EQ(read.get_text(ns::crs, "Temperature"), "5600");
    EXPECT_EQ(snapshot_field(read, 1, "crss:Parameters/crs:Temperature"), "5600");
}

// --- the small operations ---------------------------------------------------------------------

TEST(StripCropAndOrientation, LeavesNoCropOrientationOrLensProfile) {
    XmpPacket packet = parse(
        "crs:LensProfileEnable=\"1\" tiff:Orientation=\"6\" crs:HasCrop=\"True\" "
        "crs:CropLeft=\"0.1\" crs:CropTop=\"0\" crs:CropRight=\"0.9\" crs:CropBottom=\"1\" "
        "crs:CropAngle=\"2\" crs:AlreadyApplied=\"False\"");
    // Disabling the lens profile sets the property to "0" and keeps it in the packet, unlike the
    // crop edges below, which must be gone altogether.
    ASSERT_TRUE(set_crs_lens_profile_disabled(packet).ok());
    ASSERT_TRUE(strip_crop_and_orientation(packet).ok());
    const XmpPacket read = reparsed(packet);
    EXPECT_EQ(read.get_text(ns::crs, "LensProfileEnable"), "0");
    // The two flags stay and read as an explicit false, while the edges, the angle and the
    // orientation are removed.
    EXPECT_EQ(read.get_bool(ns::crs, "HasCrop"), false);
    EXPECT_EQ(read.get_bool(ns::crs, "AlreadyApplied"), false);
    for (const char* p : {"CropLeft", "CropTop", "CropRight", "CropBottom", "CropAngle"})
        EXPECT_FALSE(read.exists(ns::crs, p)) << p;
    EXPECT_FALSE(read.exists(ns::tiff, "Orientation"));
    EXPECT_EQ(read_crop_if_any(read), std::nullopt);

    // A packet with no crop at all still ends with both flags false.
    XmpPacket plain;
    ASSERT_TRUE(strip_crop_and_orientation(plain).ok());
    EXPECT_EQ(plain.get_bool(ns::crs, "HasCrop"), false);
    EXPECT_EQ(plain.get_bool(ns::crs, "AlreadyApplied"), false);
}

TEST(ReadCropIfAny, EveryReadErrorIsNoCrop) {
    // In order: no crop properties, a crop switched off, a complete crop marked as already
    // applied, and a crop with only two of its edges. All of them must read as no crop, without an
    // error reaching the caller.
    for (const std::string& attributes :
         {std::string(""), std::string("crs:HasCrop=\"False\""),
          std::string("crs:HasCrop=\"True\" crs:AlreadyApplied=\"True\" crs:CropLeft=\"0\" "
                      "crs:CropTop=\"0\" crs:CropRight=\"1\" crs:CropBottom=\"1\" "
                      "crs:CropAngle=\"0\""),
          std::string("crs:HasCrop=\"True\" crs:CropLeft=\"0\" crs:CropTop=\"0\"")}) {
        EXPECT_EQ(read_crop_if_any(parse(attributes)), std::nullopt) << attributes;
    }
}

TEST(OwnIdentifiers, ReadBackAndStyleYearNeedsAnInteger) {
    XmpPacket packet;
    ASSERT_TRUE(set_style_id(packet, "6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10").ok());
    ASSERT_TRUE(set_image_id(packet, "00000000-0000-0000-0000-000000000000").ok());
    // The identifiers are read through the general summary reader after a round trip, so the
    // setters must write them where that reader looks.
    const auto summary = xmp::read_xmp_summary(reparsed(packet));
    EXPECT_EQ(summary.style_id, "6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10");
    EXPECT_EQ(summary.image_id, "00000000-0000-0000-0000-000000000000");
    // A missing year and one that is not a number both give nullopt, so callers cannot tell the
    // two apart.
    EXPECT_EQ(read_style_year(packet), std::nullopt);
    EXPECT_EQ(read_style_year(parse("tavo_core:StyleYear=\"twenty\"")), std::nullopt);
    EXPECT_EQ(read_style_year(parse("tavo_core:StyleYear=\"2019\"")), 2019);
}

// --- the reported form ---------------------------------------------------------------------

TEST(InferenceOutputJson, SortedKeysAndNullForNonFiniteExposure) {
    // The exposure's long digits are 0.35F widened to double and printed in full; rounding it
    // before output would change this string.
    EXPECT_EQ(inference_output_json(kPrediction).dump(),
              "{\"blacks\":-10,\"color_temp\":5600,\"contrast\":-40,\"exposure\":"
              "0.3499999940395355,\"highlights\":-20,\"shadows\":40,\"tint\":12,\"whites\":15}");
    // JSON has no form for NaN or infinity. Checking the value and not the dumped text matters,
    // because nlohmann's dump prints a stored NaN as null although is_null is false for it.
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        EditInferenceOutput output = kPrediction;
        output.exposure = bad;
        EXPECT_TRUE(inference_output_json(output)["exposure"].is_null());
    }
    const auto event = to_event_output(kPrediction);
    EXPECT_EQ(event.color_temp, 5600);
    EXPECT_EQ(event.exposure, 0.35F);
    EXPECT_EQ(event.blacks, -10);
    EXPECT_EQ(event.whites, 15);
}

// --- what other programs read ------------------------------------------------------------------

TEST(InferenceXmpOnDisk, ExiftoolReadsCameraRawSettingsIdsAndSnapshot) {
    base::testing::TempDir dir;
    XmpPacket packet = style_template();
    const PhotoInferenceResult result{
        .output = kPrediction,
        .auto_level = AutoLevelPrediction{.degree = 2.5F, .confidence = 0.9F, .apply = true},
        .width = 6000,
        .height = 4000};
    ASSERT_TRUE(set_style_id(packet, "6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10").ok());
    ASSERT_TRUE(set_image_id(packet, "1b4e28ba-2fa1-41d2-883f-0016d3cca427").ok());
    ASSERT_TRUE(apply_inference_settings(packet, result).ok());
    const XmpPacket templ = style_template();
    // Runs after the settings were applied, so the packet already holds a crop at -2.5, the same
    // angle the snapshot is expected to show.
    ASSERT_TRUE(
        write_inference_snapshot(packet, &templ, result, xmp::append_via_suffix("Wedding")).ok());
    auto text = packet.to_string();
    ASSERT_TRUE(text.ok());
    // The file must be bare: no packet wrapper, no XML declaration and no carriage returns, with
    // the xmpmeta element as its very first characters.
    EXPECT_EQ(text->find("<?xpacket"), std::string::npos);
    EXPECT_EQ(text->find("<?xml"), std::string::npos);
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_TRUE(text->starts_with("<x:xmpmeta"));
    const auto path = dir.path() / "IMG_0001.xmp";
    xmp::testing::write_file(path, *text);

    const auto flat = xmp::testing::exiftool_read(path);
    // Stops the test with exiftool's whole output if a key is missing, which says more than a
    // failed comparison later.
    for (const char* key : {"XMP-crs:ColorTemperature", "XMP-crs:Exposure2012", "XMP-crs:CropAngle",
                            "XMP-tavo_core:StyleId", "XMP-tavo_core:ImageId"})
        ASSERT_TRUE(flat.contains(key)) << key << " in " << flat.dump(1);
    // In this flat form exiftool reports crs:Temperature as ColorTemperature; inside the snapshot
    // structure further down, the key is Temperature.
    EXPECT_EQ(flat["XMP-crs:ColorTemperature"], 5600);
    EXPECT_EQ(flat["XMP-crs:Tint"], 12);
    EXPECT_NEAR(flat["XMP-crs:Exposure2012"].get<double>(), 0.35, 1e-6);
    EXPECT_EQ(flat["XMP-crs:Contrast2012"], -40);
    EXPECT_EQ(flat["XMP-crs:Highlights2012"], -20);
    EXPECT_EQ(flat["XMP-crs:Shadows2012"], 40);
    EXPECT_EQ(flat["XMP-crs:Whites2012"], 15);
    EXPECT_EQ(flat["XMP-crs:Blacks2012"], -10);
    EXPECT_EQ(flat["XMP-crs:HasCrop"], true);
    EXPECT_NEAR(flat["XMP-crs:CropAngle"].get<double>(), -2.5, 1e-6);
    EXPECT_EQ(flat["XMP-tavo_core:StyleId"], "6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10");
    EXPECT_EQ(flat["XMP-tavo_core:ImageId"], "1b4e28ba-2fa1-41d2-883f-0016d3cca427");

    // Reads the same file again in a form that keeps structures nested, so the snapshot can be
    // checked as one object with its own parameters.
    const auto nested = xmp::testing::exiftool_read(path, xmp::testing::ExiftoolForm::Structures);
    const auto& saved = nested["XMP-crss:SavedSettings"];
    ASSERT_TRUE(saved.is_array()) << nested.dump();
    ASSERT_EQ(saved.size(), 1u);
    // value returns its second argument when the key is absent, so a missing field shows up as a
    // failed comparison and not as an exception. The defaults here differ from each expected
    // value.
    EXPECT_EQ(saved[0].value("Name", ""), "Wedding (via TavoCore )") << saved.dump(1);
    EXPECT_EQ(saved[0].value("Type", ""), "Snapshot");
    ASSERT_TRUE(saved[0].contains("Parameters")) << saved.dump(1);
    EXPECT_EQ(saved[0]["Parameters"].value("Temperature", 0), 5600) << saved.dump(1);
    // Exact comparison works for the angle because -2.5 has an exact binary form, unlike the
    // exposure.
    EXPECT_EQ(saved[0]["Parameters"].value("CropAngle", 0.0), -2.5);
}

}  // namespace
}  // namespace tavo::engine::edit_inference
