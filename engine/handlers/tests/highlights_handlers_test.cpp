// The highlights route end to end on a temporary project database: the floor read from
// the query and echoed, the answer with the feature off and on, the scan-state and
// missing-project errors, and the groups of a seeded shoot.

#include "engine/handlers/highlights.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/capabilities.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::highlights {
namespace {

using nlohmann::json;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

class HighlightsRouteTest : public ::testing::Test {
  protected:
    HighlightsRouteTest()
        : registry(std::make_shared<engine::db::EngineDatabase>(db.pool())),
          blocking(std::make_shared<base::BlockingPool>("test-blocking", 2)) {
        db.project(1);
        build(false);
    }

    // `models`: the engine's capabilities with these models there; none: no capabilities.
    void build(bool enabled, std::optional<capabilities::AvailableModels> models = std::nullopt) {
        std::vector<feature_flags::FeatureFlag> flags;
        if (enabled) flags.emplace_back(feature_flags::ShootHighlightsClusteringConfig{});
        filters::HighlightsContext context;
        context.registry = registry;
        context.shared.feature_flags = feature_flags::FeatureFlags(std::move(flags));
        if (models) {
            context.shared.capabilities = std::make_shared<capabilities::Capabilities>(
                capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                           capabilities::ArchKind::X86_64},
                capabilities::PlatformRequirements::MetByBuild);
            context.shared.capabilities->update(*models);
        }
        context.blocking = blocking;
        tree = filters::highlights_route(std::move(context), handlers());
    }

    void photo(int n, int second) {
        db.asset(n, 1, "", ", capture_time, serial",
                 fmt::format(", '2024-06-01 10:00:{:02}', 'S1'", second));
    }
    void scene(int asset, int scene_id, const std::string& score) {
        db.exec(
            fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, context_type, "
                        "scene_ranking_score, orientation) VALUES ({}, {}, 0, 0, {}, "
                        "'landscape')",
                        lit(asset), scene_id, score));
    }
    // A two-value identity: (1, 0) or (0, 1), as big-endian floats.
    void identity(int asset, bool first_axis) {
        db.exec(fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES ({}, {})",
                            lit(asset),
                            first_axis ? "x'3f80000000000000'" : "x'000000003f800000'"));
    }
    void duplicate(int group, int asset, bool primary) {
        db.exec(fmt::format(
            "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
            "is_primary) VALUES ({}, {}, {}, {})",
            lit(group), lit(1), lit(asset), primary ? 1 : 0));
    }
    void set_status(int status) {
        db.exec(fmt::format("UPDATE projects SET status = {} WHERE id = {}", status, lit(1)));
    }

    http::Reply get(const std::string& project, const std::string& query = "") {
        http::Request request("GET", "/projects/" + project + "/highlights" + query, {});
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }
    http::Reply get(int project, const std::string& query = "") {
        return get(uid(project).to_hyphenated(), query);
    }
    static json body(const http::Reply& reply) { return json::parse(reply.body); }
    static std::string detail(const http::Reply& reply) {
        return body(reply).at("errors").at(0).at("detail");
    }
    static json attributes(const http::Reply& reply) {
        return body(reply).at("data").at("attributes");
    }

    TestDb db;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::shared_ptr<base::BlockingPool> blocking;
    http::BoxedFilter tree;
};

TEST_F(HighlightsRouteTest, FeatureOffAnswersAnEmptyProjectWhateverTheScanState) {
    // Scans not run, scenes stored: with the feature off neither is looked at.
    photo(10, 1);
    scene(10, 1, "0.5");
    const auto reply = get(1);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_THAT(reply.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                   "content-type", "application/vnd.api+json")));
    EXPECT_EQ(body(reply), json::parse(fmt::format(
                               R"({{"data":{{"type":"project","id":"{}","attributes":{{
                                 "undesirable_floor":-2.25,"enabled":false,
                                 "total_scene_count":0,"scored_scene_count":0,
                                 "eligible_scene_count":0,"dropped_scene_count":0}}}}}})",
                               uid(1).to_simple())));
}

// Switched on without the ranking model, the feature says it cannot run and names the
// model, whatever the scan state; with the model it goes on to the scan state.
TEST_F(HighlightsRouteTest, WithoutItsRankingModelTheFeatureIsOffAndNamesTheModel) {
    struct Case {
        const char* name;
        capabilities::AvailableModels models;
        unsigned status;
        std::optional<bool> enabled;
    };
    const std::vector<Case> cases{
        {"no model", {}, 200u, false},
        {"another model only", {"gaze"}, 200u, false},
        {"the ranking model", {"scene_ranking"}, 409u, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(true, c.models);
        const auto reply = get(1);
        ASSERT_EQ(reply.status, c.status) << reply.body;
        if (!c.enabled) continue;
        const auto a = attributes(reply);
        EXPECT_EQ(a.at("enabled"), *c.enabled);
        EXPECT_EQ(a.at("missing_model"), "scene_ranking");
        EXPECT_EQ(a.at("total_scene_count"), 0);
        EXPECT_FALSE(body(reply).contains("included"));
    }
}

TEST_F(HighlightsRouteTest, TheFloorIsEchoedAsSentAndMustBeFinite) {
    struct Case {
        std::string query;
        unsigned status;
        std::string text;  // the floor as written in the reply, or the error detail
    };
    const std::vector<Case> cases = {
        {"", 200, "-2.25"},
        {"?undesirable_floor=0.1", 200, "0.1"},
        {"?undesirable_floor=-1e-3&other=1", 200, "-0.001"},
        {"?undesirable_floor=3", 200, "3.0"},
        {"?undesirable_floor=inf", 400, "undesirable_floor must be a finite number"},
        {"?undesirable_floor=-inf", 400, "undesirable_floor must be a finite number"},
        {"?undesirable_floor=NaN", 400, "undesirable_floor must be a finite number"},
        // Beyond single precision: infinity, refused as such rather than as a bad query.
        {"?undesirable_floor=1e39", 400, "undesirable_floor must be a finite number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto reply = get(1, c.query);
        ASSERT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 200) {
            // The text itself, not only an equal double: 0.1 rather than 0.10000000149011612.
            const std::string member = "\"undesirable_floor\":" + c.text;
            const auto at = reply.body.find(member);
            ASSERT_NE(at, std::string::npos) << reply.body;
            EXPECT_NE(std::string(",}").find(reply.body.at(at + member.size())), std::string::npos)
                << reply.body;
        } else {
            EXPECT_EQ(detail(reply), c.text);
        }
    }
    // Text that is not a number never reaches the handler.
    for (const std::string query :
         {"?undesirable_floor=abc", "?undesirable_floor=1&undesirable_floor=2"}) {
        SCOPED_TRACE(query);
        const auto reply = get(1, query);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(reply.body.find("finite"), std::string::npos) << reply.body;
    }
}

TEST_F(HighlightsRouteTest, AMissingProjectIs404AndIncompleteScansAre409) {
    EXPECT_EQ(get(9).status, 404u);
    EXPECT_EQ(detail(get(9)), "Project not found");
    build(true);
    EXPECT_EQ(detail(get(9)), "Project not found");
    const auto reply = get(1);
    EXPECT_EQ(reply.status, 409u) << reply.body;
    EXPECT_EQ(detail(reply).rfind("highlights are not available: ", 0), 0u) << detail(reply);
}

TEST_F(HighlightsRouteTest, ScansCompleteWithoutScoredScenesGiveCountsAndNoGroups) {
    build(true);
    set_status(0x48);
    photo(10, 1);
    scene(10, 1, "NULL");
    const auto reply = get(1);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto doc = body(reply);
    EXPECT_FALSE(doc.contains("included"));
    EXPECT_EQ(doc.at("data").at("attributes"),
              json::parse(R"({"undesirable_floor":-2.25,"enabled":true,"total_scene_count":1,
                              "scored_scene_count":0,"eligible_scene_count":0,
                              "dropped_scene_count":0})"));
}

TEST_F(HighlightsRouteTest, AScannedShootAnswersItsGroupsWithStableIds) {
    build(true);
    set_status(0x48);
    // Scenes 1 and 2 have tops 10 and 11, duplicates of primary 12; scene 4's top 14 looks
    // unlike them; scene 5 is below the floor.
    for (int n : {10, 11, 12, 14, 15, 16}) photo(n, n);
    scene(10, 1, "0.4");
    scene(11, 2, "0.7");
    scene(12, 9, "-5");
    scene(14, 4, "0.2");
    scene(15, 4, "0.1");
    scene(16, 5, "-3");
    duplicate(80, 10, false);
    duplicate(80, 11, false);
    duplicate(80, 12, true);
    identity(12, true);
    identity(14, false);
    identity(16, true);

    // The hyphenated id of the path comes back as 32 hex digits.
    const auto reply = get(1);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto doc = body(reply);
    EXPECT_EQ(doc.at("data").at("id"), uid(1).to_simple());
    EXPECT_EQ(doc.at("data").at("attributes"),
              json::parse(R"({"undesirable_floor":-2.25,"enabled":true,"total_scene_count":5,
                              "scored_scene_count":5,"eligible_scene_count":3,
                              "dropped_scene_count":0})"));
    const auto group = [](int primary, std::vector<int> members) {
        json ids = json::array();
        for (int m : members) ids.push_back(uid(m).to_simple());
        return json{{"type", "highlight_group"},
                    {"id", operators::highlights::highlight_group_id(uid(primary)).to_simple()},
                    {"attributes",
                     {{"primary_asset_id", uid(primary).to_simple()}, {"member_asset_ids", ids}}}};
    };
    EXPECT_EQ(doc.at("included"), json::array({group(12, {10, 11, 12}), group(14, {14, 15})}));
    EXPECT_EQ(doc.size(), 2u);  // data and included only

    // Asked again, in the other id form, the same data gives the same document; a lower
    // floor lets scene 5 in.
    EXPECT_EQ(get(uid(1).to_simple()).body, reply.body);
    const auto lower = attributes(get(1, "?undesirable_floor=-4"));
    EXPECT_EQ(lower.at("eligible_scene_count"), 4);
    EXPECT_EQ(lower.at("undesirable_floor"), -4.0);
}

}  // namespace
}  // namespace tavo::engine::handlers::highlights
