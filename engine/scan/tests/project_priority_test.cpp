#include "engine/scan/project_priority.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using query::testing::uid;
using namespace testing;

// The loop between a queue the test fills and a runner the test plays.
class PriorityLoopTest : public ::testing::Test {
  protected:
    PriorityLoopTest() {
        auto [req_tx, req_rx] = base::mpsc::unbounded<ProjectScanRequest>();
        auto [run_tx, run_rx] = base::mpsc::bounded<ProjectScanRequest>(1);
        auto [upd_tx, upd_rx] = base::mpsc::unbounded<RunnerUpdate>();
        requests.emplace(std::move(req_tx));
        runner = std::move(run_rx);
        updates.emplace(std::move(upd_tx));
        asio::co_spawn(loop.io(),
                       project_priority_loop(std::move(req_rx), std::move(run_tx),
                                             std::move(upd_rx), base::FairSelect(3)),
                       asio::detached);
    }

    // Queues a request and returns its completion receiver.
    ScanCompletionReceiver request(int project, ScanReason reason = ScanReason::update()) {
        auto [tx, rx] = base::oneshot::channel<base::Result<void>>();
        requests->try_send(ProjectScanRequest{uid(project), nullptr, std::move(tx), reason});
        return std::move(rx);
    }
    // The next request the loop hands to the runner.
    ProjectScanRequest handed() {
        auto r = runner.recv_for(kHang);
        EXPECT_TRUE(r.ok()) << "nothing reached the runner";
        if (!r.ok()) return ProjectScanRequest{};
        return std::move(r).value();
    }
    void report(RunnerUpdate update) { updates->try_send(std::move(update)); }
    // Waits until the loop has queued `n` interrupted requests in all.
    void requeued(std::size_t n) {
        ASSERT_TRUE(eventually([&] {
            std::size_t count = 0;
            for (const auto& record : capture->records())
                if (record.message.find("interrupted, requeueing") != std::string::npos) ++count;
            return count >= n;
        }));
    }
    static bool closed(ScanCompletionReceiver& rx) {
        return rx.recv_for(kHang).status() == base::RecvStatus::Closed;
    }

    base::log::ScopedCapture capture{Level::Debug};
    LoopThread loop;
    std::optional<base::mpsc::Sender<ProjectScanRequest>> requests;
    base::mpsc::Receiver<ProjectScanRequest> runner;
    std::optional<base::mpsc::Sender<RunnerUpdate>> updates;
};

TEST_F(PriorityLoopTest, TheNewestRequestRunsAndDisplacedOnesResumeLastInFirstOut) {
    auto a_done = request(1);
    auto a = handed();
    EXPECT_EQ(a.project_id, uid(1));
    EXPECT_TRUE(capture->contains(Level::Info, "Starting scan for " + uid(1).to_hyphenated()));
    EXPECT_FALSE(capture->contains("Interrupting"));

    auto b_done = request(2);
    auto b = handed();
    EXPECT_EQ(b.project_id, uid(2));
    EXPECT_TRUE(capture->contains(
        Level::Info, "Interrupting current scan for " + uid(1).to_hyphenated() +
                         " and starting scan for " + uid(2).to_hyphenated() + " instead"));
    report(RunnerUpdate::interrupted(std::move(a)));
    requeued(1);
    auto c_done = request(3);
    auto c = handed();
    report(RunnerUpdate::interrupted(std::move(b)));
    requeued(2);

    // C finishes: B (displaced last) resumes first, and C's requester hears only after B
    // is on its way to the runner.
    report(RunnerUpdate::completed(std::move(c)));
    ASSERT_EQ(c_done.recv_for(kHang).status(), base::RecvStatus::Value);
    auto resumed_b = runner.try_recv();
    ASSERT_TRUE(resumed_b.ok()) << "answered before the next scan was handed over";
    EXPECT_EQ(resumed_b.value().project_id, uid(2));
    EXPECT_TRUE(capture->contains(Level::Info, "Dequeuing scan for " + uid(2).to_hyphenated()));

    report(RunnerUpdate::completed(std::move(resumed_b).value()));
    auto resumed_a = handed();
    EXPECT_EQ(resumed_a.project_id, uid(1));
    auto b_result = b_done.recv_for(kHang);
    ASSERT_TRUE(b_result.ok());
    EXPECT_TRUE(b_result.value().ok());

    // A fails: its requester gets the runner's error.
    report(RunnerUpdate::failed(std::move(resumed_a), base::Error("disk gone")));
    auto a_result = a_done.recv_for(kHang);
    ASSERT_TRUE(a_result.ok());
    ASSERT_FALSE(a_result.value().ok());
    EXPECT_EQ(a_result.value().error().message(), "disk gone");
    EXPECT_TRUE(eventually([&] {
        return capture->contains(Level::Warn, "Error encountered while processing project " +
                                                  uid(1).to_simple() + ": disk gone");
    }));
}

TEST_F(PriorityLoopTest, RequestsForTheSameProjectResumeRefuseOrSupersede) {
    auto a_done = request(1);
    auto a = handed();
    // Resume of the running project: refused at once.
    auto resume_a = request(1, ScanReason::resume());
    auto refused = resume_a.recv_for(kHang);
    ASSERT_TRUE(refused.ok());
    ASSERT_FALSE(refused.value().ok());
    EXPECT_EQ(refused.value().error().message(),
              "Resume scan not started because it's already running");

    // Another reason restarts it; the earlier request is queued to run again afterwards.
    auto force_a = request(1, ScanReason::force());
    auto forced = handed();
    EXPECT_EQ(forced.reason, ScanReason::force());
    report(RunnerUpdate::interrupted(std::move(a)));
    requeued(1);

    // B displaces A; A (the Force) is pending at the front, the Update behind it.
    auto b_done = request(2);
    auto b = handed();
    report(RunnerUpdate::interrupted(std::move(forced)));
    requeued(2);
    // A Resume for the pending project supersedes the first pending request for it (the
    // Force): its requester sees the channel close.
    auto resume_pending = request(1, ScanReason::resume());
    auto resumed = handed();
    EXPECT_EQ(resumed.reason, ScanReason::resume());
    EXPECT_TRUE(closed(force_a));
    report(RunnerUpdate::interrupted(std::move(b)));
    requeued(3);

    report(RunnerUpdate::completed(std::move(resumed)));
    // B was displaced last, so it is next; then the Update of A.
    auto next = handed();
    EXPECT_EQ(next.project_id, uid(2));
    ASSERT_TRUE(resume_pending.recv_for(kHang).ok());
    report(RunnerUpdate::completed(std::move(next)));
    auto last = handed();
    EXPECT_EQ(last.project_id, uid(1));
    EXPECT_EQ(last.reason, ScanReason::update());
    report(RunnerUpdate::completed(std::move(last)));
    ASSERT_TRUE(a_done.recv_for(kHang).ok());
    ASSERT_TRUE(b_done.recv_for(kHang).ok());
}

TEST_F(PriorityLoopTest, ACompletionOfAnotherProjectStillDequeuesThePendingFront) {
    auto c_done = request(3);
    auto c = handed();
    auto a_done = request(1);
    auto a = handed();
    report(RunnerUpdate::interrupted(std::move(c)));
    requeued(1);
    // B is on its way while the runner finishes A: A's completion is not about the current
    // project, yet the pending front (C) still goes to the runner.
    auto b_done = request(2);
    auto b = handed();
    report(RunnerUpdate::completed(std::move(a)));
    auto dequeued = handed();
    EXPECT_EQ(dequeued.project_id, uid(3));
    ASSERT_TRUE(a_done.recv_for(kHang).ok());
    report(RunnerUpdate::interrupted(std::move(b)));
    requeued(2);
    report(RunnerUpdate::completed(std::move(dequeued)));
    auto again = handed();
    EXPECT_EQ(again.project_id, uid(2));
    ASSERT_TRUE(c_done.recv_for(kHang).ok());
    report(RunnerUpdate::completed(std::move(again)));
    ASSERT_TRUE(b_done.recv_for(kHang).ok());
}

TEST_F(PriorityLoopTest, ClosingTheQueueDropsThePendingRequestsUnanswered) {
    auto a_done = request(1);
    auto a = handed();
    auto b_done = request(2);
    auto b = handed();
    report(RunnerUpdate::interrupted(std::move(a)));
    ASSERT_TRUE(eventually([&] {
        return capture->contains("Task for project " + uid(1).to_simple() +
                                 " interrupted, requeueing");
    }));
    requests.reset();
    EXPECT_TRUE(closed(a_done));
    EXPECT_TRUE(capture->contains(Level::Info, "Project priority loop has been shut down"));
    EXPECT_TRUE(capture->contains(Level::Info, "Stopping project priority loop"));
    // The runner queue closes with the loop.
    EXPECT_EQ(runner.recv_for(kHang).status(), base::RecvStatus::Closed);
    (void)b_done;
}

TEST_F(PriorityLoopTest, ClosedRunnerUpdatesAreNoLongerWaitedOn) {
    auto a_done = request(1);
    auto a = handed();
    updates.reset();  // the runner is gone
    auto b_done = request(2);
    auto b = handed();
    EXPECT_EQ(b.project_id, uid(2));
    // A loop that kept waiting on the closed channel would spin through thousands of
    // iterations by now.
    std::size_t iterations = 0;
    for (const auto& record : capture->records())
        if (record.message == "Entering project priority loop") ++iterations;
    EXPECT_LE(iterations, 6u);
    // With the runner queue closed, a hand-over drops the request unanswered.
    runner = base::mpsc::Receiver<ProjectScanRequest>();
    auto c_done = request(3);
    EXPECT_TRUE(closed(c_done));
    (void)a_done;
    (void)b_done;
}

}  // namespace
}  // namespace tavo::engine::scan
