// A local scan whose scenes reach the duplicate task: the scene accumulator writes the
// shoot's scenes and hands each to the duplicate runner, whose per-scene passes store the
// lookalike photos as a group with its primary, announced once the scan's duplicates are
// done; with learn-to-rank and highlights on, the scanned project answers its highlights. The
// per-photo trips are scripted; the stage models are absent, so the cascade judges by capture time
// and scene identity.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "capabilities/ai_model.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/handlers/highlights.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/scan/duplicates.hpp"
#include "engine/scan/project/local_scan.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"
#include "feature-flags/feature_flag.hpp"
#include "query/learn2rank.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using query::testing::lit;
using testing::photo;
using testing::ProjectScanHarness;
using testing::roomy_pool;
using testing::uid;

// Scans the shoot: three lookalike frames two seconds apart and a fourth that looks
// elsewhere, each with its stored scene identity (and learn-to-rank record when asked),
// through the scan's real tasks and the duplicate runner, with the flags given.
struct ScannedShoot {
    ProjectScanHarness h{roomy_pool()};
    data::Project project;
    std::optional<base::Result<void>> result;

    ScannedShoot(std::vector<feature_flags::FeatureFlag> flags, bool rankings) {
        const std::vector<data::AssetGroup> work{photo(1), photo(2), photo(3), photo(4)};
        h.store(work);
        for (int n = 1; n <= 4; ++n) {
            h.db.exec(
                fmt::format("UPDATE assets SET capture_time = '2024-06-01 10:00:{:02}', "
                            "iso = 400, serial = 'S1' WHERE id = {}",
                            2 * n, lit(n)));
            std::string blob;
            const int axis = n == 4 ? 1 : 0;
            for (int i = 0; i < 4; ++i) blob += i == axis ? "3F800000" : "00000000";
            h.db.exec(
                fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES "
                            "({}, x'{}')",
                            lit(n), blob));
            if (rankings) {
                query::learn2rank::Learn2RankRecord record;
                record.raw_score = 0.25F * static_cast<float>(n);
                query::learn2rank::store(*h.db.conn(), uid(n), record);
            }
        }
        h.db.exec("UPDATE projects SET status = 1");

        auto caps = std::make_shared<capabilities::Capabilities>(
            capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                       capabilities::ArchKind::X86_64},
            capabilities::PlatformRequirements::MetByBuild);
        namespace m = capabilities::ai_model;
        caps->update({std::string(m::kGaze), std::string(m::kBodyDetection),
                      std::string(m::kPoseEstimation),
                      std::string(m::kForegroundSegmentationBackbone),
                      std::string(m::kForegroundSegmentationDecoder)});
        h.context->capabilities = caps;
        h.context->flags.replace(std::move(flags));
        auto [requests_tx, requests_rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
        h.context->duplicate_requests = requests_tx;

        project.id = uid(1);
        project.status = data::ProjectStatus::DISCOVERED.to_i32();
        h.run([&, rx = std::move(requests_rx)]() mutable -> asio::awaitable<void> {
            const auto executor = co_await asio::this_coro::executor;
            auto runner = base::spawn_task(executor, duplicate_runner(std::move(rx), h.context),
                                           "duplicate runner");
            ProjectScanInputs inputs{
                h.context, nullptr, nullptr, nullptr, uid(1), ScanReason::update(), nullptr};
            auto list = work;
            result = co_await asset_scanning_local(std::move(list), project, inputs);
            h.context->duplicate_requests.close();
            (void)co_await base::async_join(runner);
        });
    }
};

feature_flags::FeatureFlag flag(feature_flags::FeatureFlagKind kind) {
    return feature_flags::FeatureFlag(kind);
}

TEST(SceneDuplicates, AScanWhoseScenesReachTheDuplicatePassesStoresTheirGroups) {
    ScannedShoot shoot({flag(feature_flags::FeatureFlagKind::DuplicateDetection)}, false);
    auto& h = shoot.h;
    const auto& result = shoot.result;
    const auto& project = shoot.project;
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().chain();
    EXPECT_TRUE(data::ProjectStatus::try_from(project.status)
                    ->contains(data::ProjectStatus::SCENES | data::ProjectStatus::DUPLICATES));

    // Every photo has its scene; the lookalikes share one.
    EXPECT_EQ(h.db.integer("SELECT COUNT(*) FROM scenes"), 4);
    EXPECT_EQ(h.db.integer("SELECT COUNT(DISTINCT scene_id) FROM scenes WHERE asset_id IN (" +
                           lit(1) + ", " + lit(2) + ", " + lit(3) + ")"),
              1);
    // The per-scene pass judged every pair of the scene.
    EXPECT_GT(h.db.integer("SELECT COUNT(*) FROM duplicate_assessments"), 0);

    // One group of lookalikes with one primary; the odd one out stays alone.
    EXPECT_EQ(h.db.integer("SELECT COUNT(DISTINCT duplicate_group_id) FROM "
                           "duplicate_group_assets"),
              1);
    EXPECT_GE(h.db.integer("SELECT COUNT(*) FROM duplicate_group_assets"), 2);
    EXPECT_EQ(
        h.db.integer("SELECT COUNT(*) FROM duplicate_group_assets WHERE asset_id = " + lit(4)), 0);
    EXPECT_EQ(h.db.integer("SELECT COUNT(*) FROM duplicate_group_assets WHERE is_primary"), 1);

    // Announced: the scenes, then the project's groups once its duplicates were done.
    std::size_t scene_ready = 0;
    std::optional<nlohmann::json> groups_ready;
    for (const auto& [name, document] : h.events()) {
        if (name == "scene_ready") ++scene_ready;
        if (name == "duplicate_groups_ready") groups_ready = document;
    }
    EXPECT_GE(scene_ready, 1u);
    ASSERT_TRUE(groups_ready.has_value());
    EXPECT_NE(groups_ready->dump().find("duplicate_group"), std::string::npos)
        << groups_ready->dump();
}

// The same scan with learn-to-rank and highlights on: the stored scenes carry their
// ranking scores, and the project answers its highlights over the route.
TEST(SceneDuplicates, AScannedShootAnswersItsHighlights) {
    ScannedShoot shoot(
        {flag(feature_flags::FeatureFlagKind::DuplicateDetection),
         flag(feature_flags::FeatureFlagKind::Learn2Rank),
         feature_flags::FeatureFlag(feature_flags::ShootHighlightsClusteringConfig{})},
        true);
    ASSERT_TRUE(shoot.result.has_value());
    ASSERT_TRUE(shoot.result->ok()) << shoot.result->error().chain();
    auto& h = shoot.h;
    EXPECT_EQ(h.db.integer("SELECT COUNT(*) FROM scenes WHERE scene_ranking_score IS NOT NULL"), 4);

    filters::HighlightsContext context;
    context.registry = std::make_shared<engine::db::EngineDatabase>(h.db.pool());
    context.shared.feature_flags = h.context->flags;
    context.blocking = std::make_shared<base::BlockingPool>("highlights-test", 2);
    const auto tree =
        filters::highlights_route(std::move(context), handlers::highlights::handlers());
    http::Request request("GET", "/projects/" + uid(1).to_hyphenated() + "/highlights", {});
    const auto reply = http::testing::final_reply(http::testing::run_filter(tree, request));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto doc = nlohmann::json::parse(reply.body);
    const auto& attributes = doc.at("data").at("attributes");
    EXPECT_EQ(attributes.at("enabled"), true);
    const auto scenes = h.db.integer("SELECT COUNT(DISTINCT scene_id) FROM scenes");
    EXPECT_EQ(attributes.at("total_scene_count"), scenes);
    EXPECT_EQ(attributes.at("scored_scene_count"), scenes);
    ASSERT_TRUE(doc.contains("included")) << reply.body;
    std::set<std::string> photos;
    for (int n = 1; n <= 4; ++n) photos.insert(uid(n).to_simple());
    ASSERT_FALSE(doc.at("included").empty());
    for (const auto& group : doc.at("included")) {
        EXPECT_EQ(group.at("type"), "highlight_group");
        EXPECT_TRUE(photos.contains(group.at("attributes").at("primary_asset_id"))) << group.dump();
    }
}

}  // namespace
}  // namespace tavo::engine::scan::project
