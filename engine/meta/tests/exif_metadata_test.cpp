/*
 * Checks how a parsed EXIF block is laid over an AssetMetadata record and which numeric codes the
 * enum converters accept. Blocks are assembled tag by tag with TiffBuilder, parsed by parse() and
 * passed to apply_exif_metadata, which changes the record in place. One test fills an empty record
 * from a full block; the next starts from a record that already has values, to show that a missing
 * or unusable tag leaves the earlier value standing. The last calls the converters directly.
 */
#include "engine/meta/exif_metadata.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "exif/tests/exif_builder.hpp"

namespace tavo::engine::meta {
namespace {

using exif::testing::Order;
using exif::testing::TiffBuilder;
using Ifd = TiffBuilder::Ifd;

// Uses EXPECT because GoogleTest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. The error text is evaluated only when the check fails.
exif::ExifData parse(const TiffBuilder& b) {
    auto r = exif::parse_tiff(b.build());
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return std::move(r).value();
}

// The values differ from what the cases write, so a kept value and a replaced one cannot be
// confused. Capture time, focal length and exposure program are left empty on purpose: cases check
// that a rejected tag does not fill them.
AssetMetadata earlier() {
    AssetMetadata m;
    m.model = "old model";
    m.rotation = data::Rotation::CW270;
    m.location = std::pair(1.0f, 2.0f);
    m.aperture = 11.0f;
    m.metering_mode = data::MeteringMode::Spot;
    m.flash = data::Flash::NoFlash;
    m.iso = 50.0f;
    return m;
}

// Runs in both byte orders, since multi-byte values and offsets are laid out differently in each
// and must give the same record.
TEST(ApplyExifMetadata, FullBlockFillsEveryField) {
    for (Order order : {Order::Little, Order::Big}) {
        TiffBuilder b(order);
        b.ascii(Ifd::Ifd0, 272, "EOS R5")
            .short_(Ifd::Ifd0, 274, {6})
            .ascii(Ifd::Ifd0, 305, "Firmware 1.8.1")
            .ascii(Ifd::Exif, 36867, "2023:05:01 12:34:56")
            .ascii(Ifd::Exif, 37521, "123")
            .ascii(Ifd::Exif, 42033, "012345678901")
            .ascii(Ifd::Exif, 42036, "RF24-70mm F2.8 L IS USM")
            .short_(Ifd::Exif, 34855, {3200})
            .rational(Ifd::Exif, 33437, {{28, 10}})
            .rational(Ifd::Exif, 33434, {{1, 250}})
            .rational(Ifd::Exif, 37386, {{50, 1}})
            .short_(Ifd::Exif, 41986, {2})
            .short_(Ifd::Exif, 37383, {255})
            .short_(Ifd::Exif, 37385, {95})
            .short_(Ifd::Exif, 34850, {3})
            .short_(Ifd::Exif, 41987, {1})
            .short_(Ifd::Exif, 41992, {2})
            .short_(Ifd::Exif, 41994, {1})
            .rational(Ifd::Gps, 2, {{40, 1}, {26, 1}, {46, 1}})
            .ascii(Ifd::Gps, 1, "S")
            .rational(Ifd::Gps, 4, {{79, 1}, {58, 1}, {56, 1}})
            .ascii(Ifd::Gps, 3, "W");
        AssetMetadata m;
        apply_exif_metadata(m, parse(b));
        // The fraction comes from a tag of its own: "123" in 37521 is joined to the seconds of
        // 36867 as .123.
        EXPECT_EQ(base::format_db(*m.capture_time), "2023-05-01 12:34:56.123");
        EXPECT_EQ(m.rotation, data::Rotation::CW90);
        EXPECT_EQ(m.model, "EOS R5");
        EXPECT_EQ(m.camera_serial, "012345678901");
        EXPECT_EQ(m.lens, "RF24-70mm F2.8 L IS USM");
        EXPECT_EQ(m.iso, 3200.0f);
        EXPECT_FLOAT_EQ(*m.aperture, 2.8f);
        EXPECT_FLOAT_EQ(*m.shutter_speed, 0.004f);
        EXPECT_EQ(m.focal_length, 50.0f);
        ASSERT_TRUE(m.location.has_value());
        // Degrees, minutes and seconds are summed as 40 + 26/60 + 46/3600, about 40.446, and the
        // "S" reference makes the result negative; "W" does the same for the longitude.
        EXPECT_FLOAT_EQ(m.location->first, -(40.0f + 26.0f / 60 + 46.0f / 3600));
        EXPECT_FLOAT_EQ(m.location->second, -(79.0f + 58.0f / 60 + 56.0f / 3600));
        EXPECT_EQ(m.firmware, "Firmware 1.8.1");
        EXPECT_EQ(m.exposure_mode, data::ExposureMode::AutoBracket);
        EXPECT_EQ(m.metering_mode, data::MeteringMode::Other);
        EXPECT_EQ(m.flash, data::Flash::AutoFiredRedEyeReductionReturnDetected);
        EXPECT_EQ(m.exposure_program, data::ExposureProgram::AperturePriorityAE);
        EXPECT_EQ(m.white_balance, data::WhiteBalance::Manual);
        EXPECT_EQ(m.contrast, data::Contrast::High);
        EXPECT_EQ(m.sharpness, data::Sharpness::Soft);
        // The block has no tag for these two, so they must stay empty rather than take a default.
        EXPECT_FALSE(m.color_space.has_value());
        EXPECT_FALSE(m.focus_mode.has_value());
    }
}

// Each case starts from the record of earlier() and checks what the block changes.
TEST(ApplyExifMetadata, LenientCases) {
    // `add` puts the tags under test into the block; `check` sees the record after they were
    // applied over earlier().
    struct Case {
        std::string name;
        std::function<void(TiffBuilder&)> add;
        std::function<void(const AssetMetadata&)> check;
    };
    // ApertureValue and ShutterSpeedValue are logarithmic (APEX) units: an aperture value of 3 is
    // 2^(3/2), about f/2.83, and a shutter value of 7 is 2^-7 = 0.0078125 s.
    const std::vector<Case> cases = {
        {"orientation 9 keeps the rotation", [](auto& b) { b.short_(Ifd::Ifd0, 274, {9}); },
         [](const auto& m) { EXPECT_EQ(m.rotation, data::Rotation::CW270); }},
        {"orientation 0 keeps the rotation", [](auto& b) { b.short_(Ifd::Ifd0, 274, {0}); },
         [](const auto& m) { EXPECT_EQ(m.rotation, data::Rotation::CW270); }},
        {"ISO as a Long is ignored", [](auto& b) { b.long_(Ifd::Exif, 34855, {400}); },
         [](const auto& m) { EXPECT_EQ(m.iso, 50.0f); }},
        {"ApertureValue when FNumber is missing",
         [](auto& b) { b.rational(Ifd::Exif, 37378, {{3, 1}}); },
         [](const auto& m) { EXPECT_FLOAT_EQ(*m.aperture, std::pow(2.0f, 1.5f)); }},
        {"FNumber wins over ApertureValue",
         [](auto& b) {
             // The two tags disagree, 4.0 against about 2.83, so the result shows which one was
             // used.
             b.rational(Ifd::Exif, 33437, {{4, 1}}).rational(Ifd::Exif, 37378, {{3, 1}});
         },
         [](const auto& m) { EXPECT_EQ(m.aperture, 4.0f); }},
        {"ShutterSpeedValue when ExposureTime is missing",
         [](auto& b) { b.srational(Ifd::Exif, 37377, {{7, 1}}); },
         [](const auto& m) { EXPECT_EQ(m.shutter_speed, 0.0078125f); }},
        {"zero denominators are missing values",
         [](auto& b) {
             // Covers both 28/0 and 0/0: the aperture keeps its earlier 11, and the focal length,
             // which had no earlier value, stays empty.
             b.rational(Ifd::Exif, 33437, {{28, 0}}).rational(Ifd::Exif, 37386, {{0, 0}});
         },
         [](const auto& m) {
             EXPECT_EQ(m.aperture, 11.0f);
             EXPECT_FALSE(m.focal_length.has_value());
         }},
        {"latitude without longitude keeps the location",
         [](auto& b) { b.rational(Ifd::Gps, 2, {{10, 1}, {0, 1}, {0, 1}}); },
         [](const auto& m) { EXPECT_EQ(m.location, std::pair(1.0f, 2.0f)); }},
        {"degrees alone give a position, north and east positive",
         [](auto& b) {
             // Missing parts count as zero, so 20 degrees 30 minutes is 20 + 30/60 = 20.5. No
             // reference tags are written, which leaves both signs positive.
             b.rational(Ifd::Gps, 2, {{10, 1}}).rational(Ifd::Gps, 4, {{20, 1}, {30, 1}});
         },
         [](const auto& m) { EXPECT_EQ(m.location, std::pair(10.0f, 20.5f)); }},
        {"metering mode 7 and flash 2 are dropped",
         [](auto& b) { b.short_(Ifd::Exif, 37383, {7}).short_(Ifd::Exif, 37385, {2}); },
         [](const auto& m) {
             EXPECT_EQ(m.metering_mode, data::MeteringMode::Spot);
             EXPECT_EQ(m.flash, data::Flash::NoFlash);
         }},
        {"an empty model replaces the earlier one", [](auto& b) { b.ascii(Ifd::Ifd0, 272, ""); },
         [](const auto& m) { EXPECT_EQ(m.model, ""); }},
        {"a model in the Exif group is not the model",
         [](auto& b) { b.ascii(Ifd::Exif, 272, "X"); },
         [](const auto& m) { EXPECT_EQ(m.model, "old model"); }},
        {"a capture time with trailing blanks is no capture time",
         [](auto& b) { b.ascii(Ifd::Exif, 36867, "2023:05:01 12:34:56  "); },
         [](const auto& m) { EXPECT_FALSE(m.capture_time.has_value()); }},
        {"exposure program 10 is dropped", [](auto& b) { b.short_(Ifd::Exif, 34850, {10}); },
         [](const auto& m) { EXPECT_FALSE(m.exposure_program.has_value()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(Order::Big);
        // An unrelated tag, so that the main directory has an entry even when a case adds only
        // Exif or GPS tags.
        b.ascii(Ifd::Ifd0, 315, "someone");
        c.add(b);
        // A fresh record for each case, so nothing carries over from the one before.
        AssetMetadata m = earlier();
        apply_exif_metadata(m, parse(b));
        c.check(m);
    }
}

// The accepted codes have gaps, so a range check would not do: drive mode takes 10 but refuses 7
// and 8, and metering mode takes 255 but refuses 7. The messages are compared whole because they
// name both the field and the refused value.
TEST(MetadataCodes, AcceptExactlyTheListedCodes) {
    EXPECT_EQ(*focus_mode_from_code(6), data::FocusMode::ManualFocus);
    EXPECT_EQ(*focus_mode_from_code(519), data::FocusMode::MovieServoAF);
    EXPECT_EQ(focus_mode_from_code(7).error().message(), "Unknown FocusMode value 7");
    EXPECT_EQ(*metering_mode_from_code(255), data::MeteringMode::Other);
    EXPECT_EQ(metering_mode_from_code(7).error().message(), "Unknown MeteringMode value 7");
    EXPECT_EQ(*drive_mode_from_code(10), data::DriveMode::ContinuousSilent);
    EXPECT_EQ(drive_mode_from_code(7).error().message(), "Unknown DriveMode value 7");
    EXPECT_EQ(drive_mode_from_code(8).error().message(), "Unknown DriveMode value 8");
    EXPECT_EQ(exposure_mode_from_code(3).error().message(), "Unknown ExposureMode value 3");
    EXPECT_EQ(rotation_from_code(9).error().message(), "Unknown Rotation value 9");

    // Counts the accepted codes from 0 to 255. The count alone would miss one code being swapped
    // for another, so a known member (95) and a known gap (2) are checked as well.
    int flashes = 0;
    for (std::uint16_t c = 0; c < 256; ++c) flashes += flash_from_code(c).has_value();
    EXPECT_EQ(flashes, 27);
    EXPECT_TRUE(flash_from_code(95).has_value());
    EXPECT_FALSE(flash_from_code(2).has_value());
    // The upper edge: 9 is accepted here, while LenientCases shows 10 being dropped.
    EXPECT_TRUE(exposure_program_from_code(9).has_value());
    EXPECT_FALSE(white_balance_from_code(2).has_value());
    EXPECT_FALSE(contrast_from_code(3).has_value());
    EXPECT_FALSE(sharpness_from_code(3).has_value());
}

}  // namespace
}  // namespace tavo::engine::meta
