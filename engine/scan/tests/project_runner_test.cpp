#include "engine/scan/project_runner.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::scan::project_runner_test {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;

db::DbPoolOptions quick_pool() {
    auto options = TestDb::small_pool();
    options.pool.connection_timeout = std::chrono::milliseconds(200);
    return options;
}

// The runner between a queue the test fills and updates the test reads, with scans the
// test finishes.
class RunnerTest : public ::testing::Test {
  protected:
    RunnerTest() : db(quick_pool()) {
        notifier = sse::SseNotifier::create(base::StopSource().token());
        events.emplace(notifier->sender().subscribe());
        db.project(1);
        db.project(2);
        auto [req_tx, req_rx] = base::mpsc::bounded<ProjectScanRequest>(1);
        auto [upd_tx, upd_rx] = base::mpsc::unbounded<RunnerUpdate>();
        auto [pause_tx, pause_rx] = base::mpsc::bounded<std::shared_ptr<PauseBarrier>>(1);
        auto [watch_tx, watch_rx] = base::mpsc::unbounded<WatchCmd>();
        watches = std::move(watch_rx);
        requests.emplace(std::move(req_tx));
        updates = std::move(upd_rx);
        pause.emplace(std::move(pause_tx));
        auto [stop_tx, stop_rx] = base::mpsc::unbounded<StopProjectScan>();
        stops.emplace(std::move(stop_tx));
        ProjectRunnerInputs inputs{make_context(db.pool(), notifier),
                                   std::move(req_rx),
                                   std::move(upd_tx),
                                   std::move(watch_tx),
                                   nullptr,
                                   nullptr,
                                   std::move(pause_rx),
                                   nullptr,
                                   scans.operations(),
                                   base::FairSelect(11),
                                   std::move(stop_rx),
                                   running,
                                   shutdown.token()};
        asio::co_spawn(asio::make_strand(loop.io()), run(std::move(inputs), ended), asio::detached);
    }

    static asio::awaitable<void> run(ProjectRunnerInputs inputs,
                                     std::shared_ptr<std::atomic<bool>> ended) {
        co_await project_runner(std::move(inputs));
        ended->store(true);
    }

    ScanCompletionReceiver send(int project, ScanReason reason = ScanReason::update(),
                                std::shared_ptr<IngestFeed> feed = nullptr) {
        auto [tx, rx] = base::oneshot::channel<base::Result<void>>();
        EXPECT_EQ(requests->send(
                      ProjectScanRequest{uid(project), std::move(feed), std::move(tx), reason}),
                  base::SendStatus::Sent);
        return std::move(rx);
    }
    RunnerUpdate next_update() {
        auto r = updates.recv_for(kHang);
        EXPECT_TRUE(r.ok()) << "no update from the runner";
        if (!r.ok()) return RunnerUpdate::completed(ProjectScanRequest{});
        return std::move(r).value();
    }
    std::int64_t project_status(int n) {
        return db.integer(fmt::format("SELECT status FROM projects WHERE id = {}", lit(n)));
    }

    base::log::ScopedCapture capture{Level::Debug};
    TestDb db;
    std::shared_ptr<sse::SseNotifier> notifier;
    std::optional<base::broadcast::Receiver<sse::SseEvent>> events;
    FakeScans scans;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    LoopThread loop;
    std::optional<base::mpsc::Sender<ProjectScanRequest>> requests;
    base::mpsc::Receiver<RunnerUpdate> updates;
    std::optional<base::mpsc::Sender<std::shared_ptr<PauseBarrier>>> pause;
    base::mpsc::Receiver<WatchCmd> watches;
    std::optional<base::mpsc::Sender<StopProjectScan>> stops;
    std::shared_ptr<RunningProject> running = std::make_shared<RunningProject>();
    // The engine's stop, as the runner is told of it.
    base::StopSource shutdown;
};

// A project being deleted: its running scan is cancelled and has ended before the runner
// answers, and no later request of it starts a scan; other projects go on as before.
TEST_F(RunnerTest, AStoppedProjectsScanEndsBeforeTheAnswerAndNeverStartsAgain) {
    auto first = send(1);
    auto scan = scans.started(0);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(running->is(uid(1)));

    auto stop = [&](int project) {
        auto [tx, rx] = base::oneshot::channel<bool>();
        EXPECT_EQ(stops->try_send(StopProjectScan{uid(project), std::move(tx)}),
                  base::SendStatus::Sent);
        auto answer = rx.recv_for(kHang);
        EXPECT_TRUE(answer.ok()) << "the runner never answered the stop";
        return answer.ok() && *answer;
    };
    EXPECT_TRUE(stop(1));
    // The scan wound down before the answer came.
    EXPECT_TRUE(scan->dropped.load());
    EXPECT_TRUE(scan->inputs.context->interrupted->load());
    EXPECT_FALSE(running->is(uid(1)));
    auto update = next_update();
    EXPECT_EQ(update.kind, RunnerUpdate::Kind::Failed);
    EXPECT_EQ(update.request.project_id, uid(1));

    // Asked again (a watcher, a resume), the project is refused without a scan.
    auto again = send(1);
    update = next_update();
    EXPECT_EQ(update.kind, RunnerUpdate::Kind::Failed);
    ASSERT_TRUE(update.error.has_value());
    EXPECT_EQ(update.error->message(), "the project was deleted");
    EXPECT_EQ(scans.count(), 1u);
    // A project with no scan running is answered at once.
    EXPECT_FALSE(stop(3));

    auto other = send(2);
    auto second = scans.started(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->inputs.project_id, uid(2));
    EXPECT_TRUE(running->is(uid(2)));
    second->finish.try_send(base::Result<void>());
    EXPECT_EQ(next_update().kind, RunnerUpdate::Kind::Completed);
    EXPECT_FALSE(running->is(uid(2)));
}

TEST_F(RunnerTest, ARequestIsPreparedThenScannedAndItsCompletionReported) {
    db.exec(fmt::format("UPDATE projects SET status = 367 WHERE id = {}", lit(1)));
    auto done = send(1, ScanReason::update());
    auto scan = scans.started(0);
    ASSERT_TRUE(scan);
    EXPECT_EQ(project_status(1), 0);  // prepared before the scan started
    EXPECT_EQ(scan->inputs.project_id, uid(1));
    EXPECT_EQ(scan->inputs.reason, ScanReason::update());
    EXPECT_FALSE(scan->ingest);
    EXPECT_TRUE(
        capture->contains(Level::Debug, "Running project scan for project " + uid(1).to_simple()));
    EXPECT_FALSE(scan->inputs.context->interrupted->load());

    scan->finish.try_send(base::Result<void>());
    auto update = next_update();
    EXPECT_EQ(update.kind, RunnerUpdate::Kind::Completed);
    EXPECT_EQ(update.request.project_id, uid(1));
    EXPECT_TRUE(capture->contains(Level::Info,
                                  "Completed scan for project " + uid(1).to_simple() + " in "));
    // A scanned project is watched from then on.
    auto watch = watches.recv_for(kHang);
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(watch->kind, WatchCmd::Kind::Watch);
    EXPECT_EQ(watch->project_id, uid(1));

    // The runner's records carry its span; while it waits, the span is not left open on
    // the thread for whatever else runs there.
    std::size_t runner_records = 0;
    for (const auto& r : capture->records()) {
        if (r.target != "tavo_revera_engin::scan::project_runner") continue;
        ++runner_records;
        EXPECT_EQ(r.span_path, "project_runner") << r.message;
    }
    EXPECT_GT(runner_records, 0u);
    std::promise<std::string> elsewhere;
    asio::post(loop.io(), [&] { elsewhere.set_value(base::log::current_span_path()); });
    EXPECT_EQ(elsewhere.get_future().get(), "");
}

TEST_F(RunnerTest, ANewRequestInterruptsTheRunningScanFirst) {
    auto first_done = send(1);
    auto first = scans.started(0);
    ASSERT_TRUE(first);
    auto second_done = send(2, ScanReason::force());
    auto update = next_update();
    EXPECT_EQ(update.kind, RunnerUpdate::Kind::Interrupted);
    EXPECT_EQ(update.request.project_id, uid(1));
    // The flag was set for work the scan handed on, and the scan itself is gone.
    EXPECT_TRUE(first->inputs.context->interrupted->load(std::memory_order_acquire));
    EXPECT_TRUE(eventually([&] { return first->dropped.load(); }));
    auto second = scans.started(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->inputs.reason, ScanReason::force());
    // Each scan has its own interruption flag, timings and duplicate progress.
    EXPECT_FALSE(second->inputs.context->interrupted->load());
    EXPECT_NE(second->inputs.context->timings, first->inputs.context->timings);
    EXPECT_NE(second->inputs.context->duplicate_progress,
              first->inputs.context->duplicate_progress);
    EXPECT_EQ(second->inputs.context->model_warmup, first->inputs.context->model_warmup);
}

TEST_F(RunnerTest, AnIngestRunsTheIngestScanOnlyWithItsFeed) {
    auto without = send(1, ScanReason::ingest());
    auto plain = scans.started(0);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->ingest);
    auto feed = std::make_shared<IngestFeed>();
    auto with = send(1, ScanReason::ingest(), feed);
    auto ingest = scans.started(1);
    ASSERT_TRUE(ingest);
    EXPECT_TRUE(ingest->ingest);
    EXPECT_EQ(ingest->inputs.ingest_feed, feed);
    EXPECT_TRUE(
        capture->contains(Level::Debug, "Running ingest scan for project " + uid(1).to_simple()));
}

TEST_F(RunnerTest, AFailedPreparationIsReportedAndTheRunnerGoesOn) {
    // The project is missing: its status cannot be masked.
    send(9, ScanReason::ingest());
    auto update = next_update();
    EXPECT_EQ(update.kind, RunnerUpdate::Kind::Failed);
    ASSERT_TRUE(update.error.has_value());
    EXPECT_EQ(update.error->message(), "Failed to reset project status for ingest scan");
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to reset project status for ingest scan"));
    EXPECT_EQ(scans.count(), 0u);

    // An exhausted pool fails the same way, and the runner lives on.
    {
        auto taken = db.pool().get();
        ASSERT_TRUE(taken.ok());
        send(1, ScanReason::update());
        update = next_update();
        EXPECT_EQ(update.kind, RunnerUpdate::Kind::Failed);
    }
    send(1, ScanReason::update());
    ASSERT_TRUE(scans.started(0));
}

TEST_F(RunnerTest, AFailedScanAddsTheFailedBitAndASucceedingOneTakesItAway) {
    db.exec(fmt::format("UPDATE projects SET status = 7 WHERE id = {}", lit(1)));
    send(1, ScanReason::resume());
    auto scan = scans.started(0);
    ASSERT_TRUE(scan);
    scan->finish.try_send(base::Result<void>(base::Error("could not read the folder")));
    auto update = next_update();
    EXPECT_EQ(update.kind, RunnerUpdate::Kind::Failed);
    ASSERT_TRUE(update.error.has_value());
    EXPECT_EQ(update.error->message(), "could not read the folder");
    EXPECT_EQ(project_status(1), 7 | 128);
    EXPECT_TRUE(capture->contains(Level::Warn, "Scan failed for project " + uid(1).to_simple() +
                                                   ": could not read the folder"));
    auto event = events->recv_for(kHang);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(event.value().name, "project_status_changed");
    const std::string sent = http::serialize_jsonapi_document(event.value().document);
    EXPECT_THAT(sent, HasSubstr("could not read the folder"));
    EXPECT_EQ(events->try_recv().status(), base::RecvStatus::Empty);  // one event only
    EXPECT_EQ(watches.try_recv().status(), base::RecvStatus::Empty);  // no watch on failure

    // The next scan that succeeds takes the FAILED bit away again and says so; the bits
    // of the stages it reached stay.
    send(1, ScanReason::resume());
    auto again = scans.started(1);
    ASSERT_TRUE(again);
    again->finish.try_send(base::Result<void>());
    EXPECT_EQ(next_update().kind, RunnerUpdate::Kind::Completed);
    EXPECT_EQ(project_status(1), 7);
    event = events->recv_for(kHang);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(event.value().name, "project_status_changed");
    EXPECT_THAT(http::serialize_jsonapi_document(event.value().document),
                Not(HasSubstr("could not read the folder")));

    // A project that had not failed is left as it is, without an event.
    send(1, ScanReason::resume());
    auto third = scans.started(2);
    ASSERT_TRUE(third);
    third->finish.try_send(base::Result<void>());
    EXPECT_EQ(next_update().kind, RunnerUpdate::Kind::Completed);
    EXPECT_EQ(project_status(1), 7);
    EXPECT_EQ(events->try_recv().status(), base::RecvStatus::Empty);
}

// The engine's stop ends the loops a scan relies on (the photo scans' first), and the scan
// can meet their end as an error while the runner still runs: that scan was stopped, not
// failed. The project keeps its state and gets no FAILED bit, so the next start resumes it,
// and nothing goes out as a failure.
TEST_F(RunnerTest, AScanThatFailsOnceTheEngineStopsIsStoppedNotFailed) {
    db.exec(fmt::format("UPDATE projects SET status = 7 WHERE id = {}", lit(1)));
    auto requested = send(1, ScanReason::resume());
    auto scan = scans.started(0);
    ASSERT_TRUE(scan);
    shutdown.request_stop();
    scan->finish.try_send(base::Result<void>(
        base::Error("Couldn't enqueue asset scan for project 1, asset sender channel closed")));
    // The request goes without a report, as one the stop drops.
    EXPECT_EQ(requested.recv_for(kHang).status(), base::RecvStatus::Closed);
    EXPECT_EQ(updates.try_recv().status(), base::RecvStatus::Empty);
    EXPECT_EQ(project_status(1), 7);
    EXPECT_TRUE(capture->contains(Level::Info, "The scan of project " + uid(1).to_simple() +
                                                   " ended with the engine's stop: Couldn't "
                                                   "enqueue asset scan"));
    EXPECT_FALSE(capture->contains(Level::Warn, "Scan failed for project"));
    EXPECT_EQ(events->try_recv().status(), base::RecvStatus::Empty);
    EXPECT_EQ(watches.try_recv().status(), base::RecvStatus::Empty);
}

TEST_F(RunnerTest, ABarrierHoldsTheRunnerAndItsScanUntilSignalled) {
    send(1);
    auto scan = scans.started(0);
    ASSERT_TRUE(scan);
    auto barrier = std::make_shared<PauseBarrier>();
    PauseGuard guard(barrier);
    ASSERT_EQ(pause->send(barrier), base::SendStatus::Sent);
    ASSERT_TRUE(eventually([&] { return capture->contains(Level::Info, "pausing scan engine"); }));
    // The scan's end cannot be seen while paused.
    scan->finish.try_send(base::Result<void>());
    EXPECT_EQ(updates.recv_for(50ms).status(), base::RecvStatus::TimedOut);
    guard.release();
    auto update = next_update();
    EXPECT_EQ(update.kind, RunnerUpdate::Kind::Completed);
    EXPECT_TRUE(capture->contains(Level::Info, "resuming scan engine"));

    // Signalled before the runner waits: it pauses and resumes back to back.
    auto early = std::make_shared<PauseBarrier>();
    early->signal();
    ASSERT_EQ(pause->send(early), base::SendStatus::Sent);
    send(2);
    ASSERT_TRUE(scans.started(1));

    // A closed pause channel is reported once and then ignored.
    pause.reset();
    ASSERT_TRUE(eventually(
        [&] { return capture->contains(Level::Warn, "Scan engine pause channel was shut down"); }));
    send(1);
    ASSERT_TRUE(scans.started(2));
    std::size_t closed_lines = 0;
    for (const auto& r : capture->records())
        if (r.message == "Scan engine pause channel was shut down") ++closed_lines;
    EXPECT_EQ(closed_lines, 1u);
}

TEST_F(RunnerTest, ClosingTheQueueDropsTheRunningScanWithoutAReport) {
    auto done = send(1);
    auto scan = scans.started(0);
    ASSERT_TRUE(scan);
    requests.reset();
    ASSERT_TRUE(eventually([&] { return ended->load(); }));
    EXPECT_TRUE(eventually([&] { return scan->dropped.load(); }));
    EXPECT_FALSE(scan->inputs.context->interrupted->load());
    EXPECT_TRUE(capture->contains(Level::Info, "Project runner loop has been shut down"));
    EXPECT_TRUE(capture->contains(Level::Info, "Stopping project runner loop"));
    // No update: the updates channel simply closes.
    EXPECT_EQ(updates.recv_for(kHang).status(), base::RecvStatus::Closed);
}

}  // namespace
}  // namespace tavo::engine::scan::project_runner_test
