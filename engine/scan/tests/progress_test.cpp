/*
 * Tests how scan progress reaches clients: a ProjectProgressCounter thins counts out to percent
 * steps, and a ScanPhaseReporter drives such a counter through phases. To publish a count, the
 * project is read over a pooled connection and an event goes through the notifier to the fixture's
 * receiver. An update gives up when no connection is idle, while a flush waits for one and sends
 * the latest count if clients lack it. The pooled tests run reports on worker threads, so they
 * wait for a result before they read events.
 */
#include "engine/scan/progress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::progress_test {
namespace {

using base::log::Level;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using json = nlohmann::json;

db::DbPoolOptions quick_pool() {
    auto options = TestDb::small_pool();  // two connections; the test database holds one
    options.pool.connection_timeout = std::chrono::milliseconds(200);
    return options;
}

// Project 1 with two photos, and a notifier whose events the test reads.
class ProgressTest : public ::testing::Test {
  protected:
    // `shutdown` must stay declared before `notifier`, which takes its token here. The two photos
    // give the asset_count of 2 that the stage test expects.
    ProgressTest() : db(quick_pool()), notifier(sse::SseNotifier::create(shutdown.token())) {
        receiver = notifier->sender().subscribe();
        db.project(1);
        db.asset(10, 1);
        db.asset(11, 1);
    }

    // Passes no blocking pool, so a report runs inside update() or flush() and its event can be
    // read right after the call.
    ProjectProgressCounter counter(std::uint64_t total,
                                   ProgressStage stage = ProgressStage::MetadataRead,
                                   int project = 1) {
        return ProjectProgressCounter(db.pool(), notifier, uid(project), stage, total);
    }

    // The resources of the "project_status_changed" events sent since the last call.
    std::vector<json> sent() {
        // Reading empties the receiver, so a check sees only what was sent after the one before
        // it. `sent_counts` and `sent_people` read through here and use up the same events.
        std::vector<json> out;
        for (auto r = receiver.try_recv(); r.ok(); r = receiver.try_recv()) {
            EXPECT_EQ((*r).name, "project_status_changed");
            out.push_back(json::parse(http::serialize_jsonapi_document(r->document))["data"]);
        }
        return out;
    }
    // The processed counts of the metadata-read events sent since the last call.
    std::vector<std::uint64_t> sent_counts() {
        std::vector<std::uint64_t> out;
        for (const auto& resource : sent()) {
            out.push_back(resource["attributes"]["metadata_read_processed"].get<std::uint64_t>());
        }
        return out;
    }

    // The (processed, total) pairs of the people events sent since the last call.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent_people() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& resource : sent()) {
            const auto& attributes = resource["attributes"];
            if (!attributes.contains("people_processed")) {
                // (0, 0) cannot be mistaken for a real report: a phase of n has n + 1 steps, so
                // its total is at least 1.
                out.emplace_back(0, 0);  // an event without the stage's counts
                continue;
            }
            out.emplace_back(attributes["people_processed"].get<std::uint64_t>(),
                             attributes["people_total"].get<std::uint64_t>());
        }
        return out;
    }
    // Shares the fixture's `stop` flag, so a test can interrupt a phase that is already open.
    ScanPhaseReporter reporter() { return ScanPhaseReporter(db.pool(), notifier, uid(1), stop); }

    TestDb db;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> receiver;
};

TEST_F(ProgressTest, CountsArePublishedOncePerPercentStepAndAlwaysAtTheTotal) {
    struct Case {
        const char* label;
        std::uint64_t total;
        std::vector<std::uint64_t> counts;
        std::vector<std::uint64_t> published;
        std::uint64_t processed;             // afterwards
        std::vector<std::uint64_t> flushed;  // then published by the flush
    };
    // A step is one percent of the total, rounded up: 250 gives 3, 1000 gives 10, 50 gives 1. A
    // count goes out when count / step exceeds that of the last attempt: with 250, 7 / 3 = 2 is
    // sent, 8 / 3 = 2 is not, 9 / 3 = 3 is. Before the first attempt the step counts as 0, so 1
    // and 2 stay silent.
    const std::vector<Case> cases = {
        {"total 250: one step is 3", 250, {1, 2, 3, 4, 5, 6, 7, 250}, {3, 6, 250}, 250, {}},
        {"a skipped step is published by the next count", 250, {2, 7, 8, 9}, {7, 9}, 9, {}},
        {"total 50: every count is a step", 50, {1, 2, 3}, {1, 2, 3}, 3, {}},
        {"total 1000: one step is 10",
         1000,
         {9, 10, 15, 19, 20, 990, 997},
         {10, 20, 990},
         997,
         {997}},
        {"a count that went down sends nothing", 100, {5, 3, 5}, {5}, 5, {}},
        {"a count between steps waits for the flush", 250, {1, 4, 5}, {4}, 5, {5}},
        {"a count above the total is the total", 10, {15, 20}, {10}, 10, {}},
        {"total 0: nothing, ever", 0, {0, 1, 5}, {}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto progress = counter(c.total);
        // In {5, 3, 5} the drop to 3 sends nothing and the second 5 is no news. In {15, 20} with a
        // total of 10, both are cut to 10, so only the first is sent.
        for (const auto n : c.counts) progress.update(n);
        EXPECT_THAT(sent_counts(), ElementsAreArray(c.published));
        EXPECT_EQ(progress.processed, c.processed);
        progress.flush();
        EXPECT_THAT(sent_counts(), ElementsAreArray(c.flushed));
        progress.flush();
        EXPECT_THAT(sent_counts(), ElementsAre());
    }
}

TEST_F(ProgressTest, IncrementStopsAtTheTotal) {
    auto progress = counter(3);
    // The fourth and fifth calls find the count at 3 already and neither raise it nor send again.
    for (int i = 0; i < 5; ++i) progress.increment();
    EXPECT_THAT(sent_counts(), ElementsAre(1, 2, 3));
    EXPECT_EQ(progress.processed, 3u);
    EXPECT_EQ(progress.last_attempted, 3u);
}

TEST_F(ProgressTest, EachStageReportsItsOwnPairAndTheStatusReportNone) {
    const std::vector<std::pair<ProgressStage, std::string>> stages = {
        {ProgressStage::MetadataRead, "metadata_read"},
        {ProgressStage::Assessments, "assessments"},
        {ProgressStage::Scenes, "scenes"},
        {ProgressStage::PreEdit, "pre_edit"},
        {ProgressStage::Duplicates, "duplicates"},
        {ProgressStage::People, "people"},
    };
    for (const auto& [stage, prefix] : stages) {
        SCOPED_TRACE(prefix);
        auto progress = counter(4, stage);
        progress.update(4);
        const auto events = sent();
        ASSERT_EQ(events.size(), 1u);
        const json& resource = events[0];
        EXPECT_EQ(resource["id"], uid(1).to_simple());
        EXPECT_EQ(resource["attributes"][prefix + "_processed"], 4);
        EXPECT_EQ(resource["attributes"][prefix + "_total"], 4);
        EXPECT_EQ(resource["attributes"]["asset_count"], 2);  // read with the project
    }

    report_project_status(db.pool(), *notifier, uid(1));
    // A counter without a stage still sends an event, but like the plain status report it carries
    // no counts, hence two events and no key with either ending.
    auto stage_none = counter(4, ProgressStage::None);
    stage_none.update(4);
    const auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& resource : events) {
        EXPECT_EQ(resource["attributes"]["asset_count"], 2);
        for (const auto& [key, value] : resource["attributes"].items()) {
            EXPECT_FALSE(key.ends_with("_processed") || key.ends_with("_total")) << key;
        }
    }
}

TEST_F(ProgressTest, WithNoIdleConnectionTheCountIsSkippedAndTheFlushWaitsAndSendsIt) {
    auto progress = counter(250);
    progress.update(3);
    EXPECT_THAT(sent_counts(), ElementsAre(3));
    {
        auto held = db.pool().try_get();  // the last free connection
        ASSERT_TRUE(held.has_value());
        base::log::ScopedCapture capture(Level::Debug);
        // One step is 3, so 6 opens step 2 and is attempted, and 7 / 3 is 2 as well. Steps are
        // measured from the last attempt, not the last success, so a skipped count is not retried
        // within its step.
        progress.update(6);
        progress.update(7);  // the same step: not attempted
        EXPECT_THAT(sent_counts(), ElementsAre());
        EXPECT_TRUE(capture->contains(
            Level::Debug, fmt::format("No idle DB connection to report progress for project {}; "
                                      "skipping this count",
                                      uid(1).to_hyphenated())));
        // Nothing reached the clients beyond 3; the attempt itself is remembered.
        EXPECT_EQ(progress.last_reported(), 3u);
        EXPECT_EQ(progress.last_attempted, 6u);
        EXPECT_EQ(progress.processed, 7u);
    }
    progress.flush();
    EXPECT_THAT(sent_counts(), ElementsAre(7));
    EXPECT_EQ(progress.last_reported(), 7u);
    progress.flush();
    EXPECT_THAT(sent_counts(), ElementsAre());
}

TEST_F(ProgressTest, AFlushWithoutAnyConnectionLogsAndLeavesTheCountToPublishLater) {
    auto progress = counter(10);
    {
        auto held = db.pool().try_get();
        ASSERT_TRUE(held.has_value());
        progress.update(4);  // skipped
        base::log::ScopedCapture capture(Level::Error);
        progress.flush();  // waits out the pool's time-out
        EXPECT_TRUE(capture->contains(Level::Error,
                                      "Couldn't get DB connection project SSE with err `Failed to "
                                      "get project DB connection"));
        // A failed flush must leave last_reported alone; otherwise the next flush would take 4 for
        // published and send nothing.
        EXPECT_EQ(progress.last_reported(), std::nullopt);
        EXPECT_EQ(progress.last_attempted, 4u);
    }
    EXPECT_THAT(sent_counts(), ElementsAre());
    progress.flush();
    EXPECT_THAT(sent_counts(), ElementsAre(4));
}

TEST_F(ProgressTest, ADeletedProjectIsLoggedAndNothingIsSent) {
    base::log::ScopedCapture capture(Level::Warn);
    auto progress = counter(2, ProgressStage::Scenes, 9);  // no project 9
    progress.update(2);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(capture->contains(
        Level::Warn, fmt::format("Couldn't get project {} from database for SSE message: ",
                                 uid(9).to_hyphenated())));
    EXPECT_EQ(progress.last_reported(), std::nullopt);

    report_project_status(db.pool(), *notifier, uid(9));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProgressTest, TheFlushPublishesTheReachedCountWithTheTotal) {
    auto progress = counter(1000, ProgressStage::Duplicates);
    for (int i = 0; i < 997; ++i) progress.increment();
    // 997 increments cross 99 steps of 10, the last at 990; 991 to 997 are left for the flush.
    EXPECT_EQ(progress.last_reported(), 990u);
    sent();
    progress.flush();
    const auto events = sent();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["attributes"]["duplicates_processed"], 997);
    EXPECT_EQ(events[0]["attributes"]["duplicates_total"], 1000);
}

// ---- a counter whose reports run on a blocking pool

class PooledProgressTest : public ProgressTest {
  protected:
    // Attaches the trace, then gives the connection back when the constructor ends, so that
    // reports can take it. ASSERT macros cannot be used in a constructor, hence the EXPECT
    // followed by an `if`.
    PooledProgressTest() {
        // The one connection the reports can take (the test database holds the other).
        auto conn = db.pool().get();
        EXPECT_TRUE(conn.ok());
        if (conn.ok()) trace.emplace((*conn).handle());
    }
    // The counter must not keep `blocking` alive: one test resets the fixture's pointer and
    // expects the pool to be gone.
    ProjectProgressCounter pooled(std::uint64_t total) {
        return ProjectProgressCounter(db.pool(), notifier, uid(1), ProgressStage::MetadataRead,
                                      total, blocking);
    }
    // Waits for what `done` stands for; its value, or none when it never came.
    static std::optional<bool> wait(ReportDone done) {
        auto got = done.recv_for(testing::kHang);
        if (!got.ok()) return std::nullopt;
        return *got;
    }

    std::shared_ptr<base::BlockingPool> blocking =
        std::make_shared<base::BlockingPool>("progress-reports", 4);
    std::optional<testing::HandleTrace> trace;
};

constexpr const char* kAssetCountRead = "SELECT COUNT(*) FROM `assets`";

TEST_F(PooledProgressTest, ReportsRunOnThePoolOneAtATimeInTheOrderTheyWereMade) {
    auto progress = pooled(50);  // every count is a step
    for (std::uint64_t n = 1; n <= 50; ++n) progress.update(n);
    // Everything was published already: the flush finds nothing left to send.
    EXPECT_EQ(wait(progress.flush()), false);
    std::vector<std::uint64_t> all(50);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_THAT(sent_counts(), ElementsAreArray(all));
    EXPECT_EQ(progress.last_reported(), 50u);
    // The project reads of the events ran on the pool's worker, never on the counting thread.
    EXPECT_THAT(trace->threads_of(kAssetCountRead), ElementsAre("progress-reports"));
}

TEST_F(PooledProgressTest, AFlushRunsAfterTheCountsBeforeItAndSendsWhatTheySkipped) {
    auto progress = pooled(250);  // one step is 3
    {
        auto held = db.pool().try_get();  // no idle connection while these run
        ASSERT_TRUE(held.has_value());
        progress.update(3);
        progress.update(4);  // the same step: not attempted
        // Has to wait while `held` still keeps the connection; after the block the queued report
        // of 3 could find it idle. settled() sends nothing itself, so its value is false.
        EXPECT_EQ(wait(progress.settled()), false);
        EXPECT_EQ(progress.last_reported(), std::nullopt);
        EXPECT_EQ(progress.last_attempted, 3u);
    }
    EXPECT_THAT(sent_counts(), ElementsAre());
    progress.update(6);
    EXPECT_EQ(wait(progress.flush()), false);  // 6 went out before the flush ran
    EXPECT_THAT(sent_counts(), ElementsAre(6));
    progress.update(7);  // within the step of 6: only the flush sends it
    EXPECT_EQ(wait(progress.flush()), true);
    EXPECT_THAT(sent_counts(), ElementsAre(7));
    EXPECT_EQ(wait(progress.flush()), false);

    // A pool that is gone leaves the reports to the counting thread: none is lost.
    blocking.reset();
    progress.update(9);
    EXPECT_THAT(sent_counts(), ElementsAre(9));
    EXPECT_EQ(wait(progress.flush()), false);
}

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST_F(ProgressTest, APhaseOfNHasNPlusOneStepsReportedFromZeroInPercentSteps) {
    struct Case {
        const char* label;
        std::uint64_t count;
        int advances;
        Pairs reported;
    };
    // The start is position 0, so a phase of n has the total n + 1 and is complete after n + 1
    // advances. Further ones are ignored: five advances on a phase of 2 stop at 3 of 3. With 249
    // the total is 250 and a step is 3, so the seventh advance falls between 6 and 9 and is not
    // sent.
    const std::vector<Case> cases = {
        {"a phase of 2: every step, none beyond the last", 2, 5, {{0, 3}, {1, 3}, {2, 3}, {3, 3}}},
        {"a phase of 0 is one step", 0, 2, {{0, 1}, {1, 1}}},
        {"no step: only the start", 7, 0, {{0, 8}}},
        {"a phase of 249: one report every 3 steps, and the last",
         249,
         7,
         {{0, 250}, {3, 250}, {6, 250}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto phases = reporter();
        people::ProgressReporter& progress = phases;
        progress.start_phase(c.count, people::kPeopleProgressStage);
        for (int i = 0; i < c.advances; ++i) progress.advance();
        EXPECT_EQ(sent_people(), c.reported);
    }

    auto phases = reporter();
    phases.start_phase(249, people::kPeopleProgressStage);
    for (int i = 0; i < 260; ++i) phases.advance();
    const auto all = sent_people();
    // 249 / 3 and 250 / 3 are both 83, so 250 opens no new step; it goes out only because the
    // total is always published. The ten advances beyond it change nothing.
    ASSERT_EQ(all.size(), 1u + 83u + 1u);  // 0, 3, 6, ..., 249, then 250
    EXPECT_EQ(all.back(), (std::pair<std::uint64_t, std::uint64_t>(250, 250)));
    EXPECT_EQ(phases.slot()->counter->processed, 250u);
}

TEST_F(ProgressTest, ANewPhaseReplacesTheOpenOneAndAStepWithoutAPhaseDoesNothing) {
    auto phases = reporter();
    // With no phase open there is no counter to move, and the call must not create one.
    phases.advance();
    EXPECT_EQ(sent_people(), Pairs{});
    EXPECT_FALSE(phases.slot()->counter.has_value());

    phases.start_phase(3, people::kPeopleProgressStage);
    phases.advance();
    // Starts over at 0 of 2 although the open phase had reached only 1 of 4; the rest of that
    // phase is never reported.
    phases.start_phase(1, people::kPeopleProgressStage);
    phases.advance();
    EXPECT_EQ(sent_people(), (Pairs{{0, 4}, {1, 4}, {0, 2}, {1, 2}}));

    // A stage byte that names no stage reports the project alone.
    phases.start_phase(1, 9);
    EXPECT_EQ(sent_people(), (Pairs{{0, 0}}));
    EXPECT_EQ(phases.slot()->counter->phase, ProgressStage::None);
}

TEST_F(ProgressTest, WhileTheScanIsInterruptedThePhaseNeitherStartsNorMoves) {
    auto phases = reporter();
    phases.start_phase(3, people::kPeopleProgressStage);
    phases.advance();
    stop->store(true);
    phases.advance();
    phases.advance();
    // Had this opened a phase, the total would be 10. It stays at 4 with 1 processed, so the open
    // phase is left as it was when the flag was set.
    phases.start_phase(9, people::kPeopleProgressStage);
    EXPECT_EQ(sent_people(), (Pairs{{0, 4}, {1, 4}}));
    EXPECT_EQ(phases.slot()->counter->total, 4u);
    EXPECT_EQ(phases.slot()->counter->processed, 1u);
}

TEST_F(ProgressTest, APhaseStartedWithoutAnIdleConnectionSkipsPositionZeroOnly) {
    auto phases = reporter();
    {
        auto held = db.pool().try_get();  // the last free connection
        ASSERT_TRUE(held.has_value());
        base::log::ScopedCapture capture(Level::Debug);
        phases.start_phase(1, people::kPeopleProgressStage);
        EXPECT_TRUE(capture->contains(Level::Debug, "No idle DB connection to report progress"));
    }
    EXPECT_EQ(sent_people(), Pairs{});
    EXPECT_EQ(phases.slot()->counter->last_reported(), std::nullopt);
    // Sends its own position, 1 of 2; the missed 0 is not made up for.
    phases.advance();
    EXPECT_EQ(sent_people(), (Pairs{{1, 2}}));
}

}  // namespace
}  // namespace tavo::engine::scan::progress_test
