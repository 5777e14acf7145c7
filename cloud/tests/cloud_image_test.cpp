/*
 * Pins how JSON is read into faces, bodies, animals, scenes and images, mostly through the exact
 * error text. Many cases start from a complete record, remove or replace one member and compare
 * the outcome. Several readers take a record either as an object or as an array of its fields by
 * position, and the two forms fail with different messages. The last test sends whole pages
 * through the document parser and the list helper, which applies the image reader to the entries.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/cloud_image.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/tests/result_page.hpp"

namespace tavo::cloud {
namespace {

using Json = nlohmann::json;

// The face of `cloud_face_json` with one member replaced (or removed when `value` is
// empty).
Json face_with(const std::string& member, const std::string& value) {
    Json face = Json::parse(testing::cloud_face_json(7));
    if (value.empty()) {
        face.erase(member);
    } else {
        // The value is JSON text, so `null` sets a JSON null and a pair of quotes sets an empty
        // string. That keeps both apart from the empty C++ string, which means removal.
        face[member] = Json::parse(value);
    }
    return face;
}

// Folds success and failure into one string, so a table can hold either as its expected value.
std::string outcome(const base::Result<CloudFace>& r) {
    return r.ok() ? "ok" : r.error().message();
}

TEST(CloudFaceRecords, LeafAssessments) {
    auto eyes = Json::parse(testing::cloud_face_json(1))["eye-assessment"];
    // Members the reader doesn't know are skipped, so the service may add some without breaking
    // it.
    eyes["extra"] = "ignored";
    EXPECT_TRUE(read_cloud_eye_assessment(eyes).ok());
    eyes.erase("glasses");
    EXPECT_EQ(read_cloud_eye_assessment(eyes).error().message(), "missing field `glasses`");
    // Both members are gone now, and the message names this one: the reader reports the first
    // field it misses in its own order, not the order of removal.
    eyes.erase("closed-eye");
    EXPECT_EQ(read_cloud_eye_assessment(eyes).error().message(), "missing field `closed-eye`");

    auto head = read_head_direction(Json::parse(R"({"pitch":0,"yaw":-12})")).value();
    EXPECT_EQ(head.pitch, 0.0f);
    EXPECT_EQ(head.yaw, -12.0f);
    // In an array the pitch comes first and the yaw second. Too few elements and too many are
    // reported in different words.
    EXPECT_EQ(read_head_direction(Json::parse("[0.1,0.2]")).value().yaw, 0.2f);
    EXPECT_EQ(read_head_direction(Json::parse("[0.1]")).error().message(),
              "invalid length 1, expected struct HeadDirection with 2 elements");
    EXPECT_EQ(read_head_direction(Json::parse("[0.1,0.2,0.3]")).error().message(),
              "invalid length 3, expected fewer elements in array");
    // Whole numbers are taken for floating-point fields, but a number inside a string is not
    // converted.
    EXPECT_EQ(
        read_bbox(Json::parse(R"({"xmin":"0.5","xmax":1,"ymin":0,"ymax":1})")).error().message(),
        "invalid type: string \"0.5\", expected f64");
    EXPECT_EQ(read_bbox(Json()).error().message(), "invalid type: null, expected struct BBox");
    // A value past a float's range would be stored as an infinity: it is bad input.
    EXPECT_EQ(
        read_bbox(Json::parse(R"({"xmin":1e308,"xmax":1,"ymin":0,"ymax":1})")).error().message(),
        "invalid value: floating point `1e+308`, expected f32");
    // The largest float is about 3.4028e38, so -3.5e38 is out of range while 3.4e38 just fits.
    EXPECT_EQ(read_head_direction(Json::parse("[-3.5e38,0]")).error().message(),
              "invalid value: floating point `-3.5e+38`, expected f32");
    EXPECT_EQ(read_head_direction(Json::parse("[3.4e38,0]")).value().pitch, 3.4e38f);
    // A member written twice counts once, with its last value.
    EXPECT_EQ(
        read_bbox(Json::parse(R"({"xmin":1,"xmin":2,"xmax":1,"ymin":0,"ymax":1})")).value().xmin,
        2.0);

    auto mouth = Json::parse(testing::cloud_face_json(1))["mouth-assessment"];
    // The UUID is also accepted as 32 digits without hyphens. Null is refused here, although a
    // face's `body-id` may be null.
    mouth["face-id"] = "67e5504410b1426f9247bb680e5fe0c8";
    EXPECT_TRUE(read_cloud_mouth_assessment(mouth).ok());
    mouth["face-id"] = nullptr;
    EXPECT_EQ(read_cloud_mouth_assessment(mouth).error().message(),
              "invalid type: null, expected a formatted UUID string");
    // The text states the number of fields, so it changes when the record gains or loses one.
    EXPECT_EQ(read_cloud_mouth_assessment(Json::array()).error().message(),
              "invalid length 0, expected struct CloudMouthAssessment with 19 elements");
}

TEST(CloudFaceRecords, FacesBodiesAndAnimals) {
    struct Case {
        std::string member;
        std::string value;  // empty: removed
        std::string expected;
    };
    // Only `body-id` may be absent or null among these. Numbers aren't rounded to fit an integer,
    // 0 doesn't pass for false, and a nested record may come in array form, as the head direction
    // does.
    const std::vector<Case> cases = {
        {"body-id", "", "ok"},
        {"body-id", "null", "ok"},
        {"body-id", R"("")", ""},  // the UUID parser's own message
        {"eye-icon", "25", "ok"},
        {"context", "3.5", "invalid type: floating point `3.5`, expected i32"},
        {"looking-down", "", "missing field `looking-down`"},
        {"background", "0", "invalid type: integer `0`, expected a boolean"},
        {"focus-assessment", "null", "invalid type: null, expected struct CloudFocusAssessment"},
        {"head-direction", "[1,2]", "ok"},
        {"class", "", "missing field `class`"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(read_cloud_face(face_with(c.member, c.value)));
        if (c.expected.empty()) {
            // Only the start of the message is fixed, because the rest is the UUID parser's
            // wording.
            EXPECT_TRUE(got.starts_with("UUID parsing failed")) << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.member << " = " << c.value;
        }
    }
    // With `looking-down` alone removed the message names it, as in the table; with both gone
    // `assessment-rating` is reached first.
    Json two_missing = face_with("looking-down", "");
    two_missing.erase("assessment-rating");
    EXPECT_EQ(outcome(read_cloud_face(two_missing)), "missing field `assessment-rating`");
    EXPECT_EQ(read_cloud_face(face_with("eye-icon", "25")).value().eye_icon, 25);

    EXPECT_EQ(read_cloud_body(Json::parse(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])"))
                  .error()
                  .message(),
              "invalid length 1, expected struct CloudBody with 2 elements");
    // The box is the one required member. Confidence falls back to 0, while id and label stay
    // unset.
    auto animal = read_cloud_animal(Json::parse(R"({"bbox":[0,1,0,1]})")).value();
    EXPECT_FALSE(animal.id.has_value());
    EXPECT_EQ(animal.confidence, 0.0);
    EXPECT_FALSE(animal.label.has_value());
    EXPECT_TRUE(read_cloud_animal(Json::parse(R"({"bbox":[0,1,0,1],"label":null})")).ok());
    // A null label passes, but a null confidence is an error even though leaving it out is fine.
    EXPECT_EQ(
        read_cloud_animal(Json::parse(R"({"bbox":[0,1,0,1],"confidence":null})")).error().message(),
        "invalid type: null, expected f64");
    // The array form may stop early: these two elements are the id and the box, and the fields
    // after them take their defaults.
    auto pair =
        read_cloud_animal(Json::parse(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",[0,1,0,1]])"))
            .value();
    EXPECT_EQ(pair.confidence, 0.0);
    EXPECT_TRUE(pair.id.has_value());

    // Three cases stay apart: an empty array is a list with nothing in it, null is no list, and an
    // object is an error.
    EXPECT_TRUE(read_cloud_bodies(Json::array()).value()->empty());
    EXPECT_FALSE(read_cloud_bodies(Json()).value().has_value());
    EXPECT_EQ(read_cloud_bodies(Json::object()).error().message(),
              "invalid type: map, expected a sequence");
    // Two good faces come before the bad one, and the list still fails as a whole.
    Json faces =
        Json::array({face_with("class", "0.5"), face_with("class", "0.5"), face_with("class", "")});
    EXPECT_EQ(read_cloud_faces(faces).error().message(), "missing field `class`");
}

TEST(CloudImageRecords, ImagesAndTheirMetadata) {
    const std::string ids = R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                            R"("project-id":"67e55044-10b1-426f-9247-bb680e5fe0c9")";
    // Joins the ids and the given text into one object. The ids end without a comma, so `rest` has
    // to begin with one.
    auto image = [&](const std::string& rest) {
        auto r = read_cloud_image(Json::parse("{" + ids + rest + "}"));
        return r.ok() ? std::string("ok") : r.error().message();
    };
    // The capture time is any string, so "x" is fine; `updated-at` is parsed as a timestamp.
    const std::string base = R"(,"file-path":"/a.jpg","capture-time":"x",)"
                             R"("updated-at":"2025-03-01T11:15:30+01:00","status":"registered")";
    EXPECT_EQ(image(base), "ok");
    EXPECT_EQ(image(base + R"(,"metadata":null,"error":null)"), "ok");
    EXPECT_EQ(
        image(R"(,"file-path":"/a.jpg","updated-at":"2025-03-01T11:15:30Z","status":"failed")"),
        "missing field `capture-time`");
    EXPECT_EQ(
        image(
            R"(,"file-path":"/a.jpg","capture-time":5,"updated-at":"2025-03-01T11:15:30Z","status":"failed")"),
        "invalid type: integer `5`, expected a string");
    // A time without an offset is refused, since it names no single instant.
    EXPECT_TRUE(
        image(
            R"(,"file-path":"/a.jpg","capture-time":"x","updated-at":"2025-03-01T11:15:30","status":"failed")")
            .starts_with("input is not an RFC 3339"));
    EXPECT_EQ(image(base + R"(,"error":3)"), "invalid type: integer `3`, expected a string");
    EXPECT_EQ(image(base + R"(,"metadata":{"faces":{}})"),
              "invalid type: map, expected a sequence");
    // Even 3.0 is refused for an integer field: the way the number is written decides, not its
    // value.
    EXPECT_EQ(
        image(
            base +
            R"(,"metadata":{"scene":{"scene-id":3.0,"distill-result":1,"distill-rank":1,"focus-score-calculation":1,"context-type":1}})"),
        "invalid type: floating point `3.0`, expected i32");
    EXPECT_EQ(
        image(
            base +
            R"(,"metadata":{"scene":{"scene-id":1,"distill-result":1,"distill-rank":1,"focus-score-calculation":1}})"),
        "missing field `context-type`");

    auto read = read_cloud_image(Json::parse("{" + ids + base + R"(,"metadata":{}})")).value();
    // The offset is folded into UTC, so 11:15:30 at +01:00 prints as 10:15:30.
    EXPECT_EQ(base::format_rfc3339(read.updated_at), "2025-03-01T10:15:30+00:00");
    // An empty object counts as metadata that is present, with its four members unset.
    ASSERT_TRUE(read.metadata.has_value());
    EXPECT_FALSE(read.metadata->scene || read.metadata->faces || read.metadata->bodies ||
                 read.metadata->animals);

    auto scene =
        read_cloud_scene(
            Json::parse(R"({"scene-id":1,"distill-result":7,"distill-rank":1,)"
                        R"("focus-score-calculation":1,"context-type":1,"focus-score":12})"))
            .value();
    EXPECT_EQ(scene.distill_result, 7);
    EXPECT_EQ(scene.focus_score, 12.0);
    EXPECT_FALSE(scene.image_assessment_score_red.has_value());
    // One past the largest 32-bit integer. The range error wins over the other required fields
    // that aren't there.
    EXPECT_EQ(read_cloud_scene(Json::parse(R"({"scene-id":2147483648})")).error().message(),
              "invalid value: integer `2147483648`, expected i32");

    // Holds the first five elements and leaves the bracket open for the cases below. The sixth,
    // the status, is required; the error and metadata after it may be left out, yet the message
    // still asks for all 8.
    const std::string head = R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                             R"("67e55044-10b1-426f-9247-bb680e5fe0c9","/a.jpg","x",)"
                             R"("2025-03-01T10:15:30Z")";
    auto arr = read_cloud_image(Json::parse(head + R"(,"processed"])"));
    ASSERT_TRUE(arr.ok()) << arr.error().message();
    EXPECT_FALSE(arr->error || arr->metadata);
    EXPECT_EQ(read_cloud_image(Json::parse(head + "]")).error().message(),
              "invalid length 5, expected struct CloudImage with 8 elements");
    EXPECT_EQ(
        read_cloud_image(Json::parse(head + R"(,"processed",null,null,1])")).error().message(),
        "invalid length 9, expected fewer elements in array");
}

TEST(CloudImageRecords, AWholePageOfResults) {
    const auto page = jsonapi::parse_document(testing::cloud_image_page_json(500, 5));
    ASSERT_TRUE(page.ok()) << page.error().message();
    const auto& doc = std::get<jsonapi::DataDocument>(*page);
    auto images = jsonapi::list_from_document<CloudImage>(doc, &read_cloud_image);
    ASSERT_TRUE(images.ok()) << images.error().display();
    ASSERT_EQ(images->size(), 500u);
    const CloudImage& last = images->back();
    EXPECT_EQ(last.status, CloudImageStatus::Processed);
    // Entries keep the page's order: 500 images numbered from 0 end with 0499.
    EXPECT_EQ(last.file_path, "/Shoots/Wedding/IMG_0499.CR3");
    ASSERT_TRUE(last.metadata && last.metadata->faces);
    EXPECT_EQ(last.metadata->faces->size(), 5u);
    EXPECT_EQ(last.metadata->animals->front().label, "dog");
    EXPECT_EQ(last.metadata->faces->front().head_direction.yaw, -12.0f);

    // One bad image fails the whole page.
    Json broken = Json::parse(testing::cloud_image_page_json(3, 1));
    // Breaks the middle one of three, so good neighbours on both sides don't save the page.
    broken["data"][1]["attributes"].erase("status");
    const auto bad = jsonapi::parse_document(broken.dump());
    auto failed = jsonapi::list_from_document<CloudImage>(std::get<jsonapi::DataDocument>(*bad),
                                                          &read_cloud_image);
    ASSERT_FALSE(failed.ok());
    // The list helper puts a prefix before the reader's own message, which the direct calls above
    // don't show.
    EXPECT_EQ(failed.error().display(),
              "Invalid response body: JSON parsing error: missing field `status`");
}

}  // namespace
}  // namespace tavo::cloud
