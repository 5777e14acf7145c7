/*
 * Checks how photo records and their faces move between JSON text and memory. Text goes through
 * parse_photo_item or parse_photo_list into PhotoItemMetadata and comes back out through serialize
 * or to_json; the last test follows both directions. Two starting states matter throughout: the
 * blank record, which an empty object reads as, and the default-constructed one, which holds other
 * values in fields such as color_label. The two key tables fix the order in which keys must be
 * written.
 */
#include "desktop/photos/photo_item.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavo::desktop {
namespace {

using ::testing::HasSubstr;

// Collects the keys in the order the object holds them. It takes ordered_json because plain
// nlohmann::json sorts its keys, which would hide a change in the written order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Exact names and order of a photo record's keys. The tests compare the whole vector, so adding,
// dropping, renaming or moving a key in the writer fails them until this list changes too.
const std::vector<std::string> kPhotoKeys = {"id",
                                             "file_name",
                                             "stem",
                                             "file_path",
                                             "ext",
                                             "is_raw",
                                             "file_size_bytes",
                                             "width",
                                             "height",
                                             "camera_make",
                                             "camera_model",
                                             "lens_model",
                                             "iso",
                                             "aperture",
                                             "shutter_speed",
                                             "focal_length_mm",
                                             "capture_timestamp_ms",
                                             "af_point_x",
                                             "af_point_y",
                                             "preview_offset",
                                             "preview_length",
                                             "rotation",
                                             "stars",
                                             "pick_flag",
                                             "color_label",
                                             "quick_bin",
                                             "rating_source",
                                             "burst_group_id",
                                             "is_burst_hero",
                                             "overall_cull_score",
                                             "focus_sharpness",
                                             "green_sharpness",
                                             "focus_score",
                                             "ear_min",
                                             "is_blink",
                                             "focus_issue",
                                             "faces"};
// The same contract for one face. The keys is_blink and focus_sharpness also occur in the photo's
// own list, so a text search for them alone can't tell the two levels apart.
const std::vector<std::string> kFaceKeys = {
    "face_index",    "x_norm",          "y_norm",       "w_norm",
    "h_norm",        "left_eye_x",      "left_eye_y",   "right_eye_x",
    "right_eye_y",   "ear_score",       "is_blink",     "is_wedding_exempt",
    "exempt_reason", "focus_sharpness", "status_color", "is_main_bride",
    "cluster_id",    "eye_status",      "expression",   "looking_down"};

// Parses text that a test expects to be accepted. The check is EXPECT because ASSERT returns
// without a value and so can't be used in a function that returns one. After a refusal the caller
// goes on with a default-constructed record, so later mismatches may just follow from this first
// failure.
PhotoItemMetadata item_read_ok(std::string_view text) {
    auto read = parse_photo_item(text);
    EXPECT_TRUE(read.ok()) << text << ": " << (read.ok() ? "" : read.error().message());
    return read.ok() ? *read : PhotoItemMetadata{};
}

TEST(PhotoRecord, AnEmptyObjectReadsAsTheBlankRecordAndWritesEveryKey) {
    const PhotoItemMetadata p = item_read_ok("{}");
    // A missing key is no error; its field takes the blank value. Blank isn't the same as
    // PhotoItemMetadata{}: burst_group_id is 0 here but 1 in a default-constructed record.
    EXPECT_EQ(p, PhotoItemMetadata::blank());
    EXPECT_EQ(p.color_label, "");
    EXPECT_EQ(p.burst_group_id, 0u);
    EXPECT_FALSE(p.focus_score);
    EXPECT_TRUE(p.faces.empty());

    const std::string text = PhotoItemMetadata::serialize({p});
    const auto json = nlohmann::ordered_json::parse(text);
    // Stops on a wrong size, because json[0] below needs an element.
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(keys_of(json[0]), kPhotoKeys);
    EXPECT_TRUE(json[0]["focus_score"].is_null());
    EXPECT_EQ(json[0]["color_label"], "");
    EXPECT_EQ(json[0]["rating_source"], "");
    EXPECT_EQ(json[0]["faces"], nlohmann::ordered_json::array());
    // Compact: no white space between tokens.
    EXPECT_EQ(text.find(' '), std::string::npos);
    // The search covers string values as well as the gaps between tokens, so it needs a record
    // whose text holds no spaces or line breaks.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(PhotoItemMetadata::serialize({}), "[]");
}

TEST(PhotoRecord, ItsJsonHasEveryKeyInOrder) {
    // Default-constructed, not blank: the 0.5 and 0.36 checked below come from the defaults.
    PhotoItemMetadata p;
    p.faces.push_back(PhotoFace{});
    const auto json = to_json(p);
    EXPECT_EQ(keys_of(json), kPhotoKeys);
    EXPECT_TRUE(json["focus_score"].is_null());
    // Floats are written in their shortest single-precision form.
    EXPECT_EQ(json["af_point_y"].dump(), "0.36");
    // 0.5 is exact in binary and prints alike either way. 0.36 is the telling one: widened to
    // double it would print as 0.36000001430511475.
    EXPECT_EQ(json["af_point_x"].dump(), "0.5");
    EXPECT_EQ(json["faces"].size(), 1u);
    EXPECT_EQ(json["faces"][0]["face_index"], 0);
}

TEST(PhotoRecord, FacesWriteAllTwentyKeysWithAbsentValuesAsNull) {
    // The first face gives a single key. The second gives its keys out of order and ends with 2^63
    // - 1, the largest face_index that fits.
    const auto p = item_read_ok(R"({"faces":[{"face_index":3},{"exempt_reason":"Khoảnh khắc hôn",
                            "looking_down":false,"face_index":9223372036854775807}]})");
    ASSERT_EQ(p.faces.size(), 2u);
    // An absent optional stays empty, which is not the same as false: faces[1] keeps its false and
    // writes it back as false, not null.
    EXPECT_FALSE(p.faces[0].exempt_reason);
    EXPECT_FALSE(p.faces[0].looking_down);
    EXPECT_EQ(p.faces[1].face_index, std::numeric_limits<std::int64_t>::max());
    const auto json = nlohmann::ordered_json::parse(PhotoItemMetadata::serialize({p}));
    const auto& faces = json[0]["faces"];
    EXPECT_EQ(keys_of(faces[0]), kFaceKeys);
    EXPECT_TRUE(faces[0]["exempt_reason"].is_null());
    EXPECT_TRUE(faces[0]["looking_down"].is_null());
    EXPECT_EQ(faces[1]["exempt_reason"], "Khoảnh khắc hôn");
    EXPECT_EQ(faces[1]["looking_down"], false);
    // Compared as a 64-bit integer, since a double has 53 bits of precision and would round this
    // value up to 2^63.
    EXPECT_EQ(faces[1]["face_index"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(keys_of(to_json(p.faces[0])), kFaceKeys);
}

// Each text must be refused with a message containing its fault. Some limits are tried one step
// past the edge: 4294967296 is 2^32 for iso, and 9223372036854775808 is 2^63 for face_index. Null
// is refused for pick_flag, aperture and color_label, although focus_score accepts it. The last
// case has text after the object and an empty fault, which any message contains, so it checks just
// the refusal.
TEST(PhotoRecord, ValuesOfTheWrongKindOrRangeRefuseTheRecord) {
    struct Case {
        const char* text;
        const char* fault;
    } cases[] = {
        {R"({"stars":1,"stars":2})", "duplicate field `stars`"},
        {R"({"faces":[{"x_norm":0.1,"x_norm":0.2}]})", "duplicate field `x_norm`"},
        {R"({"stars":4.5})", "stars"},
        {R"({"stars":300})", "stars"},
        {R"({"stars":-1})", "stars"},
        {R"({"pick_flag":null})", "pick_flag"},
        {R"({"pick_flag":128})", "pick_flag"},
        {R"({"iso":4294967296})", "iso"},
        {R"({"capture_timestamp_ms":1.5})", "capture_timestamp_ms"},
        {R"({"file_size_bytes":-1})", "file_size_bytes"},
        {R"({"aperture":null})", "aperture"},
        {R"({"aperture":"2.8"})", "aperture"},
        {R"({"is_raw":1})", "is_raw"},
        {R"({"id":7})", "id"},
        {R"({"color_label":null})", "color_label"},
        {R"({"faces":{}})", "faces"},
        {R"({"faces":[1]})", "face"},
        {R"({"faces":[{"looking_down":"yes"}]})", "looking_down"},
        {R"({"faces":[{"exempt_reason":3}]})", "exempt_reason"},
        {R"({"faces":[{"face_index":9223372036854775808}]})", "face_index"},
        {R"({"burst_group_id":18446744073709551615})", "burst_group_id"},
        {R"([])", "expected a record"},
        {R"({"id":"a"} x)", ""},
    };
    for (const auto& c : cases) {
        const auto read = parse_photo_item(c.text);
        ASSERT_FALSE(read.ok()) << c.text;
        EXPECT_THAT(read.error().message(), HasSubstr(c.fault)) << c.text;
    }
    // A bad record fails the whole list, and the fault says where it is.
    const auto list = parse_photo_list("[{\"id\":\"a\"},\n{\"id\":\"b\",\"stars\":9.5}]");
    ASSERT_FALSE(list.ok());
    EXPECT_THAT(list.error().message(), HasSubstr("line 2"));
}

TEST(PhotoRecord, NumbersReadAndWriteInTheirShortestForm) {
    // A whole number such as 7 is taken for a float field, and unknown keys are skipped even when
    // they hold a nested object. 1e39 is above the float maximum of about 3.4e38, so it reads as
    // infinity; an integer out of range is refused instead.
    const auto p = item_read_ok(R"({"overall_cull_score":7,"af_point_y":0.36,"aperture":2.8,
        "focus_score":null,"ear_min":1e-3,"green_sharpness":3.4028235e38,
        "focal_length_mm":1e39,"version":{"x":[1,2]},"unknown":null})");
    EXPECT_EQ(p.overall_cull_score, 7.0f);
    EXPECT_EQ(p.af_point_y, 0.36f);
    EXPECT_EQ(p.green_sharpness, std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isinf(p.focal_length_mm));
    EXPECT_FALSE(p.focus_score);

    PhotoItemMetadata q = PhotoItemMetadata::blank();
    q.af_point_y = 0.36f;
    q.aperture = 2.8f;
    // JSON has no NaN or infinity, so these must come out as null, just like an empty optional.
    q.overall_cull_score = std::nanf("");
    q.focus_sharpness = std::numeric_limits<float>::infinity();
    q.focus_score = 7.5f;
    q.pick_flag = -1;
    q.capture_timestamp_ms = std::numeric_limits<std::int64_t>::min();
    q.preview_offset = std::numeric_limits<std::uint64_t>::max();
    q.faces.push_back(FaceCloseUpBox{});
    q.faces[0].ear_score = std::nanf("");
    const std::string text = PhotoItemMetadata::serialize({q});
    // The trailing comma is part of the expected text: it ends the number, so 0.36000001 would not
    // match.
    EXPECT_THAT(text, HasSubstr(R"("af_point_y":0.36,)"));
    EXPECT_THAT(text, HasSubstr(R"("aperture":2.8,)"));
    // One search across two neighbouring keys also pins their order.
    EXPECT_THAT(text, HasSubstr(R"("overall_cull_score":null,"focus_sharpness":null,)"));
    EXPECT_THAT(text, HasSubstr(R"("focus_score":7.5,)"));
    EXPECT_THAT(text, HasSubstr(R"("pick_flag":-1,)"));
    // This and the next check make sure the 64-bit extremes keep all their digits: -2^63 for the
    // signed field and 2^64 - 1 for the unsigned one.
    EXPECT_THAT(text, HasSubstr(R"("capture_timestamp_ms":-9223372036854775808,)"));
    EXPECT_THAT(text, HasSubstr(R"("preview_offset":18446744073709551615,)"));
    EXPECT_THAT(text, HasSubstr(R"("ear_score":null,)"));
}

// Whole records are compared, so a field lost on the way shows up if its value here differs from
// the blank one. A new field therefore needs such a value in this test.
TEST(PhotoRecord, AFullRecordRoundTripsAndItsCopySharesNothing) {
    PhotoItemMetadata p;
    // The quotes and the tab need escaping in JSON, while the accented names below must survive as
    // UTF-8.
    p.id = "sub/A \"quoted\"\t.CR3";
    p.file_name = "Ảnh.CR3";
    p.stem = "Ảnh";
    p.file_path = "/shoots/sub/Ảnh.CR3";
    p.ext = "CR3";
    p.is_raw = true;
    // Above 2^32, so a size cut to 32 bits would not compare equal.
    p.file_size_bytes = 31'000'000'123ull;
    p.width = 6000;
    p.height = 4000;
    p.camera_make = "Maker";
    p.shutter_speed = "1/250s";
    p.iso = 3200;
    p.aperture = 1.4f;
    p.focal_length_mm = 85;
    p.capture_timestamp_ms = 1718000000123;
    p.rotation = 6;
    p.stars = 5;
    p.pick_flag = 1;
    p.color_label = "Green";
    p.quick_bin = 3;
    p.rating_source = "manual";
    p.burst_group_id = 12;
    p.is_burst_hero = true;
    p.overall_cull_score = 0.8123f;
    p.green_sharpness = 42.5f;
    p.focus_score = 9.1f;
    p.is_blink = true;
    p.focus_issue = "soft";
    FaceCloseUpBox face;
    face.face_index = 2;
    face.x_norm = 0.1f;
    face.exempt_reason = "Tựa đầu đôi";
    face.looking_down = true;
    face.status_color = "green";
    // One face with its optionals filled in and one left at its defaults, so both shapes pass
    // through the text.
    p.faces = {face, FaceCloseUpBox{}};

    const std::vector<PhotoItemMetadata> list = {p, PhotoItemMetadata::blank()};
    const auto back = parse_photo_list(PhotoItemMetadata::serialize(list));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, list);
    // photo_key() gives the id here, but the blank record that has just a file_name gives that
    // name.
    EXPECT_EQ(p.photo_key(), p.id);
    PhotoItemMetadata unnamed = PhotoItemMetadata::blank();
    unnamed.file_name = "A.CR3";
    EXPECT_EQ(unnamed.photo_key(), "A.CR3");

    // The clone must be deep. The edits below reach a face's optional string and a character of
    // the id in place, and the source list must keep its own values; its id still starts with the
    // 's' of "sub/".
    auto copy = clone_photo_list(list);
    EXPECT_EQ(copy, list);
    copy[0].faces[0].exempt_reason = "changed";
    copy[0].id[0] = 'X';
    EXPECT_EQ(list[0].faces[0].exempt_reason, "Tựa đầu đôi");
    EXPECT_EQ(list[0].id[0], 's');
}

}  // namespace
}  // namespace tavo::desktop
