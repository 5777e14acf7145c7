/*
 * Runs the asset runner on a loop thread and feeds it jobs whose end the test controls. Each job
 * notes in a shared Latch how many were running when it started, then waits until the release
 * count passes its number. The tests raise that count step by step and watch the started and
 * finished totals, which shows how many scans the runner allows at once. Others close the rate
 * channel or the queue, or let a scan throw, and look at the log and at the supervised end.
 */
#include "engine/scan/asset_runner.hpp"

#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/supervisor.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sentry_util/tests/recording_client.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using namespace testing;

// Photo scans that hold until the test releases them: job n (its label) runs until the
// release count passes n. Records how many ran at once when each started.
struct Latch {
    // Guards the two counters and the vector below, which the loop thread writes and the test
    // thread reads. The watch channel is used without it.
    std::mutex mu;
    int running = 0;
    int finished = 0;
    std::vector<int> running_at_start;  // in start order
    base::watch::Sender<int> release;
    base::watch::Receiver<int> released;

    // Delegates so that the one pair made by channel() can be split over the two members.
    Latch() : Latch(base::watch::channel<int>(0)) {}
    explicit Latch(std::pair<base::watch::Sender<int>, base::watch::Receiver<int>> ch)
        : release(std::move(ch.first)), released(std::move(ch.second)) {}

    // Counts jobs that ever started, finished ones included, so the number never falls.
    int started() {
        std::lock_guard lock(mu);
        return static_cast<int>(running_at_start.size());
    }
    int done() {
        std::lock_guard lock(mu);
        return finished;
    }
    // The running count rises only when a job starts, so the highest value noted at a start is the
    // true peak: starts noted as 1, 2, 3, 4, 4 give 4.
    int most_at_once() {
        std::lock_guard lock(mu);
        int most = 0;
        for (int n : running_at_start) most = std::max(most, n);
        return most;
    }
};

asio::awaitable<void> held_scan(AssetScanTask task, std::shared_ptr<Latch> latch) {
    // stoi stops at the first character that is not part of the number, so the label "0 boom"
    // still gives job 0.
    const int index = std::stoi(task.label);
    {
        // The lock has a block of its own so that it is not held while the coroutine is suspended
        // below.
        std::lock_guard lock(latch->mu);
        // Incremented first, so a job counts itself: one that starts alone records 1.
        latch->running_at_start.push_back(++latch->running);
    }
    // A receiver copy for each job, so that one job waiting for a change does not use it up for
    // another.
    auto released = latch->released;
    // Job 0 holds at count 0 and goes on at 1; job 3 needs a count of 4. A count that is already
    // high enough skips the wait altogether.
    while (released.borrow() <= index) {
        // Awaited before the test: some optimising compilers mishandle a co_await inside a
        // condition.
        const auto changed = co_await base::async_changed(released);
        // No further change can come once the sender is gone, so without this exit the loop would
        // never end.
        if (changed == base::RecvStatus::Closed) break;
    }
    {
        std::lock_guard lock(latch->mu);
        --latch->running;
        ++latch->finished;
    }
    // Thrown only after the counters are updated, so done() includes a scan that panics.
    if (task.label.find("boom") != std::string::npos) throw std::runtime_error("decoder blew up");
}

AssetJob held_by(std::shared_ptr<Latch> latch) {
    // The lambda holds the latch by shared pointer, which keeps it alive for jobs that outlast the
    // runner. The scan context is not used.
    return [latch](AssetScanTask task, std::shared_ptr<const ScanContext>) {
        return held_scan(std::move(task), latch);
    };
}

AssetScanTask job(int n, const std::string& suffix = "") {
    return AssetScanTask{std::to_string(n) + suffix, query::testing::uid(n),
                         query::testing::uid(1)};
}

std::size_t lines(base::log::CaptureSink& sink, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : sink.records())
        if (r.message.find(text) != std::string::npos) ++n;
    return n;
}

// The runner on a loop thread, fed by the test.
struct Runner {
    // Declared first and so destroyed last, after the channel ends and the receiver below.
    LoopThread loop;
    std::shared_ptr<Latch> latch = std::make_shared<Latch>();
    // Optional so that a test can close the channel by resetting it; the same goes for the rate
    // sender.
    std::optional<base::mpsc::Sender<AssetScanTask>> queue;
    std::optional<base::watch::Sender<float>> rate;
    SupervisedTask ended;

    explicit Runner(unsigned processors, bool with_rate = true) {
        // With room for a single task, a sender soon has to wait when the runner stops taking
        // jobs, as the project scan would.
        auto [tx, rx] = base::mpsc::bounded<AssetScanTask>(1);
        queue = std::move(tx);
        AssetRunnerInputs in;
        if (with_rate) {
            auto [rate_tx, rate_rx] = base::watch::channel<float>(0.0F);
            rate = std::move(rate_tx);
            in.request_rate = std::move(rate_rx);
        }
        in.tasks = std::move(rx);
        in.run = held_by(latch);
        // A fixed number in place of the machine's own, so the expected limits hold on any host.
        in.thread_limit = [processors] { return processors; };
        ended = spawn_supervised(loop.io().get_executor(), asset_runner(std::move(in)));
    }
    ~Runner() {
        // The order matters: 1000 is above every job number used here, so held scans can finish,
        // and closing the queue lets the runner end. Only then is the loop finished, with nothing
        // left waiting for the test.
        latch->release.send(1000);
        queue.reset();
        loop.finish();
    }
    // Sends from a thread of its own, as the project scan would wait for room.
    std::thread send_all(std::vector<AssetScanTask> jobs) {
        // The thread uses this object's queue, so a test has to join it before resetting the queue
        // or letting the Runner go.
        return std::thread([this, jobs = std::move(jobs)]() mutable {
            for (auto& j : jobs) queue->send(std::move(j));
        });
    }
    // Any status but Empty counts as ended, including a channel closed without a report.
    bool has_ended() { return ended.try_recv().status() != base::RecvStatus::Empty; }
};

TEST(AssetRunnerTest, AJobWaitsInTheQueueWhileTheLimitIsReached) {
    Runner runner(4);
    std::vector<AssetScanTask> jobs;
    for (int i = 0; i < 10; ++i) jobs.push_back(job(i));
    auto sender = runner.send_all(std::move(jobs));
    // Each release frees the oldest running job only once four run, so a runner that took
    // a fifth job while four run would be seen running five.
    for (int released = 0; released <= 10; ++released) {
        // Four jobs run at first and each release makes room for one more: after 3 releases 7 have
        // started, and from 6 on the total stays at 10.
        const int expect_started = std::min(10, released + 4);
        ASSERT_TRUE(eventually([&] { return runner.latch->started() == expect_started; }));
        // Raising the count to released + 1 lets go exactly the job numbered released.
        runner.latch->release.send(released + 1);
    }
    sender.join();
    ASSERT_TRUE(eventually([&] { return runner.latch->done() == 10; }));
    EXPECT_EQ(runner.latch->most_at_once(), 4);
}

TEST(AssetRunnerTest, TheRequestRateSetsTheLimit) {
    struct Case {
        float rate;
        int limit;
    };
    // Five requests a second still counts as quiet; anything above it lets one scan run.
    const Case cases[] = {{5.0F, 3}, {5.1F, 1}, {0.0F, 3}, {40.0F, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // A new capture for each case, so the counts of loop passes start from zero.
        base::log::ScopedCapture capture(Level::Debug);
        Runner runner(3);
        // The first pass has to be seen before the rate is sent; otherwise the second line could
        // not be put down to the rate.
        ASSERT_TRUE(
            eventually([&] { return lines(capture.sink(), "Entering asset runner loop") == 1; }));
        runner.rate->send(c.rate);
        // The rate is the only event: the loop comes round once it has been served.
        ASSERT_TRUE(
            eventually([&] { return lines(capture.sink(), "Entering asset runner loop") == 2; }));
        std::vector<AssetScanTask> jobs;
        for (int i = 0; i < 6; ++i) jobs.push_back(job(i));
        auto sender = runner.send_all(std::move(jobs));
        for (int released = 0; released <= 6; ++released) {
            // With a limit of 1, two releases mean 3 started; with a limit of 3 they mean 5.
            const int expect_started = std::min(6, released + c.limit);
            ASSERT_TRUE(eventually([&] { return runner.latch->started() == expect_started; }));
            runner.latch->release.send(released + 1);
        }
        sender.join();
        EXPECT_EQ(runner.latch->most_at_once(), c.limit);
    }
}

TEST(AssetRunnerTest, ALoweredLimitLetsRunningScansFinishAndHoldsNewOnes) {
    base::log::ScopedCapture capture(Level::Debug);
    Runner runner(6);
    std::vector<AssetScanTask> jobs;
    for (int i = 0; i < 9; ++i) jobs.push_back(job(i));
    auto sender = runner.send_all(std::move(jobs));
    ASSERT_TRUE(eventually([&] { return runner.latch->started() == 6; }));
    // Taken once all six scans run, so a later increase shows that the loop came round after the
    // new rate was sent.
    const auto passes = lines(capture.sink(), "Entering asset runner loop");
    runner.rate->send(9.0F);
    ASSERT_TRUE(
        eventually([&] { return lines(capture.sink(), "Entering asset runner loop") > passes; }));
    // Release all six at once: every one of them ends, and the rest run one at a time.
    runner.latch->release.send(6);
    // A release count of 6 passes jobs 0 to 5, while job 6 still holds if it has started.
    ASSERT_TRUE(eventually([&] { return runner.latch->done() == 6; }));
    // The seventh start is job 6, which a count of 7 lets go; only then may job 7 start. The wait
    // comes before the release so that each start is seen on its own.
    for (int released = 7; released <= 9; ++released) {
        ASSERT_TRUE(eventually([&] { return runner.latch->started() == released; }));
        runner.latch->release.send(released);
    }
    sender.join();
    ASSERT_TRUE(eventually([&] { return runner.latch->done() == 9; }));
    // The vector is read directly here rather than through a Latch method, so the lock is taken by
    // hand.
    std::lock_guard lock(runner.latch->mu);
    // Leaves out the six starts made under the old limit. Each of the other three must have found
    // nothing else running.
    const std::vector<int> after_drop(runner.latch->running_at_start.begin() + 6,
                                      runner.latch->running_at_start.end());
    EXPECT_EQ(after_drop, (std::vector<int>{1, 1, 1}));
}

TEST(AssetRunnerTest, APanickingScanIsLoggedReportedAndTheRunnerGoesOn) {
    base::log::ScopedCapture capture(Level::Debug);
    sentry_util::testing::ScopedRecordingClient reports;
    Runner runner(2);
    // Released in advance, so neither job holds and the throw comes at once.
    runner.latch->release.send(100);
    std::vector<AssetScanTask> jobs;  // jobs are move-only: no initializer list
    jobs.push_back(job(0, " boom"));
    jobs.push_back(job(1));
    auto sender = runner.send_all(std::move(jobs));
    sender.join();
    // Waits for two completion lines, since the scan that threw is logged as completed too.
    ASSERT_TRUE(
        eventually([&] { return lines(capture.sink(), "Completed scan task for asset") == 2; }));
    EXPECT_EQ(runner.latch->done(), 2);
    EXPECT_FALSE(runner.has_ended());

    const auto records = capture->records();
    std::vector<std::string> errors;
    // Starts past the last index, so no completion is counted until an error has been found.
    std::size_t panic_at = records.size();
    std::size_t completed_after = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].target != "tavo_revera_engin::scan::asset_runner") continue;
        if (records[i].level == Level::Error) {
            errors.push_back(records[i].message);
            panic_at = i;
        }
        if (i > panic_at && records[i].message == "Completed scan task for asset")
            ++completed_after;
    }
    ASSERT_EQ(errors.size(), 1u);
    // Only the two ends of the message are compared, because the task's identifier stands between
    // them.
    EXPECT_TRUE(errors[0].starts_with("Caught panic in asset scan task: Panic(task "));
    EXPECT_TRUE(errors[0].ends_with(", \"decoder blew up\")"));
    // At least one and not exactly two: the other scan may have completed before the panic was
    // logged.
    EXPECT_GE(completed_after, 1u);
    const auto sent = reports->reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].ends_with("panicked with message \"decoder blew up\"")) << sent[0];
}

TEST(AssetRunnerTest, AClosedRateChannelIsReportedOnceAndTheProcessorsDecideAgain) {
    base::log::ScopedCapture capture(Level::Debug);
    Runner runner(2);
    // This rate alone would hold the runner to one scan. The two at once expected below thus show
    // that it no longer counts after the channel closes.
    runner.rate->send(20.0F);
    runner.rate.reset();
    const std::string_view warning =
        "Rate reporting channel has shut down, ignoring any future changes in request rate";
    // Jobs are sent only after the warning, when the runner is known to have noticed the closed
    // channel.
    ASSERT_TRUE(eventually([&] { return lines(capture.sink(), warning) == 1; }));
    std::vector<AssetScanTask> jobs;
    for (int i = 0; i < 5; ++i) jobs.push_back(job(i));
    auto sender = runner.send_all(std::move(jobs));
    for (int released = 0; released <= 5; ++released) {
        ASSERT_TRUE(
            eventually([&] { return runner.latch->started() == std::min(5, released + 2); }));
        runner.latch->release.send(released + 1);
    }
    sender.join();
    ASSERT_TRUE(eventually([&] { return runner.latch->done() == 5; }));
    EXPECT_EQ(runner.latch->most_at_once(), 2);
    // Counted again after five jobs have passed through, to show that later passes do not repeat
    // the warning.
    EXPECT_EQ(lines(capture.sink(), warning), 1u);
    EXPECT_FALSE(runner.has_ended());
}

TEST(AssetRunnerTest, ClosingTheQueueEndsTheRunnerWhileItsScansRunOn) {
    base::log::ScopedCapture capture(Level::Info);
    Runner runner(3);
    std::vector<AssetScanTask> jobs;
    jobs.push_back(job(0));
    jobs.push_back(job(1));
    auto sender = runner.send_all(std::move(jobs));
    // Joined first, because the sending thread still uses the queue that is reset below.
    sender.join();
    ASSERT_TRUE(eventually([&] { return runner.latch->started() == 2; }));
    runner.queue.reset();
    ASSERT_TRUE(eventually([&] { return runner.has_ended(); }));
    // Both scans are still held at this point, which proves that the runner did not wait for them.
    EXPECT_EQ(runner.latch->done(), 0);
    EXPECT_TRUE(capture->contains(Level::Info, "Asset runner loop has been shut down"));
    EXPECT_TRUE(capture->contains(Level::Info, "Stopping asset runner loop"));
    runner.latch->release.send(2);
    EXPECT_TRUE(eventually([&] { return runner.latch->done() == 2; }));
}

// The engine's stop waits for the blocking work of the photo scans and of the scans' shared
// pool: a job still running on either keeps the wait going, and once both are done it ends.
TEST(ScanBlockingWork, TheStopWaitsForTheJobsOfBothScanPools) {
    std::promise<void> release_photo;
    std::promise<void> release_shared;
    // A shared future makes the lambda copyable, which a plain future would not allow. The job
    // occupies its pool until the promise is set.
    photo_scan_blocking_pool()->post([held = release_photo.get_future().share()] { held.wait(); });
    shared_scan_blocking_pool()->post(
        [held = release_shared.get_future().share()] { held.wait(); });
    EXPECT_FALSE(wait_for_scan_blocking_work(std::chrono::milliseconds(50)));
    release_photo.set_value();
    // The photo pool's job can finish now, so the one on the shared pool must be what keeps the
    // wait from succeeding.
    EXPECT_FALSE(wait_for_scan_blocking_work(std::chrono::milliseconds(50)));
    release_shared.set_value();
    EXPECT_TRUE(wait_for_scan_blocking_work(kHang));
}

}  // namespace
}  // namespace tavo::engine::scan
