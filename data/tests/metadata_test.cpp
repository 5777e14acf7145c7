/*
 * Checks the two JSON forms of a Metadata record and the mapping from integer codes to enum
 * labels. Metadata::serialize writes a fixed list of keys in a fixed order, with typed numbers and
 * null for unset fields. The function metadata_resource instead builds a Resource that drops unset
 * fields, renames some of them and turns many numbers into text. Both tests of a filled record
 * start from full_metadata, so their expected texts can be compared field by field.
 */
#include "data/metadata.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/jsonapi_resource.hpp"
#include "test_support.hpp"

namespace tavo::data {
namespace {

using testing::at;
using testing::uuid;

// JSON has no notation for NaN, so this value drives the paths where a field is set but cannot be
// written as a number.
constexpr float kMetaNan = std::numeric_limits<float>::quiet_NaN();

TEST(MetadataSerializeTest, EmptyRecordWritesAllKeysAsNull) {
    Metadata m;
    m.asset_id = uuid(testing::kIdA);
    // The asset id is set but does not appear in this text; it shows up only as the id of the
    // resource built below.
    EXPECT_EQ(m.serialize(),
              R"({"width":null,"height":null,"rotation":null,"capture_time":null,)"
              R"("created_at":null,"modified_at":null,"model":null,"camera_serial":null,)"
              R"("lens":null,"iso":null,"aperture":null,"shutter_speed":null,)"
              R"("focal_length":null,"location":null,"firmware":null,"exposure_mode":null,)"
              R"("focus_mode":null,"drive_mode":null,"metering_mode":null,"rating":null,)"
              R"("color":null,"tag_reject":null,"crop":null,"exposure_program":null,)"
              R"("flash":null,"color_space":null,"contrast":null,"sharpness":null,)"
              R"("white_balance":null})");
    // Parsing folds repeated keys into one, so a size of 29 also proves that the keys written
    // above are distinct.
    EXPECT_EQ(nlohmann::json::parse(m.serialize()).size(), 29u);

    const Resource r = metadata_resource(m);
    EXPECT_EQ(testing::text(r),
              R"({"attributes":{},"id":"67e5504410b1426f9247bb680e5fe0c8","type":"metadata"})");
}

Metadata full_metadata() {
    Metadata m;
    m.asset_id = uuid(testing::kIdA);
    m.width = 6000;
    m.height = 4000;
    // The two forms show this value differently: serialize gives the label "CW90", the resource
    // gives the text "6".
    m.rotation = Rotation::CW90;
    // The capture time has no zone in either form, while the created and modified times are marked
    // as UTC. Its fraction survives in serialize as .120 but is cut to whole seconds in the
    // resource.
    m.capture_time = at("2024-06-01T14:03:22.120");
    m.created_at = at("2024-06-01T14:03:22");
    m.modified_at = at("2024-06-02T08:00:00.000123");
    m.model = "Canon EOS R";
    m.camera_serial = "0123";
    m.lens = "RF 50mm F1.2";
    // 0.1 has no exact float value, which exposes how each form converts it. The serialize text
    // has the short 0.1, while the resource holds the float widened to double and prints
    // 0.10000000149011612.
    m.iso = 0.1f;
    m.aperture = 2.8f;
    m.shutter_speed = 0.004f;
    m.focal_length = 50.0f;
    // The first half of the pair is the latitude. One NaN makes serialize write the whole location
    // as null, but the resource keeps the object with a null latitude and the longitude
    // "-122.4194".
    m.location = std::pair{kMetaNan, -122.4194f};
    m.firmware = "1.8.0";
    m.exposure_mode = ExposureMode::AutoBracket;
    m.focus_mode = FocusMode::MovieServoAF;
    m.drive_mode = DriveMode::ContinuousSilent;
    m.metering_mode = MeteringMode::Other;
    m.rating = 4;
    m.color = "Red";
    // One flag feeds two resource attributes: false gives tagged false and hide true, and true
    // gives the reverse. When it is unset, neither attribute is written.
    m.tag_reject = false;
    // The values are left, top, right, bottom and angle, in that order; the expected texts show
    // 0.9 as right and 0.8 as bottom.
    m.crop = Crop{0.1f, 0.2f, 0.9f, 0.8f, 2.0f};
    m.exposure_program = ExposureProgram::Bulb;
    m.flash = Flash::OffDidNotFire;
    m.color_space = ColorSpace::AdobeRGB;
    m.contrast = Contrast::High;
    m.sharpness = Sharpness::Soft;
    m.white_balance = WhiteBalance::Manual;
    return m;
}

TEST(MetadataSerializeTest, WritesTypedValuesInFieldOrder) {
    // The comparison is on the exact text, so moving a field or changing its number format fails
    // the test even if the JSON means the same.
    EXPECT_EQ(full_metadata().serialize(),
              R"({"width":6000,"height":4000,"rotation":"CW90",)"
              R"("capture_time":"2024-06-01T14:03:22.120","created_at":"2024-06-01T14:03:22Z",)"
              R"("modified_at":"2024-06-02T08:00:00.000123Z","model":"Canon EOS R",)"
              R"("camera_serial":"0123","lens":"RF 50mm F1.2","iso":0.1,"aperture":2.8,)"
              // A location with a value that is not finite is written as absent.
              R"("shutter_speed":0.004,"focal_length":50.0,"location":null,)"
              R"("firmware":"1.8.0","exposure_mode":"AutoBracket","focus_mode":"MovieServoAF",)"
              R"("drive_mode":"ContinuousSilent","metering_mode":"Other","rating":4,)"
              R"("color":"Red","tag_reject":false,"crop":{"left":0.1,"top":0.2,"right":0.9,)"
              R"("bottom":0.8,"angle":2.0},"exposure_program":"Bulb","flash":"OffDidNotFire",)"
              R"("color_space":"AdobeRGB","contrast":"High","sharpness":"Soft",)"
              R"("white_balance":"Manual"})");
}

TEST(MetadataResourceTest, WritesMostValuesAsText) {
    // Rating, iso and the crop values stay numbers, while aperture, focal length, shutter speed
    // and the dimensions become text. Width and height are renamed raw_width and raw_height. Keys
    // come out sorted, so field order in the struct has no effect here.
    EXPECT_EQ(
        testing::text(metadata_resource(full_metadata())),
        R"({"attributes":{"aperture":"2.8","camera_serial":"0123",)"
        R"("capture_time":"2024-06-01T14:03:22","color":"Red","color_space":"AdobeRGB",)"
        R"("contrast":"High","created_at":"2024-06-01T14:03:22+00:00",)"
        R"("crop":{"angle":2.0,"bottom":0.800000011920929,"left":0.10000000149011612,)"
        R"("right":0.8999999761581421,"top":0.20000000298023224},"drive_mode":"ContinuousSilent",)"
        R"("exposure_mode":"AutoBracket","exposure_program":"Bulb","firmware":"1.8.0",)"
        R"("flash":"OffDidNotFire","focal_length":"50","focus_mode":"MovieServoAF","hide":true,)"
        R"("iso":0.10000000149011612,"lens":"RF 50mm F1.2","location":{"latitude":null,)"
        R"("longitude":"-122.4194"},"metering_mode":"Other","model":"Canon EOS R",)"
        R"("modified_at":"2024-06-02T08:00:00.000123+00:00","rating":4,"raw_height":"4000",)"
        R"("raw_width":"6000","rotation":"6","sharpness":"Soft","shutter_speed":"0.004",)"
        R"("tagged":false,"white_balance":"Manual"},"id":"67e5504410b1426f9247bb680e5fe0c8",)"
        R"("type":"metadata"})");
}

TEST(MetadataResourceTest, EdgeValues) {
    Metadata m;
    m.aperture = 2.0f;
    m.iso = 100.0f;
    m.tag_reject = true;
    m.shutter_speed = kMetaNan;
    const auto attrs = metadata_resource(m).attributes;
    EXPECT_EQ(attrs.at("aperture"), "2");
    // Comparing the dumped text matters, because a JSON integer 100 would compare equal to 100.0
    // and hide a change of number type.
    EXPECT_EQ(attrs.at("iso").dump(), "100.0");
    EXPECT_EQ(attrs.at("tagged"), true);
    EXPECT_EQ(attrs.at("hide"), false);
    // A field set to NaN keeps its key with a null value, unlike an unset field, which has no key
    // in the resource.
    EXPECT_TRUE(attrs.at("shutter_speed").is_null());
    const auto object = nlohmann::ordered_json::parse(m.serialize());
    // The same 2.0 aperture that is "2" as resource text stays the number 2.0 here.
    EXPECT_EQ(object.at("aperture").dump(), "2.0");
    EXPECT_EQ(object.at("iso").dump(), "100.0");
    EXPECT_TRUE(object.at("shutter_speed").is_null());
}

TEST(MetadataEnumTest, LabelsOfCodes) {
    EXPECT_EQ(to_text(*metadata_enum_from_code<Flash>(16)), "OffDidNotFire");
    EXPECT_EQ(to_text(*metadata_enum_from_code<Flash>(95)),
              "AutoFiredRedEyeReductionReturnDetected");
    EXPECT_EQ(to_text(*metadata_enum_from_code<MeteringMode>(255)), "Other");
    EXPECT_EQ(to_text(*metadata_enum_from_code<FocusMode>(519)), "MovieServoAF");
    EXPECT_EQ(to_text(*metadata_enum_from_code<ExposureProgram>(9)), "Bulb");
    EXPECT_EQ(to_text(*metadata_enum_from_code<ColorSpace>(2)), "SRGB");
    // A code without an enumerator gives an empty optional, not a fallback value, so callers must
    // test the result before using it.
    EXPECT_FALSE(metadata_enum_from_code<Flash>(2).has_value());
    EXPECT_FALSE(metadata_enum_from_code<DriveMode>(7).has_value());
    EXPECT_FALSE(metadata_enum_from_code<DriveMode>(8).has_value());
    EXPECT_FALSE(metadata_enum_from_code<WhiteBalance>(2).has_value());
    // Every listed flash code has a label.
    int labelled = 0;
    // The range takes in 95, the highest flash code used above. Adding or dropping a code below
    // 100 changes the count, and an enumerator without a label fails the check on empty text.
    for (int code = 0; code < 100; ++code) {
        if (auto f = metadata_enum_from_code<Flash>(code)) {
            EXPECT_FALSE(to_text(*f).empty());
            ++labelled;
        }
    }
    EXPECT_EQ(labelled, 27);
}

}  // namespace
}  // namespace tavo::data
