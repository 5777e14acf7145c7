// The style routes of the assets route set on a real operator over a temporary database:
// PATCH /assets/{id} for one photo and POST /assets/style for many, their request checks
// in order and what ends up in the `style` column.

#include "engine/handlers/asset_styles.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/handlers/assets.hpp"
#include "engine/handlers/tests/assets_routes_fixture.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::assets {
namespace {

using nlohmann::json;
using query::testing::lit;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const std::string kJsonApi = "application/vnd.api+json";
const std::string kStyleA = "0a0a0a0a-0a0a-0a0a-0a0a-0a0a0a0a0a0a";
const std::string kStyleB = "0b0b0b0b-0b0b-0b0b-0b0b-0b0b0b0b0b0b";
const std::string kModel = "0c0c0c0c-0c0c-0c0c-0c0c-0c0c0c0c0c0c";

// The stored text of a style: style_id first, model_id null when there is none.
std::string stored(const std::string& style, const std::optional<std::string>& model) {
    return "{\"style_id\":\"" + style +
           "\",\"model_id\":" + (model ? "\"" + *model + "\"" : std::string("null")) + "}";
}

class AssetStylesTest : public testing::AssetsRoutesFixture {
  protected:
    AssetStylesTest() {
        build_tree(route_context());
        main.project(1);
        // Project 2 lives in a read-only package.
        main.project(2, ", project_type", ", 2");
        for (int n : {10, 11, 12}) main.asset(n, 1);
        main.asset(20, 2);
        main.exec("UPDATE assets SET style = '" + stored(kStyleB, std::nullopt) + "'");
    }

    http::Reply serve(const std::string& method, const std::string& target,
                      const std::string& body) {
        http::Headers headers;
        headers.emplace_back("content-type", kJsonApi);
        headers.emplace_back("content-length", std::to_string(body.size()));
        http::Request request(method, target, std::move(headers));
        request.set_body(body);
        return reply_to(request);
    }

    // The stored style of photo n, or "NULL".
    std::string style_of(int n) {
        return main.text("SELECT coalesce(style, 'NULL') FROM assets WHERE id = " + lit(n));
    }

    static std::vector<std::string> details(const http::Reply& reply) {
        std::vector<std::string> out;
        const json doc = json::parse(reply.body);
        for (const auto& e : doc.at("errors")) out.push_back(e.at("detail"));
        return out;
    }

    static json resource(const std::string& type, const std::string& id,
                         std::optional<json> style) {
        json r{{"type", type}, {"id", id}, {"attributes", json::object()}};
        if (style) r["attributes"]["style"] = *style;
        return r;
    }
};

TEST_F(AssetStylesTest, PatchSetsAndClearsTheStyleOfOnePhoto) {
    const std::string path = "/assets/" + uid(10).to_hyphenated();
    // Any textual form of the same id matches the path.
    auto set = serve("PATCH", path,
                     json{{"data", resource("asset", uid(10).to_simple(),
                                            json{{"style_id", kStyleA}, {"model_id", nullptr}})}}
                         .dump());
    ASSERT_EQ(set.status, 204u) << set.body;
    EXPECT_TRUE(set.body.empty());
    EXPECT_EQ(style_of(10), stored(kStyleA, std::nullopt));

    set = serve("PATCH", path,
                json{{"data", resource("asset", "{" + uid(10).to_hyphenated() + "}",
                                       json{{"model_id", kModel}, {"style_id", kStyleA}})}}
                    .dump());
    ASSERT_EQ(set.status, 204u) << set.body;
    EXPECT_EQ(style_of(10), stored(kStyleA, kModel));

    const auto cleared =
        serve("PATCH", path,
              json{{"data", resource("asset", uid(10).to_simple(), json(nullptr))}}.dump());
    ASSERT_EQ(cleared.status, 204u) << cleared.body;
    EXPECT_EQ(style_of(10), "NULL");
    EXPECT_EQ(style_of(11), stored(kStyleB, std::nullopt));
}

TEST_F(AssetStylesTest, PatchRefusalsInTheirOrderAndNothingWritten) {
    const std::string id = uid(10).to_simple();
    const json good_style{{"style_id", kStyleA}};
    struct Case {
        std::string name;
        std::string target;
        std::string body;
        unsigned status;
        std::vector<std::string> details;
    };
    const std::string path = "/assets/" + uid(10).to_hyphenated();
    const std::vector<Case> cases = {
        {"no data", path, R"({"meta":{}})", 400, {"Request document has no data attribute"}},
        {"null data", path, R"({"data":null})", 400, {"Request document has no data attribute"}},
        {"a list",
         path,
         R"({"data":[]})",
         400,
         {"Expected a single data value in JSON:API request"}},
        {"another type",
         path,
         json{{"data", resource("assets", id, good_style)}}.dump(),
         409,
         {"Failed to parse asset resource", "Resource has invalid type, should be \"asset\""}},
        {"style without style_id",
         path,
         json{{"data", resource("asset", id, json{{"model_id", kModel}})}}.dump(),
         400,
         {"Failed to parse asset resource", "'style' attribute is not a valid value"}},
        {"style not an object",
         path,
         json{{"data", resource("asset", id, json(kStyleA))}}.dump(),
         400,
         {"Failed to parse asset resource", "'style' attribute is not a valid value"}},
        {"bad style before bad id",
         path,
         json{{"data", resource("asset", "nope", json{{"style_id", 3}})}}.dump(),
         400,
         {"Failed to parse asset resource", "'style' attribute is not a valid value"}},
        {"bad id",
         path,
         json{{"data", resource("asset", "nope", good_style)}}.dump(),
         400,
         {"Failed to parse asset resource", "Failed to parse id as UUID"}},
        {"other id",
         path,
         json{{"data", resource("asset", uid(11).to_simple(), good_style)}}.dump(),
         409,
         {"Resource id doesn't match id given in URL"}},
        {"no style attribute",
         path,
         json{{"data", resource("asset", id, std::nullopt)}}.dump(),
         400,
         {"Request has no updatable attributes"}},
        {"unknown photo",
         "/assets/" + uid(99).to_simple(),
         json{{"data", resource("asset", uid(99).to_hyphenated(), good_style)}}.dump(),
         404,
         {"Asset " + uid(99).to_hyphenated() + " not found in the database"}},
        {"read-only package",
         "/assets/" + uid(20).to_simple(),
         json{{"data", resource("asset", uid(20).to_simple(), good_style)}}.dump(),
         409,
         {"Project " + uid(2).to_hyphenated() + " is a read-only package"}},
    };
    for (const auto& c : cases) {
        const auto reply = serve("PATCH", c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(details(reply), c.details) << c.name;
    }
    for (int n : {10, 20}) EXPECT_EQ(style_of(n), stored(kStyleB, std::nullopt)) << n;
}

TEST_F(AssetStylesTest, PostWritesManyPhotosAndListsUnknownOnes) {
    const json body{
        {"data", json::array({
                     resource("asset", uid(10).to_simple(), json{{"style_id", kStyleA}}),
                     resource("asset", uid(11).to_hyphenated(), json(nullptr)),
                     resource("asset", uid(98).to_simple(), json{{"style_id", kStyleA}}),
                     // The same photo again: the later change wins and counts once.
                     resource("asset", uid(10).to_simple(),
                              json{{"style_id", kStyleA}, {"model_id", kModel}}),
                 })}};
    const auto reply = serve("POST", "/assets/style", body.dump());
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json doc = json::parse(reply.body);
    EXPECT_EQ(doc.count("data"), 0u);
    EXPECT_EQ(doc.at("meta").at("applied"), 2);
    EXPECT_THAT(doc.at("meta").at("skipped"), ElementsAre(uid(98).to_simple()));
    EXPECT_EQ(style_of(10), stored(kStyleA, kModel));
    EXPECT_EQ(style_of(11), "NULL");
    EXPECT_EQ(style_of(12), stored(kStyleB, std::nullopt));

    const auto empty = serve("POST", "/assets/style", R"({"data":[]})");
    ASSERT_EQ(empty.status, 200u) << empty.body;
    EXPECT_EQ(json::parse(empty.body), json::parse(R"({"meta":{"applied":0,"skipped":[]}})"));
}

TEST_F(AssetStylesTest, PostRefusalsWriteNothing) {
    const json style{{"style_id", kStyleA}};
    const auto ok = [&](int n) { return resource("asset", uid(n).to_simple(), style); };
    struct Case {
        std::string name;
        std::string body;
        unsigned status;
        std::vector<std::string> details;
    };
    const std::vector<Case> cases = {
        {"one resource",
         json{{"data", ok(10)}}.dump(),
         400,
         {"Expected primary data to be a list of resources."}},
        {"no data", R"({"meta":{}})", 400, {"Expected primary data to be a list of resources."}},
        {"third without style",
         json{{"data",
               json::array({ok(10), ok(11), resource("asset", uid(12).to_simple(), std::nullopt)})}}
             .dump(),
         400,
         {"Resource " + uid(12).to_simple() + " has no style attribute"}},
        {"another type",
         json{{"data", json::array({ok(10), resource("assets", "x", style)})}}.dump(),
         409,
         {"Failed to parse asset resource", "Resource has invalid type, should be \"asset\""}},
        // The first photo decides the database and its project must be writable.
        {"package first",
         json{{"data", json::array({ok(20), ok(10)})}}.dump(),
         409,
         {"Project " + uid(2).to_hyphenated() + " is a read-only package"}},
    };
    for (const auto& c : cases) {
        const auto reply = serve("POST", "/assets/style", c.body);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(details(reply), c.details) << c.name;
    }
    for (int n : {10, 11, 20}) EXPECT_EQ(style_of(n), stored(kStyleB, std::nullopt)) << n;

    // A failing statement rolls every change back and names the failure.
    main.exec("CREATE TRIGGER refuse AFTER UPDATE OF style ON assets WHEN NEW.id = " + lit(11) +
              " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto failed =
        serve("POST", "/assets/style", json{{"data", json::array({ok(10), ok(11)})}}.dump());
    EXPECT_EQ(failed.status, 500u) << failed.body;
    EXPECT_EQ(details(failed).at(0), "Failed to set asset styles");
    EXPECT_EQ(style_of(10), stored(kStyleB, std::nullopt));
}

}  // namespace
}  // namespace tavo::engine::handlers::assets
