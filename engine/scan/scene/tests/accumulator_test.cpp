// The scene accumulators over a real database: each photo's stored scene inputs and
// metadata become scenes, the changed rows are written in one transaction and announced,
// per-scene duplicate requests follow, and failures keep photos out or leave the rows to
// the next batch. The metadata prefetch reads ahead and stops once the accumulator is gone.

#include "engine/scan/scene/accumulator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"
#include "query/scenes.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::scene {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

constexpr std::int64_t kMinute = 60'000;

template <typename T>
T run_sync(asio::io_context& io, asio::awaitable<T> body) {
    std::optional<T> out;
    auto wrapper = [](asio::awaitable<T> inner, std::optional<T>& slot) -> asio::awaitable<void> {
        slot.emplace(co_await std::move(inner));
    };
    asio::co_spawn(io, wrapper(std::move(body), out), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run_for(testing::kHang);
    return std::move(*out);
}

base::Timestamp at_millis(std::int64_t ms) {
    return base::Timestamp(std::chrono::milliseconds(ms));
}

// A shoot in a temporary database: photos of project 1 with a stored scene identity, the
// capture times their metadata gives, and the events and duplicate requests the
// accumulator sends.
struct Shoot {
    TestDb db;
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier = sse::SseNotifier::create(shutdown.token());
    base::broadcast::Receiver<sse::SseEvent> events = notifier->sender().subscribe();
    std::shared_ptr<ScanContext> context = testing::make_context(db.pool(), notifier);
    std::optional<base::mpsc::Receiver<DuplicateDetectionRequest>> duplicates;
    std::map<base::Uuid, data::Asset> assets;
    // What each photo's metadata says; read through `reader`, which counts its reads.
    std::map<base::Uuid, data::Metadata> metadata;
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    asio::io_context io;

    Shoot() {
        db.project(1);
        auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
        context->duplicate_requests = std::move(tx);
        duplicates.emplace(std::move(rx));
    }

    // Photo n taken at `ms`, whose identity points along axis `look` (0 to 2).
    void photo(int n, std::int64_t ms, int look, bool identity = true,
               data::AssetStatus status = data::AssetStatus::COMPLETE) {
        const std::string path = fmt::format("/shoot/IMG_{:04}.jpg", n);
        db.asset(n, 1, path);
        db.exec(fmt::format("UPDATE assets SET status = {} WHERE id = {}", status.bits(), lit(n)));
        if (identity) {
            std::string blob;
            for (int axis = 0; axis < 3; ++axis) blob += axis == look ? "3F800000" : "00000000";
            db.exec(
                fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES ({}, "
                            "x'{}')",
                            lit(n), blob));
        }
        data::Asset asset;
        asset.id = uid(n);
        asset.project_id = uid(1);
        asset.path = path;
        asset.status = status;
        assets[asset.id] = asset;
        data::Metadata m;
        m.capture_time = at_millis(ms);
        m.width = 6000;
        m.height = 4000;
        metadata[asset.id] = m;
    }

    SceneMetadataReader reader() {
        return [this](const data::AssetGroup& group) {
            ++*reads;
            SceneAssetMetadata out;
            out.metadata = metadata.at(group.asset.id);
            out.orientation = "landscape";
            return out;
        };
    }

    std::unique_ptr<ScenesPlusPlusAccumulator> reroze(bool dispatch = true,
                                                      SceneMetadataPrefetchHandle prefetch = {}) {
        std::vector<SceneAssetRef> refs;
        for (const auto& [id, asset] : assets) refs.push_back({id, asset.path});
        auto acc = std::make_unique<ScenesPlusPlusAccumulator>(
            build_accumulator_common(std::move(refs), {}, {}), context, uid(1), dispatch,
            prefetch ? prefetch : std::make_shared<SceneMetadataPrefetch>());
        acc->core().set_metadata_reader(reader());
        return acc;
    }

    std::unique_ptr<ScenePlusPlus26Accumulator> dodid() {
        std::vector<SceneAssetRef> refs;
        for (const auto& [id, asset] : assets) refs.push_back({id, asset.path});
        auto acc = std::make_unique<ScenePlusPlus26Accumulator>(
            scene_plus_plus_26_parameters({}), build_accumulator_common(std::move(refs), {}, {}),
            context, uid(1), false, true, std::make_shared<SceneMetadataPrefetch>());
        acc->core().set_metadata_reader(reader());
        return acc;
    }

    SceneUpdateFailures update(SceneAccumulator& acc, const std::vector<int>& ns) {
        std::vector<const data::Asset*> batch;
        for (int n : ns) batch.push_back(&assets.at(uid(n)));
        return run_sync(io, acc.update(std::move(batch)));
    }

    // Scene id -> photo numbers, from the stored rows.
    std::map<std::int64_t, std::set<int>> stored_scenes() {
        std::map<std::int64_t, std::set<int>> out;
        const auto n = db.integer("SELECT COUNT(*) FROM scenes");
        for (std::int64_t i = 0; i < n; ++i) {
            const auto scene = db.integer(
                fmt::format("SELECT scene_id FROM scenes ORDER BY asset_id LIMIT 1 OFFSET {}", i));
            const auto last = db.integer(fmt::format(
                "SELECT unicode(substr(asset_id, 16, 1)) FROM scenes ORDER BY asset_id LIMIT 1 "
                "OFFSET {}",
                i));
            out[scene].insert(static_cast<int>(last));
        }
        return out;
    }

    // The "scene_ready" events since the last call: each the photo numbers it lists.
    std::vector<std::set<std::string>> scene_ready() {
        std::vector<std::set<std::string>> out;
        for (auto r = events.try_recv(); r.ok(); r = events.try_recv()) {
            if (r->name != "scene_ready") continue;
            const auto json = nlohmann::json::parse(http::serialize_jsonapi_document(r->document));
            std::set<std::string> ids;
            for (const auto& row : json["data"]) {
                ids.insert(row["relationships"]["asset"]["data"]["id"].get<std::string>());
            }
            out.push_back(std::move(ids));
        }
        return out;
    }

    // The per-scene requests queued since the last call: scene id -> member photos.
    std::map<std::int32_t, std::vector<base::Uuid>> per_scene_requests() {
        std::map<std::int32_t, std::vector<base::Uuid>> out;
        for (auto r = duplicates->try_recv(); r.ok(); r = duplicates->try_recv()) {
            EXPECT_EQ(r->kind, DuplicateDetectionRequest::Kind::PerScene);
            EXPECT_EQ(r->project_id, uid(1));
            out[r->scene] = r->asset_ids;
        }
        return out;
    }
};

TEST(SceneAccumulator, AShootWithATimeGapBecomesTwoScenesWrittenAnnouncedAndDispatched) {
    Shoot s;
    for (int n = 1; n <= 3; ++n) s.photo(n, 1'000 * n, 0);
    for (int n = 4; n <= 5; ++n) s.photo(n, 10 * kMinute + 1'000 * n, 0);
    auto acc = s.reroze();
    base::log::ScopedCapture logs(Level::Debug);

    EXPECT_TRUE(s.update(*acc, {}).empty());  // an empty batch does nothing
    EXPECT_EQ(s.db.integer("SELECT COUNT(*) FROM scenes"), 0);

    EXPECT_TRUE(s.update(*acc, {1, 2, 3, 4, 5}).empty());
    const auto scenes = s.stored_scenes();
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes.begin()->second, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(std::next(scenes.begin())->second, (std::set<int>{4, 5}));
    EXPECT_EQ(s.db.integer("SELECT COUNT(*) FROM scenes WHERE orientation = 'landscape'"), 5);
    EXPECT_EQ(s.scene_ready().size(), 2u);
    const auto requests = s.per_scene_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.begin()->second.size(), 3u);
    EXPECT_EQ(acc->core().dispatched_total(), 2u);
    EXPECT_TRUE(logs->contains(Level::Debug,
                               "Dispatched 2 per-scene duplicate request(s) this cycle (2 total "
                               "this scan) for project " +
                                   uid(1).to_hyphenated()));
    EXPECT_EQ(acc->generator().next_scene_id(), 2);

    // A later photo of the second burst changes that scene only; the first is not
    // announced again, and a flush with nothing new announces nothing.
    s.photo(6, 10 * kMinute + 7'000, 0);
    EXPECT_TRUE(s.update(*acc, {6}).empty());
    const auto again = s.scene_ready();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].size(), 3u);
    EXPECT_EQ(s.per_scene_requests().size(), 1u);
    EXPECT_EQ(acc->core().dispatched_total(), 3u);
    EXPECT_EQ(s.stored_scenes().size(), 2u);

    auto flushed = run_sync(s.io, acc->flush());
    ASSERT_TRUE(flushed.ok()) << flushed.error().chain();
    EXPECT_TRUE(s.scene_ready().empty());
    EXPECT_TRUE(s.per_scene_requests().empty());
}

TEST(SceneAccumulator, PhotosThatCannotBeLoadedAreReportedAndTheOthersStillMakeScenes) {
    Shoot s;
    s.photo(1, 1'000, 0, /*identity=*/false);
    s.photo(2, 2'000, 0, /*identity=*/false);
    auto acc = s.reroze();
    base::log::ScopedCapture logs(Level::Info);

    // Every photo lacks its identity: nothing is grouped or written.
    const auto all = s.update(*acc, {1, 2});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at(uid(1)).message(), "missing scene identity");
    EXPECT_TRUE(logs->contains(Level::Error, "Failed to update asset " + uid(1).to_hyphenated() +
                                                 " in Reroze++ accumulator: missing scene "
                                                 "identity"));
    EXPECT_TRUE(logs->contains(Level::Warn,
                               "Reroze++ scene batch update failed for all assets: All assets "
                               "failed to update in Reroze++ accumulator"));
    EXPECT_EQ(s.db.integer("SELECT COUNT(*) FROM scenes"), 0);

    // One photo of three fails; the other two are grouped and written.
    s.photo(3, 3'000, 0);
    s.photo(4, 4'000, 0);
    s.db.exec("UPDATE scene_assessments SET identity = x'3F80' WHERE asset_id = " + lit(4));
    s.photo(5, 5'000, 0);
    data::Asset missing;
    missing.id = uid(9);  // never stored
    missing.path = "/shoot/IMG_0009.jpg";
    s.assets[missing.id] = missing;
    const auto some = s.update(*acc, {3, 4, 5, 9});
    EXPECT_EQ(some.size(), 2u);
    EXPECT_EQ(some.at(uid(4)).message(), "failed to get scene identity");
    EXPECT_EQ(some.at(uid(9)).message(),
              "Reroze++ accumulator could not read asset group from the database");
    EXPECT_EQ(s.stored_scenes().begin()->second, (std::set<int>{3, 5}));
}

// A photo whose stored identity is damaged (not a whole number of floats) is never grouped
// with a cut vector: its identity and the scene row an earlier scan gave it go, with one
// warning, and the scan's own record of it too; the other photos still make their scene.
TEST(SceneAccumulator, ADamagedIdentityDropsThePhotosIdentityAndItsStaleSceneRow) {
    Shoot s;
    for (int n = 1; n <= 3; ++n) s.photo(n, 1'000 * n, 0);
    auto acc = s.reroze();
    ASSERT_TRUE(s.update(*acc, {1, 2, 3}).empty());
    ASSERT_EQ(s.db.integer("SELECT COUNT(*) FROM scenes"), 3);

    // Photo 2's identity is damaged before the next update reads it again.
    s.db.exec("UPDATE scene_assessments SET identity = x'3F80000000' WHERE asset_id = " + lit(2));
    base::log::ScopedCapture logs(Level::Warn);
    const auto failed = s.update(*acc, {2, 3});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(query::scenes::is_damaged_identity(failed.at(uid(2))));
    EXPECT_EQ(failed.at(uid(2)).message(), "failed to get scene identity");
    EXPECT_TRUE(logs->contains(
        Level::Warn,
        "dropping the damaged scene identity and scene row of asset " + uid(2).to_hyphenated()));
    EXPECT_EQ(s.db.integer("SELECT COUNT(*) FROM scene_assessments WHERE asset_id = " + lit(2)), 0);
    EXPECT_EQ(s.db.integer("SELECT COUNT(*) FROM scenes WHERE asset_id = " + lit(2)), 0);
    EXPECT_EQ(acc->generator().record(uid(2)), nullptr);
    EXPECT_EQ(s.stored_scenes().begin()->second, (std::set<int>{1, 3}));
    for (const auto& [scene, members] : acc->generator().memberships()) {
        EXPECT_EQ(std::count(members.begin(), members.end(), uid(2)), 0);
    }
}

// A rescan of an unchanged shoot keeps every scene's number, the single-photo scene's too,
// whatever order its photos come in; a new scene of the rescan takes a number above them.
TEST(SceneAccumulator, ARescanKeepsTheNumbersOfUnchangedScenesAndNumbersNewOnesAboveThem) {
    Shoot s;
    for (int n = 1; n <= 2; ++n) s.photo(n, 1'000 * n, 0);
    s.photo(3, 30 * kMinute, 1);  // a scene of one photo
    for (int n = 4; n <= 5; ++n) s.photo(n, 60 * kMinute + 1'000 * n, 2);
    const auto scene_of = [&](int n) {
        return s.db.integer("SELECT scene_id FROM scenes WHERE asset_id = " + lit(n));
    };
    std::map<int, std::int64_t> first;
    {
        // The first scan meets the photos late ones first, as assessments may finish.
        auto acc = s.reroze();
        for (const std::vector<int>& batch : {std::vector<int>{3}, {4, 5}, {1, 2}}) {
            ASSERT_TRUE(s.update(*acc, batch).empty());
        }
        for (int n = 1; n <= 5; ++n) first[n] = scene_of(n);
        ASSERT_EQ(s.stored_scenes().size(), 3u);
        ASSERT_NE(first[3], first[1]);
        ASSERT_NE(first[3], first[4]);
    }
    // The rescan meets them all at once, in capture order.
    s.photo(6, 90 * kMinute, 0);
    auto rescan = s.reroze();
    ASSERT_TRUE(s.update(*rescan, {1, 2, 3, 4, 5, 6}).empty());
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(scene_of(n), first[n]) << n;
    std::int64_t highest = 0;
    for (const auto& [n, scene] : first) highest = std::max(highest, scene);
    EXPECT_GT(scene_of(6), highest);
    EXPECT_EQ(s.stored_scenes().size(), 4u);
}

TEST(SceneAccumulator, AFailedWriteRollsTheBatchBackAndTheNextBatchWritesItAgain) {
    Shoot s;
    for (int n = 1; n <= 3; ++n) s.photo(n, 1'000 * n, 0);
    auto acc = s.reroze();
    s.db.exec("CREATE TRIGGER refuse BEFORE INSERT ON scenes WHEN NEW.asset_id = " + lit(2) +
              " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    base::log::ScopedCapture logs(Level::Info);
    EXPECT_TRUE(s.update(*acc, {1, 2}).empty());  // a persist failure is not a photo's
    EXPECT_EQ(s.db.integer("SELECT COUNT(*) FROM scenes"), 0);
    EXPECT_TRUE(logs->contains(Level::Warn,
                               "Reroze++ scene batch persist failed (rows re-emit "
                               "next batch): Failed to persist scene info for asset " +
                                   uid(2).to_hyphenated()));
    EXPECT_TRUE(s.scene_ready().empty());
    EXPECT_TRUE(acc->generator().rows().empty());

    s.db.exec("DROP TRIGGER refuse");
    EXPECT_TRUE(s.update(*acc, {3}).empty());
    EXPECT_EQ(s.db.integer("SELECT COUNT(*) FROM scenes"), 3);
    EXPECT_EQ(s.scene_ready().size(), 1u);
}

TEST(SceneAccumulator, APhotoDeletedDuringTheScanIsSkippedAndForgotten) {
    Shoot s;
    for (int n = 1; n <= 3; ++n) s.photo(n, 1'000 * n, 0);
    auto acc = s.reroze();
    // Photo 2 is loaded, then deleted before its row is written.
    for (int n = 1; n <= 3; ++n) {
        auto record = run_sync(s.io, acc->core().load_asset(s.assets.at(uid(n))));
        ASSERT_TRUE(record.ok()) << record.error().chain();
        acc->core().generator().receive_asset_data(std::move(record).value());
    }
    s.db.exec("DELETE FROM assets WHERE id = " + lit(2));
    base::log::ScopedCapture logs(Level::Debug);
    auto flushed = run_sync(s.io, acc->flush());
    ASSERT_TRUE(flushed.ok()) << flushed.error().chain();
    EXPECT_TRUE(logs->contains(
        Level::Debug,
        "Skipping scene row for asset " + uid(2).to_hyphenated() + " — deleted during the scan"));
    EXPECT_EQ(s.stored_scenes().begin()->second, (std::set<int>{1, 3}));
    EXPECT_EQ(acc->generator().record(uid(2)), nullptr);
    EXPECT_FALSE(acc->generator().rows().contains(uid(2)));
    for (const auto& [scene, members] : acc->generator().memberships()) {
        EXPECT_EQ(std::count(members.begin(), members.end(), uid(2)), 0);
    }
    const auto announced = s.scene_ready();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].size(), 2u);
    const auto requests = s.per_scene_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.begin()->second, (std::vector<base::Uuid>{uid(1), uid(3)}));
}

TEST(SceneAccumulator, DispatchOffOrARunnerGoneStillAnnouncesEveryScene) {
    struct Case {
        const char* name;
        bool dispatch;
        bool runner_gone;
        std::uint64_t total;
        bool warned;
    };
    for (const Case& c :
         {Case{"dispatch off", false, false, 0, false}, Case{"runner gone", true, true, 2, true}}) {
        SCOPED_TRACE(c.name);
        Shoot s;
        s.photo(1, 1'000, 0);
        s.photo(2, 20 * kMinute, 1);
        if (c.runner_gone) s.duplicates.reset();
        auto acc = s.reroze(c.dispatch);
        base::log::ScopedCapture logs(Level::Warn);
        EXPECT_TRUE(s.update(*acc, {1, 2}).empty());
        EXPECT_EQ(s.scene_ready().size(), 2u);
        if (!c.runner_gone) EXPECT_TRUE(s.per_scene_requests().empty());
        EXPECT_EQ(acc->core().dispatched_total(), c.total);
        EXPECT_EQ(logs->contains(Level::Warn,
                                 "Failed to enqueue per-scene duplicate detection for "
                                 "scene 0 in project " +
                                     uid(1).to_hyphenated() + " (duplicate runner closed)"),
                  c.warned);
    }
}

TEST(SceneAccumulator, TheLearnToRankRecordIsReadOnlyWithItsFlagAndABadOneIsOnlyWarnedAbout) {
    for (const bool flag : {false, true}) {
        SCOPED_TRACE(flag ? "flag on" : "flag off");
        Shoot s;
        if (flag) {
            s.context->flags = feature_flags::FeatureFlags(
                {feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::Learn2Rank)});
        }
        s.photo(1, 1'000, 0);
        s.photo(2, 2'000, 0);
        // A damaged record (tag byte 7) for photo 1, a good one (raw score 1.0) for photo 2.
        s.db.exec(
            "INSERT INTO asset_scene_ranking (asset_id, scene_ranking_blob, model_version) "
            "VALUES (" +
            lit(1) + ", x'0000803F07', 3), (" + lit(2) + ", x'0000803F000000', 3)");
        auto acc = s.reroze();
        base::log::ScopedCapture logs(Level::Warn);
        EXPECT_TRUE(s.update(*acc, {1, 2}).empty());
        EXPECT_EQ(logs->contains(Level::Warn, "failed to decode learn2rank blob for asset " +
                                                  uid(1).to_hyphenated()),
                  flag);
        EXPECT_FALSE(acc->generator().record(uid(1))->learn2rank);
        EXPECT_EQ(acc->generator().record(uid(2))->learn2rank.has_value(), flag);
    }
}

TEST(SceneAccumulator, DodidReadsSemanticTagsAndNamesItselfInItsErrors) {
    Shoot s;
    s.photo(1, 1'000, 0);
    s.photo(2, 2'000, 0);
    auto acc = s.dodid();
    EXPECT_TRUE(acc->generator().params().enable_face_refinement);
    EXPECT_TRUE(s.update(*acc, {1, 2}).empty());
    EXPECT_FALSE(acc->generator().record(uid(1))->semantic_tags);  // none stored
    EXPECT_EQ(s.db.integer("SELECT COUNT(*) FROM scenes"), 2);

    s.db.exec("DROP TABLE asset_semantic_tags");
    s.photo(3, 3'000, 0, /*identity=*/false);
    s.photo(4, 4'000, 0);
    base::log::ScopedCapture logs(Level::Error);
    const auto failures = s.update(*acc, {3, 4});
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures.at(uid(3)).message(), "missing scene identity");
    EXPECT_EQ(failures.at(uid(4)).message(), "failed to read semantic tags");
    EXPECT_TRUE(logs->contains(Level::Error, "in Dodid++26 accumulator: missing scene identity"));
}

// ---- metadata prefetch

// A scan's task races its stop signal: a stop ends the task's wait for a blocking job at
// once while the job runs on. The job must keep what it uses alive, the accumulator and
// the photos included, though the task and the accumulator are gone before it ends.
TEST(SceneAccumulator, AJobHeldWhileItsScanIsStoppedOutlivesTheAccumulatorSafely) {
    using namespace asio::experimental::awaitable_operators;
    struct Case {
        const char* name;
        bool batch;  // an update of the batch, else the load of one photo
    };
    for (const Case& c : {Case{"update", true}, Case{"load_asset", false}}) {
        SCOPED_TRACE(c.name);
        Shoot s;
        for (int n = 1; n <= 3; ++n) s.photo(n, 1'000 * n, 0);
        auto acc = s.reroze();
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto inner = s.reader();
        std::atomic<bool> first{true};
        acc->core().set_metadata_reader([&, inner](const data::AssetGroup& group) {
            if (first.exchange(false)) {
                entered.set_value();
                released.wait();
            }
            return inner(group);
        });
        const std::weak_ptr<AccumulatorCore> core = acc->core().shared_from_this();

        base::StopSource stop;
        std::promise<void> ended;
        // The photos live in the task's own frame, as the scan's do.
        auto task = [&, photos = s.assets]() -> asio::awaitable<void> {
            std::vector<const data::Asset*> batch;
            for (const auto& [id, asset] : photos) batch.push_back(&asset);
            auto work = [&]() -> asio::awaitable<void> {
                if (c.batch) {
                    (void)co_await acc->update(batch);
                } else {
                    (void)co_await acc->core().load_asset(*batch.front());
                }
            };
            co_await (work() || base::async_wait(stop.token()));
        };
        asio::co_spawn(s.io, std::move(task),
                       [&](const std::exception_ptr&) { ended.set_value(); });
        std::thread loop([&] { s.io.run_for(testing::kHang); });
        entered.get_future().wait();
        stop.request_stop();
        ended.get_future().wait();  // the task is over and its frame freed
        acc.reset();                // and so is the accumulator
        release.set_value();
        loop.join();
        const auto deadline = std::chrono::steady_clock::now() + testing::kHang;
        while (!core.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(core.expired());  // the job ended and let the core go
        // The held job read every photo it was given.
        EXPECT_EQ(*s.reads, c.batch ? 3 : 1);
    }
}

TEST(SceneMetadataPrefetch, ReadsAheadAndServesTheAccumulatorUntilAFullyAssessedRead) {
    Shoot s;
    s.photo(1, 1'000, 0, true, data::AssetStatus::COMPLETE);
    s.photo(2, 2'000, 0, true, data::AssetStatus::METADATA_AND_FACES_FOUND);
    std::vector<data::Asset> listed;
    for (const auto& [id, a] : s.assets) listed.push_back(a);
    base::log::ScopedCapture logs(Level::Info);
    auto prefetch = prefetch_scene_metadata(s.io.get_executor(), s.context, listed, s.reader());
    s.io.run_for(testing::kHang);  // until the prefetch ends
    EXPECT_TRUE(logs->contains(Level::Info, "scene metadata prefetch: 2 asset(s) read in "));
    EXPECT_EQ(*s.reads, 2);
    EXPECT_EQ(prefetch->size(), 2u);

    // The accumulator's loads come from the map; the photo not yet fully assessed is
    // copied, read twice and kept; the fully assessed one is taken out.
    auto acc = s.reroze(true, prefetch);
    EXPECT_TRUE(s.update(*acc, {1, 2}).empty());
    EXPECT_TRUE(s.update(*acc, {2}).empty());
    EXPECT_EQ(*s.reads, 2);
    EXPECT_EQ(prefetch->size(), 1u);
    EXPECT_EQ(acc->generator().record(uid(2))->capture_time_ms, 2'000);

    // Read from the file when the map has nothing for the photo.
    s.photo(3, 3'000, 0);
    EXPECT_TRUE(s.update(*acc, {3}).empty());
    EXPECT_EQ(*s.reads, 3);
}

TEST(SceneMetadataPrefetch, NothingListedOrNoRuntimeReadsNothingAhead) {
    Shoot s;
    base::log::ScopedCapture logs(Level::Debug);
    auto empty = prefetch_scene_metadata(s.io.get_executor(), s.context, {}, s.reader());
    s.io.run_for(testing::kHang);
    EXPECT_TRUE(logs->contains(Level::Info, "scene metadata prefetch: 0 asset(s) read in "));
    EXPECT_EQ(empty->size(), 0u);

    s.photo(1, 1'000, 0);
    auto off = prefetch_scene_metadata(std::nullopt, s.context, {s.assets.at(uid(1))}, s.reader());
    EXPECT_TRUE(logs->contains(Level::Debug, "the scene metadata prefetch is disabled"));
    EXPECT_EQ(off->size(), 0u);
    EXPECT_EQ(*s.reads, 0);
}

TEST(SceneMetadataPrefetch, DroppingTheAccumulatorStopsFurtherReads) {
    Shoot s;
    // One thread, so the reads run one after the other and the first can be held.
    s.context->blocking = std::make_shared<base::BlockingPool>("prefetch-test", 1);
    for (int n = 1; n <= 4; ++n) s.photo(n, 1'000 * n, 0);
    std::vector<data::Asset> listed;
    for (const auto& [id, a] : s.assets) listed.push_back(a);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    auto inner = s.reader();
    SceneMetadataReader held = [&, inner](const data::AssetGroup& group) {
        if (*s.reads == 0) {
            entered.set_value();
            released.wait();
        }
        return inner(group);
    };
    base::log::ScopedCapture logs(Level::Info);
    auto prefetch = prefetch_scene_metadata(s.io.get_executor(), s.context, listed, held);
    std::thread loop([&] { s.io.run_for(testing::kHang); });
    entered.get_future().wait();
    prefetch.reset();  // the accumulator is gone while the first read runs
    release.set_value();
    loop.join();
    EXPECT_EQ(*s.reads, 1);  // the running read finished; none started after
    EXPECT_TRUE(logs->contains(Level::Info, "scene metadata prefetch: 4 asset(s) read in "));
}

}  // namespace
}  // namespace tavo::engine::scan::scene
