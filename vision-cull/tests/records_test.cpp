#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "vision-cull/analysis/records.hpp"

namespace tavo::vision_cull {
namespace {

PhotoMetaOut sample_photo() {
    PhotoMetaOut p;
    p.id = "day1/IMG_0001.JPG";
    p.file_name = "IMG_0001.JPG";
    p.stem = "IMG_0001";
    p.file_path = "/shoot/day1/IMG_0001.JPG";
    p.ext = "JPG";
    p.file_size_bytes = 123456;
    p.width = 6000;
    p.height = 4000;
    p.camera_make = "Canon";
    p.camera_model = "Tiệc cưới \"A\"";
    p.iso = 400;
    p.aperture = 2.8f;
    p.shutter_speed = "1/250s";
    p.focal_length_mm = 85;
    p.capture_timestamp_ms = 1717252205120;
    p.af_point_y = 0.4f;  // what the analysis sets when it finds no face
    p.overall_cull_score = 0.66f;
    p.focus_sharpness = 55.5f;
    p.green_sharpness = 55.5f;
    p.focus_score = 5.6f;
    p.focus_issue = "";
    p.ear_min = 0.22f;
    FaceBoxOut f;
    f.x_norm = 0.25f;
    f.y_norm = 0.1f;
    f.w_norm = 0.2f;
    f.h_norm = 0.3f;
    f.ear_score = 0.22f;
    f.focus_sharpness = 80;
    f.status_color = "green";
    f.is_main_bride = true;
    f.cluster_id = "person-1";
    f.eye_status = "open";
    f.expression = "neutral";
    p.faces.push_back(f);
    return p;
}

TEST(Records, CompactFormWithOptionalKeysLeftOut) {
    PhotoMetaOut p = sample_photo();
    p.focus_score.reset();
    p.focus_issue.reset();
    auto json = encode_photo_records({p});
    ASSERT_TRUE(json);
    EXPECT_EQ(json->find('\n'), std::string::npos);
    EXPECT_EQ(json->find("null"), std::string::npos);
    EXPECT_EQ(json->find("focus_score"), std::string::npos);
    EXPECT_EQ(json->find("focus_issue"), std::string::npos);
    EXPECT_EQ(json->find("exempt_reason"), std::string::npos);
    EXPECT_EQ(json->find("looking_down"), std::string::npos);
    // Keys in the documented order, floats in their shortest single-precision form, UTF-8
    // kept as it is.
    EXPECT_EQ(json->rfind(
                  R"([{"id":"day1/IMG_0001.JPG","file_name":"IMG_0001.JPG","stem":"IMG_0001",)", 0),
              0u);
    EXPECT_NE(
        json->find(R"("camera_model":"Tiệc cưới \"A\"","lens_model":"","iso":400,"aperture":2.8,)"),
        std::string::npos);
    EXPECT_NE(json->find(R"("af_point_x":0.5,"af_point_y":0.4,"preview_offset":0,)"),
              std::string::npos);
    EXPECT_NE(
        json->find(
            R"("overall_cull_score":0.66,"focus_sharpness":55.5,"green_sharpness":55.5,"ear_min":0.22,"is_blink":false,"faces":[{"face_index":0,)"),
        std::string::npos);
    EXPECT_NE(
        json->find(
            R"("is_main_bride":true,"cluster_id":"person-1","eye_status":"open","expression":"neutral"}]}])"),
        std::string::npos);
}

TEST(Records, RoundTripThroughTheReaders) {
    PhotoMetaOut p = sample_photo();
    p.faces[0].exempt_reason = "Khoảnh khắc hôn / Tựa đầu đôi";
    p.faces[0].looking_down = true;
    auto array = encode_photo_records({p, p});
    ASSERT_TRUE(array);
    auto back = decode_photo_records(*array);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0], p);

    auto file = encode_folder_analysis({p});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->substr(0, 22), R"({"version":11,"photos")");
    auto folder = decode_folder_analysis(*file);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->version, 11);
    EXPECT_EQ(folder->photos.at(0), p);
}

// Every value the writer can write reads back from the tool's own folder file.
TEST(Records, ExtremeValuesRoundTripThroughTheFolderFile) {
    const std::function<void(PhotoMetaOut&)> changes[] = {
        [](PhotoMetaOut& p) {
            p.aperture = std::numeric_limits<float>::max();
            p.focal_length_mm = -std::numeric_limits<float>::max();
            p.faces[0].ear_score = std::numeric_limits<float>::max();
        },
        [](PhotoMetaOut& p) {
            p.af_point_x = std::numeric_limits<float>::denorm_min();
            p.focus_score = -std::numeric_limits<float>::min();
        },
        [](PhotoMetaOut& p) {
            p.burst_group_id = std::numeric_limits<std::int64_t>::min();
            p.faces[0].face_index = std::numeric_limits<std::int64_t>::max();
            p.file_size_bytes = std::numeric_limits<std::uint64_t>::max();
            p.bytes_outside_xmp = std::numeric_limits<std::uint64_t>::max();
        },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        PhotoMetaOut p = sample_photo();
        changes[i](p);
        const auto file = encode_folder_analysis({p});
        ASSERT_TRUE(file) << i;
        const auto back = decode_folder_analysis(*file);
        ASSERT_TRUE(back) << i << ": " << *file;
        EXPECT_EQ(back->photos.at(0), p) << i;
    }
    // Past what rounds to the largest float is still refused.
    const std::string good = *encode_photo_records({sample_photo()});
    const auto at = good.find(R"("aperture":2.8)");
    ASSERT_NE(at, std::string::npos);
    for (const char* beyond : {R"("aperture":3.40282357e+38)", R"("aperture":-3.5e+38)"}) {
        std::string text = good;
        text.replace(at, std::string_view(R"("aperture":2.8)").size(), beyond);
        EXPECT_FALSE(decode_photo_records(text)) << beyond;
    }
}

TEST(Records, ValuesThatCannotBeEncoded) {
    PhotoMetaOut p = sample_photo();
    p.focus_sharpness = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(encode_photo_records({p}));
    p = sample_photo();
    p.faces[0].x_norm = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(encode_folder_analysis({p}));
    p = sample_photo();
    p.file_path = "/shoot/\xff\xfe.jpg";
    EXPECT_FALSE(encode_photo_records({p}));
    EXPECT_EQ(encode_skin_faces({}), "[]");
    EXPECT_EQ(encode_skin_faces({SkinFaceOut{0.25f, 0.5f, 0.1f, 0.2f, 119.5f, 84, 60}}),
              R"([{"x":0.25,"y":0.5,"w":0.1,"h":0.2,"r":119.5,"g":84,"b":60}])");
}

std::string with_replaced(std::string json, const std::string& from, const std::string& to) {
    const auto at = json.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) json.replace(at, from.size(), to);
    return json;
}

TEST(Records, ReaderRulesForNullMissingAndOutOfRange) {
    const std::string good = *encode_photo_records({sample_photo()});

    // A null counts as absent: optional keys read as absent, required ones fail.
    auto nulled =
        decode_photo_records(with_replaced(good, R"("focus_score":5.6)", R"("focus_score":null)"));
    ASSERT_TRUE(nulled);
    EXPECT_FALSE((*nulled)[0].focus_score);
    EXPECT_FALSE(decode_photo_records(with_replaced(good, R"("iso":400)", R"("iso":null)")));

    // A face without focus_sharpness, eye_status or expression reads as 0, "" and "".
    std::string lean = with_replaced(good, R"("focus_sharpness":80,)", "");
    lean = with_replaced(lean, R"(,"eye_status":"open","expression":"neutral")", "");
    auto lean_read = decode_photo_records(lean);
    ASSERT_TRUE(lean_read);
    EXPECT_EQ((*lean_read)[0].faces[0].focus_sharpness, 0.0f);
    EXPECT_EQ((*lean_read)[0].faces[0].eye_status, "");
    EXPECT_EQ((*lean_read)[0].faces[0].expression, "");

    // Unknown keys are ignored; any order is accepted.
    EXPECT_TRUE(
        decode_photo_records(with_replaced(good, R"({"id")", R"({"extra":[1,{"a":2}],"id")")));

    // Values out of their type's range, wrong types or missing required keys fail the whole
    // text.
    const std::pair<std::string, std::string> breaks[] = {
        {R"("stars":0)", R"("stars":300)"},         {R"("stars":0)", R"("stars":-1)"},
        {R"("pick_flag":0)", R"("pick_flag":128)"}, {R"("width":6000)", R"("width":4294967296)"},
        {R"("width":6000)", R"("width":6000.5)"},   {R"("iso":400)", R"("iso":"400")"},
        {R"("is_raw":false)", R"("is_raw":0)"},     {R"("aperture":2.8)", R"("aperture":1e300)"},
        {R"("file_size_bytes":123456,)", ""},       {R"("cluster_id":"person-1",)", ""},
        {R"("faces":[{)", R"("faces":[7,{)"},
    };
    for (const auto& [from, to] : breaks) {
        EXPECT_FALSE(decode_photo_records(with_replaced(good, from, to))) << to;
    }
    auto integral_real =
        decode_photo_records(with_replaced(good, R"("width":6000)", R"("width":6000.0)"));
    ASSERT_TRUE(integral_real);
    EXPECT_EQ((*integral_real)[0].width, 6000u);
    EXPECT_FALSE(decode_photo_records("not json"));
    EXPECT_FALSE(decode_photo_records(R"({"version":11})"));
    EXPECT_FALSE(decode_folder_analysis(R"({"photos":[]})"));
    auto v10 = decode_folder_analysis(R"({"version":10,"photos":[]})");
    ASSERT_TRUE(v10);  // decodes; the run then refuses its version
    EXPECT_EQ(v10->version, 10);
}

}  // namespace
}  // namespace tavo::vision_cull
