/*
 * Runs the assessments scan over stored photos against a scripted runner, and checks what comes
 * out: the trips taken, the messages fed to the scenes side, the events, the log lines, the
 * database rows and the final result. A test scripts answers for chosen photos, hands a list to a
 * fresh fixture and reads the fixture's channel ends once the scan has returned. The scan takes
 * over its own channel ends, so a fixture serves one run only, and a closed feed proves that the
 * scan has let go of them. Where a test must act during the scan, a second coroutine runs beside
 * it on the same thread and asks for retries.
 */
#include "engine/scan/project/assessment_scheduling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/asset_deletion.hpp"
#include "engine/scan/model_unavailable.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"
#include "features/active_asset_priority.hpp"

namespace tavo::engine::scan::project::assessments {
namespace {

namespace asio = boost::asio;
using data::AssetStatus;
using testing::photo;
using testing::ProjectScanHarness;
using testing::ScriptedAnswer;
using testing::uid;

// Both bounds are included, and a last number below the first gives an empty list: photos(2, 1) is
// how the progress table below gets zero complete photos.
std::vector<data::AssetGroup> photos(int first, int last,
                                     AssetStatus status = AssetStatus::UNDEFINED) {
    std::vector<data::AssetGroup> out;
    for (int n = first; n <= last; ++n) out.push_back(photo(n, status));
    return out;
}

// One run of the assessments task over stored photos, with the channels it feeds.
struct AssessmentRun {
    // Each channel end goes into an optional, so that a single end can later be moved into the
    // scan or into a test's coroutine while the fixture keeps its partner.
    AssessmentRun() {
        auto [order_tx_, order_rx] = base::watch::channel<ScanOrder>(ScanOrder{});
        order_tx.emplace(std::move(order_tx_));
        handles = std::make_shared<ScanOrderHandle>(ScanOrderHandle{
            std::move(order_rx), std::make_shared<features::ActiveAssetPriority>()});
        auto [scene_tx_, scene_rx_] = base::mpsc::unbounded<SceneFeedMessage>();
        scene_tx.emplace(std::move(scene_tx_));
        scene_rx.emplace(std::move(scene_rx_));
        auto [retry_tx_, retry_rx_] = base::mpsc::unbounded<base::Uuid>();
        retry_tx.emplace(std::move(retry_tx_));
        retry_rx.emplace(std::move(retry_rx_));
        auto [sample_tx_, sample_rx_] = base::mpsc::unbounded<base::Uuid>();
        sample_tx.emplace(std::move(sample_tx_));
        sample_rx.emplace(std::move(sample_rx_));
    }

    // Runs the task once over `list` (stored first); the task owns its channel ends.
    // `beside` runs next to the task on the same thread.
    base::Result<ProjectProgressCounter> run(
        std::vector<data::AssetGroup> list, std::vector<base::Uuid> sample = {},
        std::function<asio::awaitable<void>()> beside = nullptr) {
        // Storing has to come before the inputs are built, because the list is moved into them and
        // would be empty afterwards.
        h.store(list);
        data::Project project;
        project.id = uid(1);
        project.generate_previews = true;
        // Moving out of the optionals leaves them engaged but holding spent channel ends, so a
        // second run() on the same fixture would hand over ends that are already used up. The
        // partners stay behind: scene_rx and sample_rx to read the output, retry_tx to ask for a
        // photo again.
        AssessmentInputs in{std::move(project),
                            std::move(list),
                            h.context,
                            handles,
                            std::move(sample),
                            std::move(*scene_tx),
                            std::move(*retry_rx),
                            std::move(*sample_tx),
                            7};
        // Stays empty unless the coroutine gets past its co_await, which lets a scan that never
        // returned be told apart from one that returned an error.
        std::optional<base::Result<ProjectProgressCounter>> result;
        h.run([&]() -> asio::awaitable<void> {
            // The spawned coroutine is detached, so nothing here waits for it or sees its outcome.
            // A coroutine made from a lambda reads its captures through the lambda object; that
            // object is the copy inside `beside`, which lives until run() returns.
            if (beside)
                asio::co_spawn(co_await asio::this_coro::executor, beside(), asio::detached);
            result = co_await scan(std::move(in));
        });
        if (!result) return base::Error("the assessments task did not end");
        return std::move(*result);
    }

    // The scene feed as (kind, id) pairs; the feed is closed once the task ended.
    std::vector<std::pair<SceneFeedMessage::Kind, base::Uuid>> feed() {
        // Empties the channel, so a second call returns nothing and callers keep the result if
        // they need it twice.
        std::vector<std::pair<SceneFeedMessage::Kind, base::Uuid>> out;
        for (auto r = scene_rx->try_recv(); r.ok(); r = scene_rx->try_recv())
            out.emplace_back(r->kind, r->asset_id);
        // Closed, and not merely empty, means every sender is gone. This holds only after run(),
        // which moved the fixture's own sender into the scan; before that the channel would still
        // be open.
        EXPECT_EQ(scene_rx->try_recv().status(), base::RecvStatus::Closed);
        return out;
    }
    // Unlike feed(), this stops at the first failed receive without asking whether the channel was
    // closed or just empty.
    std::vector<base::Uuid> sampled() {
        std::vector<base::Uuid> out;
        for (auto r = sample_rx->try_recv(); r.ok(); r = sample_rx->try_recv()) out.push_back(*r);
        return out;
    }
    static std::size_t named(const std::vector<std::pair<std::string, nlohmann::json>>& sent,
                             const std::string& name) {
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& e : sent) n += e.first == name;
        return n;
    }

    // Room for every report: the tests read the counts the throttle publishes.
    ProjectScanHarness h{testing::roomy_pool()};
    std::optional<base::watch::Sender<ScanOrder>> order_tx;
    std::shared_ptr<ScanOrderHandle> handles;
    std::optional<base::mpsc::Sender<SceneFeedMessage>> scene_tx;
    std::optional<base::mpsc::Receiver<SceneFeedMessage>> scene_rx;
    // In tests that leave this sender alone it stays open for the whole run, so the scan has to
    // end by itself and cannot wait for the retry channel to close.
    std::optional<base::mpsc::Sender<base::Uuid>> retry_tx;
    std::optional<base::mpsc::Receiver<base::Uuid>> retry_rx;
    std::optional<base::mpsc::Sender<base::Uuid>> sample_tx;
    std::optional<base::mpsc::Receiver<base::Uuid>> sample_rx;
};

using Kind = SceneFeedMessage::Kind;

// Five untouched photos, 2 to 6, go through the whole path. Numbering starts at 2 because uid(1)
// is the project's own id.
TEST(AssessmentsTest, AFreshProjectIsAssessedFedToScenesAndItsMetadataAnnouncedOnce) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    AssessmentRun r;
    auto result = r.run(photos(2, 6), {uid(4)});
    ASSERT_TRUE(result.ok()) << result.error().chain();

    EXPECT_EQ(r.h.runner->trips().size(), 5u);  // the window takes each in one trip
    const auto fed = r.feed();
    ASSERT_EQ(fed.size(), 5u);
    for (const auto& [kind, id] : fed) EXPECT_EQ(kind, Kind::Completed);
    // Only photo 4 was named in the sample list, so it alone may appear here although all five
    // were assessed.
    EXPECT_EQ(r.sampled(), std::vector<base::Uuid>{uid(4)});
    EXPECT_EQ(r.h.db.integer("SELECT status FROM projects"), 0x2);

    const auto sent = r.h.events();
    EXPECT_EQ(AssessmentRun::named(sent, "project_metadata_read"), 1u);
    for (const auto& [name, doc] : sent) {
        if (name != "project_metadata_read") continue;
        EXPECT_EQ(doc["data"]["id"], "01010101-0101-0101-0101-010101010101");
        EXPECT_TRUE(doc["meta"]["processing_time_ms"].is_number_unsigned());
    }
    const auto assessed = r.h.counts(sent, "assessments_processed");
    ASSERT_FALSE(assessed.empty());
    EXPECT_EQ(assessed.front(), 0u);  // the initial report, 0 included
    EXPECT_EQ(assessed.back(), 5u);
    // Equal neighbours pass, a drop does not: reports may repeat a count but never go back.
    EXPECT_TRUE(std::is_sorted(assessed.begin(), assessed.end()));
    EXPECT_EQ(result->processed, 5u);
    EXPECT_TRUE(logs->contains("Starting ML scans for project 01010101010101010101010101010101"));
    EXPECT_TRUE(
        logs->contains("Assessment scanning completed for asset /shoot/IMG_0004 "
                       "(04040404040404040404040404040404) - sending to scene accumulator"));
    EXPECT_TRUE(logs->contains("Metadata scanning completed for project"));

    // The project's ML versions, in their fixed order.
    EXPECT_EQ(r.h.db.text("SELECT group_concat(type_ || ':' || version, ' ') FROM "
                          "(SELECT type_, version FROM ml_versions ORDER BY rowid)"),
              "5:1 4:1 3:2 2:2 1:1 6:3 7:1 8:1 9:1 10:2 11:3");
}

// Three ways of having little or nothing to do, which differ in what is still written. Each block
// builds its own fixture, since one fixture serves one run.
TEST(AssessmentsTest, NothingToDoSucceedsWithoutTripsOrMetadataEvent) {
    base::log::ScopedCapture logs(base::log::Level::Info);
    {
        AssessmentRun r;
        auto result = r.run(photos(2, 4, AssetStatus::COMPLETE));
        ASSERT_TRUE(result.ok()) << result.error().chain();
        EXPECT_TRUE(r.h.runner->trips().empty());
        EXPECT_TRUE(r.feed().empty());
        const auto sent = r.h.events();
        EXPECT_EQ(AssessmentRun::named(sent, "project_metadata_read"), 0u);
        // Photos that were complete beforehand count as processed, so the single report says 3 and
        // not 0. The model versions are still written, although no photo took a trip.
        EXPECT_EQ(r.h.counts(sent, "assessments_processed"), std::vector<std::uint64_t>{3});
        EXPECT_EQ(r.h.db.integer("SELECT count(*) FROM ml_versions"), 11);
    }
    {
        // Metadata read for every photo already: no event, the project status untouched.
        AssessmentRun r;
        auto result = r.run(photos(2, 3, AssetStatus::METADATAREAD));
        ASSERT_TRUE(result.ok()) << result.error().chain();
        EXPECT_EQ(AssessmentRun::named(r.h.events(), "project_metadata_read"), 0u);
        EXPECT_EQ(r.h.db.integer("SELECT status FROM projects"), 0);
        // The photos still go on to be assessed and reach the scenes side; only the metadata
        // announcement is left out, because that stage was already behind them.
        EXPECT_EQ(r.feed().size(), 2u);
    }
    {
        // The capture is shared by all three blocks, and a start line logged by an earlier one
        // would make the check below fail.
        logs->clear();
        AssessmentRun r;
        // An empty list is treated differently from a list of complete photos: it ends with
        // success before any log line, event or model version is written.
        auto result = r.run({});
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->total, 0u);
        EXPECT_FALSE(logs->contains("Starting ML scans"));
        EXPECT_TRUE(r.h.events().empty());
        EXPECT_EQ(r.h.db.integer("SELECT count(*) FROM ml_versions"), 0);
    }
}

// Each row is one scan with a mix of outcomes. The rows agree with a share of good / (good +
// failed) that must be at least 0.8, where good means finished now, finished by the earlier run,
// or waiting for a model. Deleted photos and completions with error stay out of both sums.
TEST(AssessmentsTest, TheSuccessThresholdCountsOnlyPhotosThatFinishedAndStillExist) {
    struct Case {
        const char* label;
        int ok, failed, deleted, with_error;
        // Photos an interrupted earlier run finished; the resumed scan gets them too.
        int done_before;
        // Photos whose scan stopped for a model this build lacks.
        int awaiting_model;
        bool passes;
    };
    // Traced through the sums: the first resume has (1 + 4) / 6 = 0.83 and passes, the second 4 /
    // 6 = 0.67 and fails. One bad file beside 40 waiting photos gives 40 / 41, while 1 finished, 5
    // waiting and 2 failed give 6 / 8 = 0.75. In the row with an error completion, counting it as
    // good would give 4 / 5 and wrongly pass.
    const std::vector<Case> cases = {
        {"4 + 1 is 0.8", 4, 1, 0, 0, 0, 0, true},
        {"3 + 1 is 0.75", 3, 1, 0, 0, 0, 0, false},
        {"deleted photos are not counted", 4, 1, 3, 0, 0, 0, true},
        {"a completion with error counts neither way", 3, 1, 0, 1, 0, 0, false},
        {"nothing finished", 0, 0, 2, 0, 0, 0, true},
        {"a resume counts what the interrupted run finished", 1, 1, 0, 0, 4, 0, true},
        {"a resume that fails too many still fails", 0, 2, 0, 0, 4, 0, false},
        {"photos waiting for a model are no failures", 1, 0, 0, 0, 0, 5, true},
        {"one bad file among a shoot scanned without models", 0, 1, 0, 0, 0, 40, true},
        {"waiting photos count with the read ones", 3, 1, 0, 0, 0, 1, true},
        {"but many failures still fail", 1, 2, 0, 0, 0, 5, false},
        {"only failures besides the waiting ones", 0, 3, 0, 0, 0, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        base::log::ScopedCapture logs(base::log::Level::Debug);
        AssessmentRun r;
        std::vector<data::AssetGroup> list;
        int n = 2;
        // `n` runs on across the calls, so every group gets its own consecutive ids. An empty
        // answer list leaves the runner to its default, which takes the photo to completion.
        const auto add = [&](int count, std::vector<ScriptedAnswer> answer) {
            for (int i = 0; i < count; ++i, ++n) {
                list.push_back(photo(n));
                r.h.runner->script(uid(n), answer);
            }
        };
        add(c.ok, {});
        add(c.failed, {ScriptedAnswer::failing(base::Error("decoder gave up"))});
        add(c.deleted, {ScriptedAnswer::failing(asset_gone_error())});
        add(c.with_error, {ScriptedAnswer::reaching(AssetStatus::COMPLETED_WITH_ERROR)});
        add(c.awaiting_model,
            {ScriptedAnswer::failing(model_unavailable_error("faces_landscape_tiny"))});
        // Numbered from 100 to stay clear of the scripted photos, the longest row of which ends at
        // 42.
        for (int i = 0; i < c.done_before; ++i)
            list.push_back(photo(100 + i, AssetStatus::COMPLETE));
        auto result = r.run(list);
        EXPECT_EQ(result.ok(), c.passes) << (result.ok() ? "" : result.error().chain());
        if (!c.passes) {
            EXPECT_EQ(result.error().message(),
                      "Assessments scan for project 01010101010101010101010101010101 failed to "
                      "meet minimum success threshold");
            EXPECT_TRUE(logs->contains(base::log::Level::Warn, "failed to meet minimum"));
            // A scan below the threshold must not record the model versions, which a successful
            // one writes.
            EXPECT_EQ(r.h.db.integer("SELECT count(*) FROM ml_versions"), 0);
        }
        std::size_t completed = 0, skipped = 0;
        // Photos finished before the scan appear in neither count, because they are not fed to the
        // scenes side again.
        for (const auto& [kind, id] : r.feed()) (kind == Kind::Completed ? completed : skipped)++;
        EXPECT_EQ(completed, static_cast<std::size_t>(c.ok));
        EXPECT_EQ(skipped,
                  static_cast<std::size_t>(c.failed + c.deleted + c.with_error + c.awaiting_model));
        // A deleted photo alone is no reason for a warning: the row with two deletions and nothing
        // else has to pass without one.
        EXPECT_EQ(logs->count(base::log::Level::Warn) > 0,
                  c.failed + c.with_error + c.awaiting_model > 0 || !c.passes);
        // Waiting photos share one summary line that carries their number, and must not be logged
        // one by one as failed scans.
        if (c.awaiting_model > 0) {
            EXPECT_TRUE(logs->contains(
                base::log::Level::Warn,
                fmt::format("{} photos of project {} were not assessed: a model they need is not "
                            "available",
                            c.awaiting_model, uid(1).to_simple())));
            EXPECT_FALSE(logs->contains("Failed to scan asset: Model"));
        }
        if (c.deleted > 0) {
            EXPECT_TRUE(logs->contains("deleted during the scan"));
        }
        if (c.failed > 0) {
            EXPECT_TRUE(logs->contains("Failed to scan asset: decoder gave up"));
        }
        // Photo n - 1 is the one with the error only because its row has no waiting photos, which
        // would be added after it. There, 2 to 4 succeed, 5 fails and 6 completes with error, so n
        // ends at 7 and the path is IMG_0006.
        if (c.with_error > 0) {
            EXPECT_TRUE(logs->contains(
                base::log::Level::Warn,
                fmt::format("failed to re-enqueue asset from the project scanner: asset "
                            "/shoot/IMG_{:04} ({}) is in an unexpected state 'status:2147483655'",
                            n - 1, uid(n - 1).to_simple())));
        }
    }
}

TEST(AssessmentsTest, TheFirstProgressReportIsTheThrottlesWhenItJustPublishedTheCount) {
    // The runner is gone, so the task ends right after its start-up reports.
    struct Case {
        int complete, total;
        std::vector<std::uint64_t> first;
    };
    // With 250 photos the first step lies above 2 and no higher than 5, so the second and third
    // rows sit on either side of it. The whole list of counts is compared, so a report sent twice
    // would fail a row.
    const std::vector<Case> cases = {
        {0, 3, {0}},       // count 0 is reported too
        {2, 250, {2}},     // below the first step: the initial report
        {5, 250, {5}},     // the throttle's report, no second one
        {250, 250, {250}}  // every photo complete: the throttle's report only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.complete << " of " << c.total);
        AssessmentRun r;
        r.h.context->asset_queue.close();
        // Complete photos come first and the rest continue the numbering: for 5 of 250 these are 2
        // to 6 and then 7 to 251.
        auto list = photos(2, 1 + c.complete, AssetStatus::COMPLETE);
        auto rest = photos(2 + c.complete, 1 + c.total);
        list.insert(list.end(), rest.begin(), rest.end());
        auto result = r.run(list);
        EXPECT_EQ(r.h.counts(r.h.events(), "assessments_processed"), c.first);
        // With every photo complete nothing has to be enqueued, so the closed queue goes unnoticed
        // and the scan succeeds.
        if (c.complete == c.total) {
            EXPECT_TRUE(result.ok());
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(),
                      "Couldn't enqueue asset scan for project 01010101010101010101010101010101, "
                      "asset sender channel closed");
        }
    }
}

// A dropped answer is not the same as a failed one: a failure only skips its photo, while an
// answer that never comes ends the whole scan with an error, even though photo 3 would have been
// fine.
TEST(AssessmentsTest, ADroppedCompletionEndsTheTask) {
    AssessmentRun r;
    r.h.runner->script(uid(2), {ScriptedAnswer::dropped()});
    auto result = r.run(photos(2, 3));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Failed to receive asset scan result");
}

TEST(AssessmentsTest, AnAssetOnlyPartlyDoneGoesBackAndTripsEndOnceEveryPhotoIsComplete) {
    AssessmentRun r;
    // The first trip stops after the metadata (as while the models loaded).
    r.h.runner->script(uid(2), {ScriptedAnswer::reaching(AssetStatus::METADATAREAD)});
    auto result = r.run(photos(2, 2));
    ASSERT_TRUE(result.ok()) << result.error().chain();
    const auto trips = r.h.runner->trips();
    ASSERT_EQ(trips.size(), 2u);
    EXPECT_EQ(trips[1].status, AssetStatus::METADATAREAD);
    EXPECT_EQ(trips[1].target, AssetStatus::COMPLETE);
    // Two trips but one message: the photo is fed to the scenes side when it is complete, not
    // after the trip that stopped at the metadata.
    EXPECT_EQ(r.feed().size(), 1u);
}

TEST(AssessmentsTest, ARetryReassessesFromTheSubjectsWithoutLoweringProgress) {
    base::log::ScopedCapture logs(base::log::Level::Info);
    AssessmentRun r;
    // Photo 3's trip takes a while, so the scan is still running when the scenes side
    // asks for photo 2 again (with photo 9, not part of the scan, and photo 4, deleted).
    r.h.runner->script(uid(3), {ScriptedAnswer::delayed(std::chrono::milliseconds(300))});
    std::vector<std::pair<Kind, base::Uuid>> fed;
    auto scenes = [&]() -> asio::awaitable<void> {
        // The coroutine owns the sender from here on, so it is released when the loop sees the
        // feed closed and returns.
        auto retry_tx = std::move(*r.retry_tx);
        bool asked = false;
        for (;;) {
            auto message = co_await base::async_recv(*r.scene_rx);
            if (!message.ok()) co_return;
            // Messages are recorded here because this loop is what takes them from the channel;
            // feed() would find nothing left afterwards.
            fed.emplace_back(message->kind, message->asset_id);
            // The retry makes photo 2 complete a second time. Without the `asked` flag that
            // message would trigger another request, and the scan would go round without end.
            if (asked || message->kind != Kind::Completed || message->asset_id != uid(2)) continue;
            asked = true;
            // The row goes before the requests are sent, so that resetting photo 4 finds nothing
            // to update. The two requests bound to fail are sent ahead of photo 2's, which shows
            // that a bad request does not stop the ones behind it.
            r.h.db.exec("DELETE FROM assets WHERE id = " + query::testing::lit(4));
            (void)retry_tx.try_send(uid(9));
            (void)retry_tx.try_send(uid(4));
            (void)retry_tx.try_send(uid(2));
        }
    };
    auto result = r.run(photos(2, 4), {}, scenes);
    ASSERT_TRUE(result.ok()) << result.error().chain();

    std::vector<testing::SeenTrip> of_2;
    for (const auto& trip : r.h.runner->trips())
        if (trip.asset_id == uid(2)) of_2.push_back(trip);
    ASSERT_EQ(of_2.size(), 2u);
    EXPECT_EQ(of_2[1].status, AssetStatus::METADATAREAD);  // reset, reloaded, subjects next
    EXPECT_TRUE(
        logs->contains("Asset 02020202020202020202020202020202 re-enqueued for reassessment"));
    EXPECT_TRUE(logs->contains(base::log::Level::Warn,
                               "Failed to process retry request for asset "
                               "04040404040404040404040404040404: Failed to reset asset status "
                               "for retry"));
    EXPECT_TRUE(logs->contains(base::log::Level::Warn,
                               "Failed to process retry request for asset "
                               "09090909090909090909090909090909"));
    const auto assessed = r.h.counts(r.h.events(), "assessments_processed");
    // Photo 2 falls back to an earlier status for its second pass, yet the published count must
    // not drop in the meantime.
    EXPECT_TRUE(std::is_sorted(assessed.begin(), assessed.end()));
    std::size_t completed_2 = 0;
    for (const auto& [kind, id] : fed) completed_2 += kind == Kind::Completed && id == uid(2);
    EXPECT_EQ(completed_2, 2u);
}

TEST(AssessmentsTest, ARetryAskedAsTheTaskRunsOutOfWorkIsHandledOrRefusedNeverLost) {
    // Photo 3 answers last, so its answer completes the metadata stage: the task waits for
    // that status write with nothing else left to do, and the scenes side, woken by the
    // write's event, asks for photo 2 again. The wake mostly comes while the task still
    // waits (the request must then be handled), at times only after it ended (the request
    // must then be refused); the run is repeated until the first case has been seen.
    bool accepted_seen = false;
    for (int attempt = 0; attempt < 20 && !accepted_seen; ++attempt) {
        AssessmentRun r;
        r.h.runner->script(uid(3), {ScriptedAnswer::delayed(std::chrono::milliseconds(100))});
        // Subscribed before the scan starts, so the event that follows the status write cannot be
        // missed.
        auto events = r.h.notifier->sender().subscribe();
        std::optional<base::SendStatus> asked;
        // The sender is kept in the test and not in the coroutine, because it is tried once more
        // after the scan has ended.
        auto retry_tx = std::move(*r.retry_tx);
        r.retry_tx.reset();
        auto scenes = [&]() -> asio::awaitable<void> {
            while (!asked) {
                auto event = co_await base::async_recv(events);
                if (!event.ok()) co_return;
                // Decided by the stored status bit and not by the event's name: other events wake
                // the loop too, and it just goes round until the metadata stage has been written.
                if ((r.h.db.integer("SELECT status FROM projects") & 0x2) != 0)
                    asked = retry_tx.try_send(uid(2));
            }
        };
        auto result = r.run(photos(2, 3), {}, scenes);
        ASSERT_TRUE(result.ok()) << result.error().chain();
        // An empty value would mean that the scenes side never got to ask, and the attempt would
        // prove nothing.
        ASSERT_TRUE(asked.has_value());
        const bool accepted = *asked == base::SendStatus::Sent;
        accepted_seen = accepted_seen || accepted;

        std::size_t fed_2 = 0;
        for (const auto& [kind, id] : r.feed()) fed_2 += id == uid(2);
        std::size_t trips_2 = 0;
        for (const auto& trip : r.h.runner->trips()) trips_2 += trip.asset_id == uid(2);
        // Accepted means handled: photo 2 is assessed again and reaches the scenes side
        // again. Refused, it is the scenes side's to deal with.
        EXPECT_EQ(fed_2, accepted ? 2u : 1u) << "attempt " << attempt;
        EXPECT_EQ(trips_2, accepted ? 2u : 1u) << "attempt " << attempt;
        // Once the task is done it takes no more requests.
        EXPECT_EQ(retry_tx.try_send(uid(3)), base::SendStatus::Closed);
    }
    // Twenty refusals in a row would leave the case that matters untested, so that counts as a
    // failure as well.
    EXPECT_TRUE(accepted_seen);
}

}  // namespace
}  // namespace tavo::engine::scan::project::assessments
