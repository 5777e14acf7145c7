/*
 * Runs the scenes task end to end on a small work list and checks what it does with each photo:
 * the update batches, the single retry, the skips counted for duplicates, the progress reports and
 * the final flush. Most tests swap the accumulator for a scripted one whose shared state says
 * which photos fail and records what arrived; one uses the engine's own, and one runs the
 * assessments task beside the scenes task. ScenesRun holds both ends of the feed, retry and
 * duplicate channels, so a test queues feed messages first, runs the task once, then drains the
 * other channels to see what was sent. The tests of defaults and learn-to-rank settings call the
 * settings functions directly, without a task.
 */
#include "engine/scan/project/scenes_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "capabilities/ai_model.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using assessments::SceneFeedMessage;
using base::log::Level;
using data::AssetStatus;
using testing::photo;
using testing::ProjectScanHarness;
using testing::uid;

// What the fake accumulator saw, and what it is told to answer.
struct FakeAccumulatorState {
    // Empty until the task asks for its accumulator, so a test asserts that it is set before
    // reading it.
    std::optional<SceneAccumulatorChoice> choice;
    // One entry per update call, in the order the calls answered. A call without photos leaves an
    // empty entry, and photos that failed are listed like the others.
    std::vector<std::vector<base::Uuid>> updates;
    // Per photo, how many of its next updates fail.
    std::map<base::Uuid, int> failing;
    // When set, the flush returns this error instead of success.
    std::optional<base::Error> flush_error;
    // Counts the calls, those that return an error included.
    int flushes = 0;
    // Awaited before each update answers, with the photos it was given.
    std::function<asio::awaitable<void>(const std::vector<base::Uuid>&)> before_answer;
};

// The task receives the accumulator as a unique_ptr and decides its lifetime, so everything a test
// scripts or reads lives in the shared state, which the fixture also holds.
class FakeAccumulator final : public scene::SceneAccumulator {
  public:
    explicit FakeAccumulator(std::shared_ptr<FakeAccumulatorState> state)
        : state_(std::move(state)) {}
    // Each photo with failures left uses one up and is reported as failed; the rest succeed. With
    // a count of 2, a photo fails in its first two updates and passes in the third. Failures are
    // settled before the hook is awaited, so changing the counts inside the hook does not alter
    // the answer being prepared.
    asio::awaitable<scene::SceneUpdateFailures> update(
        std::vector<const data::Asset*> assets) override {
        std::vector<base::Uuid> ids;
        scene::SceneUpdateFailures failures;
        for (const data::Asset* asset : assets) {
            ids.push_back(asset->id);
            auto failing = state_->failing.find(asset->id);
            if (failing != state_->failing.end() && failing->second > 0) {
                --failing->second;
                failures.emplace(asset->id, base::Error("no scene identity"));
            }
        }
        // The hook needs the ids, so it comes before they are moved into the record. While it
        // waits, this call is not yet listed in the updates.
        if (state_->before_answer) co_await state_->before_answer(ids);
        state_->updates.push_back(std::move(ids));
        co_return failures;
    }
    asio::awaitable<base::Result<void>> flush() override {
        ++state_->flushes;
        if (state_->flush_error) co_return *state_->flush_error;
        co_return base::Result<void>();
    }

  private:
    std::shared_ptr<FakeAccumulatorState> state_;
};

// The task takes plain asset records; only the group's main asset is kept, in work list order.
std::vector<data::Asset> records(const std::vector<data::AssetGroup>& groups) {
    std::vector<data::Asset> out;
    for (const auto& g : groups) out.push_back(g.asset);
    return out;
}

// Both ends are included: 2 and 3 give two photos. A first number above the last gives an empty
// list.
std::vector<data::AssetGroup> photos(int first, int last, AssetStatus status) {
    std::vector<data::AssetGroup> out;
    for (int n = first; n <= last; ++n) out.push_back(photo(n, status));
    return out;
}

// One run of the scenes task with a fake accumulator; the test queues the feed before the
// run (and closes it, unless `beside` feeds it while the task runs).
struct ScenesRun {
    // The channel ends are kept in optionals because they are handed over or dropped one at a
    // time: resetting one is how a test plays a task that has ended. The duplicate sender goes to
    // the context, where the scenes task finds it, and the fixture keeps just the receiver.
    ScenesRun() {
        auto [feed_tx_, feed_rx_] = base::mpsc::unbounded<SceneFeedMessage>();
        feed_tx.emplace(std::move(feed_tx_));
        feed_rx.emplace(std::move(feed_rx_));
        auto [retry_tx_, retry_rx_] = base::mpsc::unbounded<base::Uuid>();
        retry_tx.emplace(std::move(retry_tx_));
        retry_rx.emplace(std::move(retry_rx_));
        auto [dup_tx, dup_rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
        h.context->duplicate_requests = std::move(dup_tx);
        duplicates.emplace(std::move(dup_rx));
    }

    // Plays the assessments task reporting a finished photo. It needs the feed sender, so it must
    // come before the run, which drops it.
    void complete(const data::AssetGroup& group) {
        feed_tx->try_send(SceneFeedMessage::completed(group.asset));
    }
    void skip(const base::Uuid& id) { feed_tx->try_send(SceneFeedMessage::skipped(id)); }

    // Good for one call per fixture, since the feed receiver and the retry sender are moved into
    // the task. Photos are stored first unless the test has done so itself.
    base::Result<ProjectProgressCounter> run(const std::vector<data::AssetGroup>& work,
                                             bool per_scene_duplicates = true,
                                             bool os_floor_met = true) {
        if (!stored) h.store(work);
        // Dropping the sender does not lose what is queued: the task still reads those messages
        // and then sees the feed closed, which is what lets it flush and end. With the sender
        // alive it would go on waiting.
        feed_tx.reset();  // the assessments task has ended
        ScenesTaskInputs in{records(work),        h.context, std::move(*feed_rx),
                            std::move(*retry_tx), uid(1),    per_scene_duplicates};
        ScenesTaskServices services = fake_services(os_floor_met);
        // The coroutine fills this in when the task returns. If the harness comes back with it
        // still empty, the caller gets an error rather than a read of an empty optional.
        std::optional<base::Result<ProjectProgressCounter>> result;
        h.run([&]() -> asio::awaitable<void> {
            // The overload without services picks the engine's own, so the system version answer
            // passed to this method has no effect on that path.
            if (engine_services) {
                result = co_await scenes_task(std::move(in));
            } else {
                result = co_await scenes_task(std::move(in), std::move(services));
            }
        });
        if (!result) return base::Error("the scenes task did not end");
        return std::move(*result);
    }

    // The fake accumulator, without a prefetch.
    ScenesTaskServices fake_services(bool os_floor_met = true) {
        ScenesTaskServices services;
        services.os_floor_met = os_floor_met;
        // The fake reads nothing, and a prefetch would hold the test pool's one connection
        // while the progress reports look for an idle one.
        services.prefetch = [](const auto&, const auto&, const auto&) {
            return std::make_shared<scene::SceneMetadataPrefetch>();
        };
        // The lambda holds its own reference to the state, not a pointer to the fixture. It keeps
        // the whole choice, so that tests can check the algorithm and settings the task arrived
        // at.
        services.make_accumulator = [state = state](SceneAccumulatorChoice choice) {
            state->choice = std::move(choice);
            return std::make_unique<FakeAccumulator>(state);
        };
        return services;
    }

    // Empties the retry channel without waiting, so a second call returns nothing new. The
    // receiver must still be here: a test that drops it or hands it to the assessments task cannot
    // call this.
    std::vector<base::Uuid> retried() {
        std::vector<base::Uuid> out;
        for (auto r = retry_rx->try_recv(); r.ok(); r = retry_rx->try_recv()) out.push_back(*r);
        return out;
    }
    // Drains the duplicate requests and returns the photos of each as a separate list, so tests
    // also see how skips were grouped. Each request must carry the context's own progress and
    // interrupt objects, since the duplicate runner counts against those.
    std::vector<std::vector<base::Uuid>> counts() {
        std::vector<std::vector<base::Uuid>> out;
        for (auto r = duplicates->try_recv(); r.ok(); r = duplicates->try_recv()) {
            EXPECT_EQ(r->project_id, uid(1));
            EXPECT_EQ(r->progress, h.context->duplicate_progress);
            EXPECT_EQ(r->interrupted, h.context->interrupted);
            out.push_back(r->asset_ids);
        }
        return out;
    }

    // Room for every report: the tests read the counts the throttle publishes.
    ProjectScanHarness h{testing::roomy_pool()};
    std::shared_ptr<FakeAccumulatorState> state = std::make_shared<FakeAccumulatorState>();
    bool engine_services = false;  // the engine's accumulators instead of the fake
    bool stored = false;           // the test stored the work list itself
    std::optional<base::mpsc::Sender<SceneFeedMessage>> feed_tx;
    std::optional<base::mpsc::Receiver<SceneFeedMessage>> feed_rx;
    std::optional<base::mpsc::Sender<base::Uuid>> retry_tx;
    std::optional<base::mpsc::Receiver<base::Uuid>> retry_rx;
    std::optional<base::mpsc::Receiver<DuplicateDetectionRequest>> duplicates;
};

// The platform is the same either way; scene tagging is the one capability that differs, and
// without it nothing is reported as present.
std::shared_ptr<capabilities::Capabilities> capabilities_with(bool scene_tagging) {
    auto caps = std::make_shared<capabilities::Capabilities>(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
    if (scene_tagging) caps->update({std::string(capabilities::ai_model::kSceneSemanticTagging)});
    return caps;
}

// The first case meets all three conditions and each of the others drops one, so every condition
// is shown to be necessary by itself. Reroze++ is the fallback each time.
TEST(ScenesTask, DodidPlusPlus26NeedsItsConfigurationTheCapabilityAndARecentSystem) {
    feature_flags::ScenesPlusPlusConfig reroze;
    // Both configurations differ from their defaults, so the checks below can tell a flag that was
    // read from one that was ignored.
    reroze.enable_face_refinement = false;
    reroze.similarity_threshold = 0.5F;
    feature_flags::ScenePlusPlus26Config dodid;
    dodid.merge_noise = false;
    struct Case {
        const char* name;
        bool flag;
        bool capability;
        bool os;
        SceneAlgorithm expected;
    };
    for (const Case c : {
             Case{"all three", true, true, true, SceneAlgorithm::DodidPlusPlus26},
             Case{"no flag", false, true, true, SceneAlgorithm::RerozePlusPlus},
             Case{"no capability", true, false, true, SceneAlgorithm::RerozePlusPlus},
             Case{"system too old", true, true, false, SceneAlgorithm::RerozePlusPlus},
         }) {
        SCOPED_TRACE(c.name);
        ScenesRun r;
        std::vector<feature_flags::FeatureFlag> flags{feature_flags::FeatureFlag(reroze)};
        if (c.flag) flags.emplace_back(dodid);
        // The Reroze++ flag is set in all four cases, also where the other algorithm wins; that is
        // how the first case can show that its values are left unread.
        r.h.context->flags.replace(flags);
        r.h.context->capabilities = capabilities_with(c.capability);
        base::log::ScopedCapture capture(Level::Info);
        auto done = r.run(photos(2, 3, AssetStatus::UNDEFINED), true, c.os);
        ASSERT_TRUE(done.ok()) << done.error().chain();
        ASSERT_TRUE(r.state->choice);
        const auto& choice = *r.state->choice;
        EXPECT_EQ(choice.algorithm, c.expected);
        EXPECT_TRUE(capture->contains(Level::Info, "feature_flags: FeatureFlags"));
        const bool dodid_used = c.expected == SceneAlgorithm::DodidPlusPlus26;
        EXPECT_EQ(capture->contains(Level::Info, "Using Dodid++26 clustering algorithm"),
                  dodid_used);
        EXPECT_EQ(capture->contains(Level::Info, "Using Reroze++ clustering algorithm"),
                  !dodid_used);
        EXPECT_EQ(choice.project_id, uid(1));
        EXPECT_TRUE(choice.per_scene_duplicates);
        EXPECT_TRUE(choice.prefetch);
        ASSERT_EQ(choice.common.assets.size(), 2u);
        if (dodid_used) {
            // The Reroze++ flag is not read: its values are the defaults.
            EXPECT_EQ(choice.common.reroze, feature_flags::ScenesPlusPlusSettings{});
            ASSERT_TRUE(choice.dodid);
            feature_flags::ScenePlusPlus26Settings expected;
            expected.merge_noise = false;
            EXPECT_EQ(choice.dodid->settings, expected);
            // The sizes match the two tables spelled out in the next test: four label thresholds
            // and five pair thresholds.
            EXPECT_EQ(choice.dodid->scene_label_thresholds.size(), 4u);
            EXPECT_EQ(choice.dodid->scene_label_pair_thresholds.size(), 5u);
        } else {
            // The 0.5 and the false come from the flag; 30 and 2 were not set there and keep their
            // defaults.
            EXPECT_EQ(choice.common.reroze,
                      (feature_flags::ScenesPlusPlusSettings{30.0F, 0.5F, 2, false}));
            EXPECT_FALSE(choice.dodid);
        }
    }
}

// Pins the values used when no flag configures them, so a change to a default or a table row has
// to be made here too. The tables are compared as vectors, which makes the order of their rows
// part of the check.
TEST(ScenesTask, TheDefaultsAndTablesOfBothAlgorithms) {
    EXPECT_EQ(feature_flags::scenes_plus_plus_settings({}),
              (feature_flags::ScenesPlusPlusSettings{30.0F, 0.81F, 2, true}));
    const auto p = scene::scene_plus_plus_26_parameters(
        feature_flags::scene_plus_plus_26_settings(feature_flags::FlagSet{}));
    const auto& s = p.settings;
    EXPECT_EQ(s.initial_sequential_threshold, 0.72);
    EXPECT_EQ(s.initial_divergence_threshold, 0.14);
    EXPECT_EQ(s.base_2img_sequential_threshold, 0.82);
    EXPECT_EQ(s.base_3plus_sequential_threshold, 0.81);
    EXPECT_EQ(s.base_3plus_divergence_threshold, 0.085);
    EXPECT_EQ(s.partition_time_gap_seconds, 30.0);
    EXPECT_TRUE(s.enable_drift_detection);
    EXPECT_EQ(s.drift_min_scene_size, 6u);
    EXPECT_EQ(s.drift_reference_threshold, 0.74);
    EXPECT_TRUE(s.merge_noise);
    EXPECT_EQ(s.noise_merge_max_divergence, 0.1);
    using T = scene::SceneLabelThreshold;
    EXPECT_EQ(p.scene_label_thresholds, (std::vector<T>{{"group", 0.91, 0.0, false},
                                                        {"single", 0.83, 0.0, false},
                                                        {"grooming", 0.75, 0.0, true},
                                                        {"party", 0.73, 0.0, true}}));
    EXPECT_EQ(p.scene_label_pair_thresholds, (std::vector<T>{{"group", 0.86, 0.06, false},
                                                             {"single", 0.79, 0.04, false},
                                                             {"pair", 0.81, 0.07, false},
                                                             {"party", 0.73, 0.1, true},
                                                             {"grooming", 0.75, 0.1, true}}));
}

// In byte order an upper-case letter sorts before a lower-case one, so /shoot/A.CR3 (photo 3)
// comes first. Photos 2 and 4 share /shoot/a.CR3 and stay in work list order, and b (photo 1) is
// last. The ordinal map must agree with those positions: photo 3 at 0, photo 1 at 3.
TEST(ScenesTask, ThePhotosAreIndexedByPathInByteOrder) {
    ScenesRun r;
    auto work = photos(1, 4, AssetStatus::UNDEFINED);
    work[0].asset.path = "/shoot/b.CR3";
    work[1].asset.path = "/shoot/a.CR3";
    work[2].asset.path = "/shoot/A.CR3";
    work[3].asset.path = "/shoot/a.CR3";  // equal paths keep their order
    ASSERT_TRUE(r.run(work).ok());
    const auto& common = r.state->choice->common;
    std::vector<base::Uuid> order;
    for (const auto& a : common.assets) order.push_back(a.id);
    EXPECT_EQ(order, (std::vector<base::Uuid>{uid(3), uid(2), uid(4), uid(1)}));
    EXPECT_EQ(common.ordinal.at(uid(1)), 3u);
    EXPECT_EQ(common.ordinal.at(uid(3)), 0u);
}

// Photos 2 and 4 are ready by their stored status and form the first update. The 300 queued
// completions then split into 256 and 44.
TEST(ScenesTask, OneInitialUpdateOfTheReadyPhotosThenBatchesOfAtMost256) {
    ScenesRun r;
    auto work = photos(1, 5, AssetStatus::UNDEFINED);
    work[1].asset.status = AssetStatus::METADATA_AND_FACES_FOUND;
    work[3].asset.status = AssetStatus::COMPLETE;
    work[4].asset.status = AssetStatus::METADATAREAD;  // not ready for scenes
    // 300 completions queued before the task reads the feed.
    for (int i = 0; i < 300; ++i) r.complete(work[static_cast<std::size_t>(i % 5)]);
    base::log::ScopedCapture capture(Level::Info);
    auto done = r.run(work);
    ASSERT_TRUE(done.ok()) << done.error().chain();
    ASSERT_EQ(r.state->updates.size(), 3u);
    EXPECT_EQ(r.state->updates[0], (std::vector<base::Uuid>{uid(2), uid(4)}));
    EXPECT_EQ(r.state->updates[1].size(), 256u);
    EXPECT_EQ(r.state->updates[2].size(), 44u);
    EXPECT_EQ(r.state->flushes, 1);
    EXPECT_TRUE(capture->contains(
        Level::Info,
        "Existing assets initialised in scene accumulator, streaming further asset updates"));
    EXPECT_TRUE(capture->contains(Level::Info, "scenes task is finished"));
    // Progress counts photos, not messages: each of the five was completed 60 times, and two of
    // them were in the initial update as well, yet the count stays at 5.
    EXPECT_EQ(done->processed, 5u);
    EXPECT_EQ(done->total, 5u);
    EXPECT_TRUE(r.counts().empty());  // nothing was skipped
}

// The initial update is made even with nothing to put in it, hence one entry that is itself empty.
// No progress is reported, as there is no photo to count.
TEST(ScenesTask, AnEmptyWorkListStillUpdatesOnceAndFlushes) {
    ScenesRun r;
    auto done = r.run({});
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(r.state->updates, (std::vector<std::vector<base::Uuid>>{{}}));
    EXPECT_EQ(r.state->flushes, 1);
    EXPECT_TRUE(r.h.counts(r.h.events(), "scenes_processed").empty());
}

// The first failure comes in the initial update and sends a retry request. The queued completion
// stands for the photo returning from its new assessment; it fails again, and this time the photo
// is skipped instead of requested a second time.
TEST(ScenesTask, AFailedPhotoIsRetriedOnceThenSkipped) {
    ScenesRun r;
    auto work = photos(1, 3, AssetStatus::COMPLETE);
    r.state->failing[uid(1)] = 2;  // fails at the start and again after its retry
    r.complete(work[0]);           // the retried photo comes back
    base::log::ScopedCapture capture(Level::Warn);
    auto done = r.run(work);
    ASSERT_TRUE(done.ok());
    const auto id = uid(1).to_simple();
    EXPECT_TRUE(capture->contains(
        Level::Warn, fmt::format("Initial scene accumulation for asset {} failed: no scene "
                                 "identity, requesting reassessment",
                                 id)));
    EXPECT_TRUE(capture->contains(
        Level::Warn,
        fmt::format("Requesting retry for asset {} due to error: no scene identity", id)));
    EXPECT_TRUE(capture->contains(
        Level::Warn,
        fmt::format("Failed to run scene update for asset {}: no scene identity", id)));
    EXPECT_TRUE(capture->contains(
        Level::Warn,
        fmt::format("Asset {} has already been retried once, not retrying again", id)));
    EXPECT_EQ(r.retried(), std::vector<base::Uuid>{uid(1)});
    // Skipped at last: it still counts, for the scenes and for the duplicates.
    EXPECT_EQ(r.counts(), (std::vector<std::vector<base::Uuid>>{{uid(1)}}));
    // Photos 2 and 3 succeeded and photo 1 was skipped; all three count, so the stage can still
    // reach its total.
    EXPECT_EQ(done->processed, 3u);
}

// With the retry receiver gone, the request cannot be sent and nobody would assess the photo
// again. Waiting for it would leave the count one short, so the task logs an error and counts the
// photo as skipped after its first failure.
TEST(ScenesTask, APhotoFailingAfterTheAssessmentsEndedIsSkippedAtOnce) {
    ScenesRun r;
    auto work = photos(1, 2, AssetStatus::COMPLETE);
    r.state->failing[uid(2)] = 1;
    r.retry_rx.reset();  // the assessments task is gone
    base::log::ScopedCapture capture(Level::Warn);
    auto done = r.run(work);
    ASSERT_TRUE(done.ok());
    // The capture starts at Warn and so also holds errors. This message formats the id itself,
    // while the retry warnings use its simple form.
    EXPECT_TRUE(capture->contains(
        Level::Error, fmt::format("Failed to send retry request for asset {}: ", uid(2))));
    EXPECT_EQ(r.counts(), (std::vector<std::vector<base::Uuid>>{{uid(2)}}));
    EXPECT_EQ(done->processed, 2u);
}

// Runs both tasks together over the real feed and retry channels to hit a narrow moment: a retry
// request sent while the assessments task is finishing. Which side wins is not fixed, so the test
// accepts both outcomes and checks that each is consistent in itself.
TEST(ScenesTask, APhotoSentBackJustBeforeTheAssessmentsEndIsAssessedAgainAndCounted) {
    using namespace asio::experimental::awaitable_operators;
    ScenesRun r;
    const auto work = photos(2, 3, AssetStatus::UNDEFINED);
    // Stored by hand, because this test does not go through the fixture's run, which would
    // otherwise do it.
    r.h.store(work);
    // Photo 3 answers last, so its answer ends the metadata stage: the assessments task
    // waits for that status write with nothing else left to do. Photo 2 fails its scene
    // update once, and the update answers just then, woken by the write's event.
    r.h.runner->script(uid(3), {testing::ScriptedAnswer::delayed(std::chrono::milliseconds(200))});
    r.state->failing[uid(2)] = 1;
    // Subscribed before either task starts, so a status event sent between the check of the
    // database and the wait is queued rather than missed.
    auto events = r.h.notifier->sender().subscribe();
    bool held = false;
    r.state->before_answer = [&](const std::vector<base::Uuid>& ids) -> asio::awaitable<void> {
        // Holds back just the first update that contains photo 2. The initial update is empty
        // here, since neither photo is ready, and passes straight through, as does photo 2's
        // second update if it is assessed again.
        if (held || std::find(ids.begin(), ids.end(), uid(2)) == ids.end()) co_return;
        held = true;
        // Other events arrive on the same subscription, so the stored status is read again after
        // each one. A failed receive ends the wait.
        while ((r.h.db.integer("SELECT status FROM projects") & 0x2) == 0) {
            // Awaited before the test: some optimising compilers mishandle a co_await inside a
            // condition.
            const auto got = co_await base::async_recv(events);
            if (!got.ok()) co_return;
        }
    };
    auto [sample_tx, sample_rx] = base::mpsc::unbounded<base::Uuid>();
    data::Project project;
    project.id = uid(1);
    project.generate_previews = true;
    assessments::AssessmentInputs assessing{std::move(project),
                                            work,
                                            r.h.context,
                                            nullptr,
                                            {},
                                            std::move(*r.feed_tx),
                                            std::move(*r.retry_rx),
                                            std::move(sample_tx),
                                            7};
    // Moving from an optional leaves it engaged. The resets empty both, so the fixture keeps no
    // end of a channel that now belongs to the assessments task.
    r.feed_tx.reset();
    r.retry_rx.reset();
    ScenesTaskInputs scening{records(work),          r.h.context, std::move(*r.feed_rx),
                             std::move(*r.retry_tx), uid(1),      true};
    base::log::ScopedCapture capture(Level::Warn);
    std::optional<base::Result<ProjectProgressCounter>> assessed;
    std::optional<base::Result<ProjectProgressCounter>> counted;
    r.h.run([&]() -> asio::awaitable<void> {
        // The operator runs both tasks at once and resumes when both have returned, giving their
        // results as a pair.
        auto [a, s] = co_await (assessments::scan(std::move(assessing)) &&
                                scenes_task(std::move(scening), r.fake_services()));
        assessed.emplace(std::move(a));
        counted.emplace(std::move(s));
    });
    // Shows that the update with photo 2 really was held; without that, the checks below would
    // pass without having tested the overlap.
    ASSERT_TRUE(held);
    ASSERT_TRUE(assessed && counted);
    ASSERT_TRUE(assessed->ok()) << assessed->error().chain();
    ASSERT_TRUE(counted->ok()) << counted->error().chain();
    EXPECT_TRUE(capture->contains(
        Level::Warn, fmt::format("Requesting retry for asset {} due to error: no scene identity",
                                 uid(2).to_simple())));
    // Either the request was taken, and photo 2 was assessed again and fed again, or it was
    // refused, and the scenes side skipped the photo itself: the scenes count reaches the
    // whole shoot either way.
    const bool refused = capture->contains(
        Level::Error, fmt::format("Failed to send retry request for asset {}: ", uid(2)));
    std::size_t trips_2 = 0;
    for (const auto& trip : r.h.runner->trips()) trips_2 += trip.asset_id == uid(2);
    // A refused request leaves photo 2 with its first assessment alone; an accepted one adds a
    // second trip.
    EXPECT_EQ(trips_2, refused ? 1u : 2u);
    // Photo 2 is counted as skipped only when the request was refused. Once assessed again, its
    // second update succeeds and no skip is sent.
    EXPECT_EQ(r.counts(), refused ? std::vector<std::vector<base::Uuid>>{{uid(2)}}
                                  : std::vector<std::vector<base::Uuid>>{});
    EXPECT_EQ((*counted)->processed, 2u);
}

// No photo is ready at the start, so the first update is empty and the queued messages form one
// batch. Photo 3 fails and is asked for again, photos 2 and 4 are skipped and photo 1 succeeds.
// The two skips travel in a single request, in feed order.
TEST(ScenesTask, SkippedPhotosAreCountedForDuplicatesOnlyWhenPerSceneDuplicatesAreOn) {
    for (const bool per_scene : {true, false}) {
        SCOPED_TRACE(per_scene);
        ScenesRun r;
        auto work = photos(1, 4, AssetStatus::UNDEFINED);
        r.state->failing[uid(3)] = 1;
        r.complete(work[2]);  // fails, and is retried: not skipped
        r.skip(uid(2));
        r.skip(uid(4));
        r.complete(work[0]);
        auto done = r.run(work, per_scene);
        ASSERT_TRUE(done.ok());
        EXPECT_EQ(r.state->updates.size(), 2u);  // the initial one (empty) and one batch
        if (per_scene) {
            EXPECT_EQ(r.counts(), (std::vector<std::vector<base::Uuid>>{{uid(2), uid(4)}}));
        } else {
            EXPECT_TRUE(r.counts().empty());
        }
        EXPECT_EQ(r.retried(), std::vector<base::Uuid>{uid(3)});
        // Photos 1, 2 and 4 count whether or not per-scene duplicates are on: that setting governs
        // the duplicate requests, not the scenes progress.
        EXPECT_EQ(done->processed, 3u);  // photo 3 waits for its retry
    }
}

// Dropping the receiver makes the request for the skipped photo fail. The duplicates count is a
// side duty of this task, so the failure is logged and the scan goes on to a good result.
TEST(ScenesTask, AStoppedDuplicateTaskOnlyCostsAWarning) {
    ScenesRun r;
    r.duplicates.reset();
    r.skip(uid(1));
    base::log::ScopedCapture capture(Level::Warn);
    auto done = r.run(photos(1, 1, AssetStatus::UNDEFINED));
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(capture->contains(
        Level::Warn, fmt::format("Failed to enqueue 1 skipped asset(s) for the duplicates count "
                                 "of project {}: ",
                                 uid(1))));
}

// A report is due once the count has moved a full step since the last one, and it carries the
// actual count. Two ready photos stay silent; one more makes 3 and is reported. Five more make 7,
// reported once as 7, not as 3 and 6. One and one make 2, below the step, and the end of the task
// does not force a report.
TEST(ScenesTask, ProgressMovesInWholePercentStepsAndJumpsAreReportedWhole) {
    struct Case {
        const char* name;
        int ready;      // photos ready when the scan starts
        int completed;  // photos completed in one batch afterwards
        std::vector<std::uint64_t> reported;
    };
    // 250 photos: a step is 3 photos.
    for (const Case& c : {Case{"2 then 1", 2, 1, {3}}, Case{"2 then 5", 2, 5, {7}},
                          Case{"1 then 1", 1, 1, {}}, Case{"3 at the start", 3, 0, {3}}}) {
        SCOPED_TRACE(c.name);
        ScenesRun r;
        auto work = photos(1, 250, AssetStatus::UNDEFINED);
        for (int i = 0; i < c.ready; ++i)
            work[static_cast<std::size_t>(i)].asset.status = AssetStatus::COMPLETE;
        // Starts after the ready photos, so no photo is counted twice and the totals are simply
        // ready plus completed.
        for (int i = c.ready; i < c.ready + c.completed; ++i)
            r.complete(work[static_cast<std::size_t>(i)]);
        auto done = r.run(work);
        ASSERT_TRUE(done.ok());
        EXPECT_EQ(r.h.counts(r.h.events(), "scenes_processed"), c.reported);
    }
}

// The task wraps the accumulator's error: the message names the step that failed, and the cause is
// found further down the chain.
TEST(ScenesTask, AFailedFlushFailsTheTask) {
    ScenesRun r;
    r.state->flush_error = base::Error("database is locked");
    auto done = r.run(photos(1, 1, AssetStatus::COMPLETE));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "final scene flush failed");
    EXPECT_NE(done.error().chain().find("database is locked"), std::string::npos);
}

// The engine's accumulator in the task: the photos ready at the start and those completed
// later become scene rows, announced and handed to duplicate detection; a photo without a
// scene identity is asked for again once, then counted as skipped.
TEST(ScenesTask, WithTheEnginesAccumulatorThePhotosBecomeStoredAndAnnouncedScenes) {
    ScenesRun r;
    r.engine_services = true;
    auto work = photos(1, 4, AssetStatus::COMPLETE);
    work[3].asset.status = AssetStatus::UNDEFINED;
    // The photos go in before the identities that refer to them, so the test stores them itself
    // and sets the flag that keeps the run from storing them again.
    r.h.store(work);
    r.stored = true;
    // Photo 3 is left out on purpose: with no stored identity its update fails in the initial pass
    // and again when its completion is read.
    for (int n : {1, 2, 4}) {
        r.h.db.exec("INSERT INTO scene_assessments (asset_id, identity) VALUES (" +
                    query::testing::lit(n) + ", x'3F8000000000000000000000')");
    }
    r.complete(work[3]);  // photo 4 finishes during the scan
    r.complete(work[2]);  // photo 3 has no identity, again
    base::log::ScopedCapture capture(Level::Info);
    auto done = r.run(work);
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(done->processed, 4u);
    EXPECT_TRUE(capture->contains(Level::Info, "Using Reroze++ clustering algorithm"));
    EXPECT_TRUE(capture->contains(Level::Info, "scene metadata prefetch: 4 asset(s) read in "));
    EXPECT_TRUE(capture->contains(Level::Info, "scenes task is finished"));
    // The table has one row per photo in a scene, not one per scene, so the three photos with an
    // identity give three rows.
    EXPECT_EQ(r.h.db.integer("SELECT COUNT(*) FROM scenes"), 3);
    EXPECT_EQ(
        r.h.db.integer("SELECT COUNT(*) FROM scenes WHERE asset_id = " + query::testing::lit(3)),
        0);
    std::size_t ready = 0;
    for (const auto& [name, document] : r.h.events()) ready += name == "scene_ready" ? 1 : 0;
    EXPECT_GE(ready, 1u);
    EXPECT_EQ(r.retried(), (std::vector<base::Uuid>{uid(3)}));
    // The duplicates stage gets the scenes' photos and the skipped one.
    std::set<base::Uuid> per_scene;
    std::vector<std::vector<base::Uuid>> counted;
    // Drained here rather than with the fixture's counts(), which does not tell the kinds apart:
    // the engine's accumulator sends per-scene requests on the same channel as the skipped counts.
    for (auto q = r.duplicates->try_recv(); q.ok(); q = r.duplicates->try_recv()) {
        if (q->kind == DuplicateDetectionRequest::Kind::PerScene) {
            per_scene.insert(q->asset_ids.begin(), q->asset_ids.end());
        } else {
            counted.push_back(q->asset_ids);
        }
    }
    // Compared as a set, because how often a photo is sent and in which order is not what this
    // test fixes.
    EXPECT_EQ(per_scene, (std::set<base::Uuid>{uid(1), uid(2), uid(4)}));
    EXPECT_EQ(counted, (std::vector<std::vector<base::Uuid>>{{uid(3)}}));
}

// The penalty is taken from the file first, then from the flag, then from the default of -3. A
// value above zero is passed over as if absent: a file with 0.5 falls back to the flag's -1.5, and
// a flag of 2 with no file falls back to -3. Zero is accepted.
TEST(ScenesTask, TheLearnToRankSettingsOfAScan) {
    base::testing::TempDir dir;
    // Writes the configuration file with the given penalty and yields what the settings function
    // takes as its path, so each case reads its own value.
    auto section = [&](const std::string& penalty) {
        return dir.write("config.yml",
                         "learn2Rank:\n  primarySubjectMidblinkPenalty: " + penalty + "\n");
    };
    auto flags_with = [](std::optional<float> penalty) {
        feature_flags::Learn2RankConfig config;
        config.primary_subject_midblink_penalty = penalty;
        return feature_flags::FeatureFlags({feature_flags::FeatureFlag(config)});
    };
    // Nothing writes this file; it stands for an installation without a configuration.
    const auto absent = dir / "absent.yml";
    // Off: nothing is read, whatever the file says.
    EXPECT_EQ(scene::learn2rank_scan_settings(feature_flags::FeatureFlags(), section("-0.25")),
              std::nullopt);
    struct Case {
        const char* name;
        std::optional<float> flag;
        std::optional<std::string> file;
        float expected;
    };
    for (const Case& c : {
             Case{"the flag's value", -1.5F, std::nullopt, -1.5F},
             Case{"the file wins", -1.5F, "-0.25", -0.25F},
             Case{"a positive file value is ignored", -1.5F, "0.5", -1.5F},
             Case{"a positive flag value is ignored", 2.0F, std::nullopt, -3.0F},
             Case{"zero is a penalty", 0.0F, std::nullopt, 0.0F},
             Case{"nothing set", std::nullopt, std::nullopt, -3.0F},
         }) {
        SCOPED_TRACE(c.name);
        const auto path = c.file ? section(*c.file) : absent;
        EXPECT_EQ(scene::learn2rank_scan_settings(flags_with(c.flag), path), c.expected);
    }
    // With the flag off, the scene settings are the default-constructed ones.
    EXPECT_EQ(scene::load_learn2rank_scene_settings(feature_flags::FeatureFlags()),
              scene::Learn2RankSceneSettings{});
}

}  // namespace
}  // namespace tavo::engine::scan::project
