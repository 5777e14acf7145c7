// The read routes of the assets route set on real operators over temporary databases: one
// photo with its people, the files of a list of photos, and what the scan found in a photo,
// with the face includes and their rules.

#include "engine/handlers/assets.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/tests/test_support.hpp"
#include "engine/handlers/asset_document.hpp"
#include "engine/handlers/tests/assets_routes_fixture.hpp"
#include "engine/handlers/tests/json_api_request.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "query/faces.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::assets::assets_handlers_test {
namespace {

using nlohmann::json;
using query::testing::lit;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const std::string kJsonApi = "application/vnd.api+json";

// Face and assessment ids apart from the photo ids.
base::Uuid fid(int n) {
    base::Uuid::Bytes b{};
    b[0] = 0xfa;
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

data::Face face(int n, int asset, bool background) {
    data::Face f;
    f.id = fid(n);
    f.asset_id = uid(asset);
    f.xmax = 0.5f;
    f.ymax = 0.5f;
    f.background = background;
    return f;
}

// An assessment row of face `face` with all scores zero.
template <typename T>
T assessment(int id, int face) {
    T out;
    out.id = fid(id);
    out.face_id = fid(face);
    return out;
}

class AssetsRoutesTest : public testing::AssetsRoutesFixture {
  protected:
    AssetsRoutesTest() {
        auto context = route_context();
        context.bundle.faces = std::make_shared<operators::FacesOperator>(registry);
        context.bundle.people = std::make_shared<operators::PeopleOperator>(registry);
        bundle = context.bundle;
        build_tree(std::move(context));
        main.project(1);
    }

    http::Reply serve(const std::string& method, const std::string& target,
                      std::optional<std::string> body = std::nullopt) {
        auto request = testing::json_api_request(method, target, std::move(body));
        return reply_to(request);
    }

    json get_ok(const std::string& target) {
        const auto reply = serve("GET", target);
        EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
        EXPECT_THAT(reply.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                       "content-type", kJsonApi)));
        return json::parse(reply.body);
    }

    static std::string path_of(int asset) { return "/assets/" + uid(asset).to_hyphenated(); }

    // Photo 10 with two faces, the second in the background, every assessment of the first
    // (and an eye assessment of the second), one body.
    void seed_faces() {
        main.asset(10, 1, "/p/IMG_1");
        auto& c = *main.conn();
        const std::vector<data::Face> faces = {face(1, 10, false), face(2, 10, true)};
        ASSERT_TRUE(query::faces::insert_faces(c, faces).ok());
        auto eye1 = assessment<data::EyeAssessment>(21, 1);
        eye1.open_eye = 0.75f;
        const auto eye2 = assessment<data::EyeAssessment>(22, 2);
        ASSERT_TRUE(query::faces::insert_eye_assessments(c, std::vector{eye1, eye2}).ok());
        auto focus = assessment<data::FocusAssessment>(31, 1);
        focus.perfect = 1.0f;
        ASSERT_TRUE(query::faces::insert_focus_assessments(c, std::vector{focus}).ok());
        auto mouth = assessment<data::MouthAssessment>(41, 1);
        mouth.kissing = 0.1f;
        mouth.one_kissing = 0.7f;
        mouth.intention_to_kiss = 0.9f;
        ASSERT_TRUE(query::faces::insert_mouth_assessments(c, std::vector{mouth}).ok());
        auto down = assessment<data::LookingDownAssessment>(51, 1);
        down.looking_down = true;
        ASSERT_TRUE(query::faces::insert_looking_down_assessments(c, std::vector{down}).ok());
        main.exec(
            "INSERT INTO main_subject_assessments (face_id, main, secondary, not_important, "
            "prob_main, prob_secondary, prob_unimportant) VALUES (x'" +
            fid(1).to_simple() + "', 0.5, 0.25, 0.125, 0, 0, 0)");
        main.exec("INSERT INTO bodies (id, asset_id, xmin, xmax, ymin, ymax) VALUES (" + lit(60) +
                  ", " + lit(10) + ", 0, 1, 0.25, 0.75)");
    }

    static std::vector<std::string> types(const json& resources) {
        std::vector<std::string> out;
        for (const auto& r : resources) out.push_back(r.at("type"));
        return out;
    }

    operators::OperatorBundle bundle;
};

TEST_F(AssetsRoutesTest, OneAssetWithItsAttributeRules) {
    main.asset(10, 1, "/p/IMG_1", ", iso, crop_left, crop_top, crop_right, crop_bottom",
               ", 400, 0.1, 0.2, 0.3, 0.4");
    main.asset(11, 1, "/p/IMG_2",
               ", rotation, crop_left, crop_top, crop_right, crop_bottom, crop_angle",
               ", 6, 0.1, 0.2, 0.3, 0.4, 0");
    const json doc = get_ok(path_of(10));
    ASSERT_EQ(doc.size(), 1u) << doc;  // `data` alone
    const json& data = doc.at("data");
    EXPECT_EQ(data.at("type"), "asset");
    EXPECT_EQ(data.at("id"), uid(10).to_simple());
    EXPECT_EQ(data.at("relationships").at("project").at("data").at("id"), uid(1).to_simple());
    EXPECT_EQ(data.at("attributes").at("iso").dump(), "400.0");
    EXPECT_FALSE(data.at("attributes").contains("rotation"));
    EXPECT_FALSE(data.at("attributes").contains("crop")) << "four of five crop values";

    const json other = get_ok(path_of(11)).at("data").at("attributes");
    EXPECT_EQ(other.at("rotation").dump(), "6");
    EXPECT_EQ(other.at("crop"), (json{{"angle", 0.0},
                                      {"bottom", static_cast<double>(0.4f)},
                                      {"left", static_cast<double>(0.1f)},
                                      {"right", static_cast<double>(0.3f)},
                                      {"top", static_cast<double>(0.2f)}}));

    const auto missing = serve("GET", path_of(99));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_THAT(missing.body,
                ::testing::HasSubstr("Failed to fetch data for asset " + uid(99).to_hyphenated()));
}

TEST_F(AssetsRoutesTest, PeopleAreIncludedOnlyWhenAskedForExactly) {
    seed_faces();
    main.exec("INSERT INTO people (id, name) VALUES (" + lit(50) + ", 'Ana')");
    main.exec("UPDATE faces SET person_id = " + lit(50));

    const json with = get_ok(path_of(10) + "?include=faces,people,people");
    const json& people = with.at("data").at("relationships").at("people").at("data");
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0], (json{{"type", "person"}, {"id", uid(50).to_simple()}}));
    ASSERT_EQ(with.at("included").size(), 1u);
    const json& person = with.at("included")[0];
    EXPECT_EQ(person.at("attributes"),
              (json{{"name", "Ana"}, {"display_face_id", nullptr}, {"face_count", 2}}));

    for (const std::string q : {"", "?include=People", "?include=persons", "?include=people%"}) {
        const json doc = get_ok(path_of(10) + q);
        EXPECT_FALSE(doc.at("data").at("relationships").contains("people")) << q;
        EXPECT_FALSE(doc.contains("included")) << q;
    }

    // A photo without people: an empty relationship, nothing included.
    main.asset(11, 1, "/p/IMG_2");
    const json none = get_ok(path_of(11) + "?include=people");
    EXPECT_EQ(none.at("data").at("relationships").at("people").at("data"), json::array());
    EXPECT_FALSE(none.contains("included"));

    // The people route answers for the photo's lookup first.
    EXPECT_EQ(get_ok(path_of(11) + "/people").at("data"), json::array());
    EXPECT_EQ(get_ok(path_of(10) + "/people").at("data").size(), 1u);
    EXPECT_EQ(serve("GET", path_of(99) + "/people").status, 404u);
}

TEST_F(AssetsRoutesTest, FilesOfAListOfAssets) {
    ::tavo::db::testing::TempDir dir;
    const std::string present = (dir.path() / "IMG_1.CR3").string();
    {
        std::ofstream(present) << "raw";
    }
    main.asset(10, 1, "/p/IMG_1");
    main.asset(11, 1, "/p/IMG_2");
    main.exec("INSERT INTO files (id, asset_id, path, type) VALUES (" + lit(70) + ", " + lit(10) +
              ", '" + present + "', 1), (" + lit(71) + ", " + lit(10) + ", '" +
              (dir.path() / "gone.JPG").string() + "', 2)");
    const std::string two = R"({"data":[{"type":"asset","id":")" + uid(10).to_simple() +
                            R"("},{"type":"asset","id":")" + uid(11).to_hyphenated() + R"("}]})";

    auto reply = serve("POST", "/assets/files", two);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    json doc = json::parse(reply.body);
    EXPECT_EQ(types(doc.at("data")), (std::vector<std::string>{"file", "file"}));

    reply = serve("POST", "/assets/files?_check=true", two);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    doc = json::parse(reply.body);
    ASSERT_EQ(doc.at("data").size(), 1u);
    EXPECT_EQ(doc.at("data")[0].at("attributes").at("path"), present);

    EXPECT_EQ(serve("POST", "/assets/files", R"({"data":[]})").body, R"({"data":[]})");
    const std::string nobody = R"({"data":[{"type":"asset","id":")" + uid(11).to_simple() + "\"}]}";
    EXPECT_EQ(serve("POST", "/assets/files", nobody).body, R"({"data":[]})");

    struct Bad {
        std::string body;
        std::vector<std::string> details;
    };
    const std::vector<Bad> bad = {
        {R"({"data":{"type":"asset","id":")" + uid(10).to_simple() + "\"}}",
         {"Expected jsonapi document with multiple resources"}},
        {R"({"meta":{}})", {"Expected jsonapi document with multiple resources"}},
        {R"({"data":[{"type":"photo","id":")" + uid(10).to_simple() + "\"}]}",
         {"Failed to convert document resources into assets",
          R"(Condition failed: `resource._type == "asset"` ("photo" vs "asset"))"}},
        {R"({"data":[{"type":"asset","id":"nope"}]})",
         {"Failed to convert document resources into assets"}},
    };
    for (const auto& b : bad) {
        const auto r = serve("POST", "/assets/files", b.body);
        EXPECT_EQ(r.status, 400u) << b.body;
        const json errors = json::parse(r.body).at("errors");
        for (std::size_t i = 0; i < b.details.size(); ++i) {
            EXPECT_EQ(errors.at(i).at("detail"), b.details[i]) << b.body;
        }
    }
}

TEST_F(AssetsRoutesTest, FacesWithTheirIncludes) {
    seed_faces();
    // No include: the faces alone.
    json doc = get_ok(path_of(10) + "/faces");
    EXPECT_EQ(types(doc.at("data")), (std::vector<std::string>{"face", "face"}));
    EXPECT_FALSE(doc.contains("included"));

    // Kinds come in their fixed order whatever the order of the names; background faces
    // have no assessments read, the bodies come with the photo.
    doc = get_ok(path_of(10) +
                 "/faces?include=bodies,mouth,main_subject,looking_down,focus,eyes,eyes,Eyes");
    const json& inc = doc.at("included");
    EXPECT_EQ(types(inc), (std::vector<std::string>{"eye_assessment", "focus_assessment",
                                                    "mouth_assessment", "looking_down_assessment",
                                                    "main_subject_assessment", "body"}));
    const json& eye = inc[0];
    EXPECT_EQ(eye.at("id"), fid(21).to_simple());
    EXPECT_EQ(eye.at("relationships").at("face").at("data").at("id"), fid(1).to_simple());
    EXPECT_EQ(eye.at("attributes").at("open_eye"), 0.75);
    const json& focus = inc[1].at("attributes");
    EXPECT_EQ(focus.at("score").dump(), "100.0");
    EXPECT_EQ(focus.at("user_facing_score").dump(), "10");
    const json& mouth = inc[2].at("attributes");
    EXPECT_EQ(mouth.at("kissing"), static_cast<double>(0.7f));
    EXPECT_FALSE(mouth.contains("intention_to_kiss"));
    EXPECT_FALSE(mouth.contains("one_kissing"));
    EXPECT_EQ(inc[3].at("attributes").at("looking_down").dump(), "1");
    EXPECT_EQ(inc[4].at("id"), fid(1).to_simple());
    EXPECT_EQ(inc[4].at("relationships").at("face").at("data").at("id"), fid(1).to_simple());
    EXPECT_EQ(inc[4].at("attributes").at("not-important"), 0.125);
    EXPECT_EQ(inc[5].at("relationships").at("asset").at("data").at("id"), uid(10).to_simple());

    // Names it does not know include nothing, and no empty `included` is written.
    doc = get_ok(path_of(10) + "/faces?include=faces,%20eyes");
    EXPECT_FALSE(doc.contains("included"));
    // A photo without faces: no bodies read, an empty list.
    main.asset(11, 1, "/p/IMG_2");
    doc = get_ok(path_of(11) + "/faces?include=bodies");
    EXPECT_EQ(doc, (json{{"data", json::array()}}));
}

TEST_F(AssetsRoutesTest, FaceIncludesDropAKindThatFailsAndKeepTheOthers) {
    seed_faces();
    main.exec("DROP TABLE focus_assessments");
    std::vector<data::Face> faces = *bundle.faces->faces(uid(10));
    const std::vector<std::string> names = {"mouth", "focus", "eyes"};
    const auto included = get_face_includes(*bundle.assets, *bundle.faces, faces, names);
    std::vector<std::string> got;
    for (const auto& r : included) got.push_back(r.type);
    EXPECT_THAT(got, ElementsAre("eye_assessment", "mouth_assessment"));

    // Only background faces: no eye assessment, but the bodies of the first face's photo.
    std::vector<data::Face> background = {faces[0], faces[1]};
    for (auto& f : background) f.background = true;
    const std::vector<std::string> eyes_bodies = {"eyes", "bodies"};
    got.clear();
    for (const auto& r : get_face_includes(*bundle.assets, *bundle.faces, background, eyes_bodies))
        got.push_back(r.type);
    EXPECT_THAT(got, ElementsAre("body"));
}

TEST_F(AssetsRoutesTest, ObjectsAndAnimals) {
    main.asset(10, 1, "/p/IMG_1");
    main.exec(
        "INSERT INTO objects (id, asset_id, xmin, xmax, ymin, ymax, hot_point_x, hot_point_y, "
        "hot_point_heat) VALUES (" +
        lit(40) + ", " + lit(10) + ", 0, 0.5, 0, 0.5, 0.25, 0.5, 0.75), (" + lit(41) + ", " +
        lit(10) + ", 0, 0.5, 0, 0.5, 0.25, 0.5, NULL)");
    main.exec(
        "INSERT INTO animals (id, asset_id, xmin, xmax, ymin, ymax, label, confidence) "
        "VALUES (" +
        lit(42) + ", " + lit(10) + ", 0, 0.5, 0, 0.5, 'dog', 0.5)");
    const json objects = get_ok(path_of(10) + "/objects").at("data");
    ASSERT_EQ(objects.size(), 2u);
    for (const auto& o : objects) {
        EXPECT_EQ(o.at("relationships").at("asset").at("data").at("id"), uid(10).to_simple());
        if (o.at("id") == uid(40).to_simple()) {
            EXPECT_EQ(o.at("attributes").at("hot_point"),
                      (json{{"heat", 0.75}, {"x", 0.25}, {"y", 0.5}}));
        } else {
            EXPECT_FALSE(o.at("attributes").contains("hot_point"));
        }
    }
    const json animals = get_ok(path_of(10) + "/animals").at("data");
    ASSERT_EQ(animals.size(), 1u);
    EXPECT_EQ(animals[0].at("attributes").at("label"), "dog");
    EXPECT_EQ(animals[0].at("attributes").at("confidence"), 0.5);

    // A photo with nothing found, or no photo at all: an empty list.
    for (const std::string route : {"/objects", "/animals", "/faces", "/duplicate-diagnostics"}) {
        EXPECT_EQ(get_ok(path_of(99) + route), (json{{"data", json::array()}})) << route;
    }

    // Values that are not finite are written as null (SQLite cannot store a NaN).
    query::animals::Animal nan_animal{uid(42), uid(10),       0,     0.5f,
                                      0,       std::nanf(""), "cat", std::nanf("")};
    const auto r = animal_resource(nan_animal);
    EXPECT_TRUE(r.attributes.at("confidence").is_null());
    EXPECT_TRUE(r.attributes.at("ymax").is_null());
}

TEST_F(AssetsRoutesTest, DuplicateDiagnosticsSeenFromThePhoto) {
    for (int n : {10, 11, 12}) main.asset(n, 1, "/p/" + std::to_string(n));
    main.exec(
        "INSERT INTO duplicate_assessments (id, asset_id_a, asset_id_b, filtered_at_level, "
        "filtered_reason, msms_similarity, rotation_match) VALUES "
        "(" +
        lit(80) + ", " + lit(12) + ", " + lit(10) +
        ", 'metadata', 'metadata_msms_below_min', 0.5, 1), "
        "(" +
        lit(81) + ", " + lit(10) + ", " + lit(11) + ", NULL, NULL, NULL, NULL), (" + lit(82) +
        ", " + lit(11) + ", " + lit(10) + ", NULL, NULL, NULL, NULL), (" + lit(83) + ", " +
        lit(10) + ", " + lit(10) + ", NULL, NULL, NULL, NULL)");
    const json doc = get_ok(path_of(10) + "/duplicate-diagnostics");
    std::map<std::string, std::string> comparator;
    for (const auto& d : doc.at("data")) {
        EXPECT_EQ(d.at("type"), "duplicate_assessment");
        comparator[d.at("id")] = d.at("attributes").at("comparator_asset_id");
        EXPECT_EQ(d.at("relationships").at("asset").at("data").at("id"),
                  d.at("attributes").at("comparator_asset_id"));
    }
    EXPECT_EQ(comparator,
              (std::map<std::string, std::string>{{uid(80).to_simple(), uid(12).to_simple()},
                                                  {uid(81).to_simple(), uid(11).to_simple()},
                                                  {uid(82).to_simple(), uid(11).to_simple()},
                                                  {uid(83).to_simple(), uid(10).to_simple()}}));
    for (const auto& d : doc.at("data")) {
        if (d.at("id") != uid(81).to_simple()) continue;
        EXPECT_TRUE(d.at("attributes").at("filtered_at_level").is_null());
        EXPECT_TRUE(d.at("attributes").at("levels").at("metadata").at("msms_similarity").is_null());
    }
    // Each comparator once, by id.
    std::vector<std::string> included;
    for (const auto& a : doc.at("included")) included.push_back(a.at("id"));
    EXPECT_THAT(included,
                ElementsAre(uid(10).to_simple(), uid(11).to_simple(), uid(12).to_simple()));
}

}  // namespace
}  // namespace tavo::engine::handlers::assets::assets_handlers_test
