#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/thread_name.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"

namespace tavo::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTaskHang = 20s;

template <typename T>
Result<T> wait(TaskHandle<T>& handle) {
    auto r = handle.wait_for(kTaskHang);
    if (!r) return Error("task did not finish in time");
    return std::move(*r);
}

struct ThreadNames {
    std::string os;
    std::string log;
};
ThreadNames current_names() { return {current_os_thread_name(), log::thread_name()}; }

TEST(ThreadNameTest, OsNameIsCutToFifteenBytesWithoutSplittingACharacter) {
    struct Case {
        std::string full;
        std::string os;
    };
    for (const auto& c : std::vector<Case>{
             {"short", "short"},
             {"exactly-15-byte", "exactly-15-byte"},
             {"tavo-revera-engin-request-worker", "tavo-revera-eng"},
             {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},  // é would straddle byte 15
             {"abcdefghijklm\xC3\xA9xyz", "abcdefghijklm\xC3\xA9"},
         }) {
        EXPECT_EQ(os_thread_name_for(c.full), c.os) << c.full;
    }
}

TEST(ThreadPoolTest, WorkersCarryThePoolNameInTheOsAndInLogs) {
    ThreadPool pool("tavo-revera-engin-request-worker", 2);
    auto handle = spawn_task(pool.executor(), [] { return current_names(); }, "names");
    auto names = wait(handle);
    ASSERT_TRUE(names.ok()) << names.error().chain();
    EXPECT_EQ(names->os, "tavo-revera-eng");
    EXPECT_EQ(names->log, "tavo-revera-engin-request-worker");
}

// The nice value of the calling thread (on Linux it is per thread).
int own_nice() {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(BlockingPoolTest, WorkersRunAtThePoolsPriorityAndTheCallerKeepsItsOwn) {
    const int caller = own_nice();
    for (const int increment : {0, 5}) {
        SCOPED_TRACE(increment);
        BlockingPool pool("priority", 2, increment);
        auto handle = pool.submit([] { return Result<int>(own_nice()); }, "nice");
        auto nice = handle.wait();
        ASSERT_TRUE(nice.ok()) << nice.error().chain();
        EXPECT_EQ(*nice, std::min(caller + increment, 19));
        EXPECT_EQ(own_nice(), caller);
    }
}

// A thread inherits its starter's nice value: a pool's worker started by a job of another
// lowered pool (a scan's photo pool started from a scan thread) runs at its own pool's
// priority, not at both increments, which leave it a sliver of a busy core.
TEST(BlockingPoolTest, AWorkerStartedFromALoweredPoolRunsAtItsOwnPoolsPriority) {
    const int process = own_nice();
    if (process + 10 >= 19) GTEST_SKIP() << "the test runs at nice " << process;
    BlockingPool outer("outer", 1, 5);
    struct Seen {
        int starter = 0;
        int blocking = 0;
        int threads = 0;
    };
    auto handle = outer.submit(
        [] {
            Seen seen{own_nice()};
            BlockingPool inner("inner", 1, 5);
            auto in_blocking = inner.submit([] { return Result<int>(own_nice()); }, "nice");
            auto blocking = in_blocking.wait();
            if (!blocking.ok()) return Result<Seen>(std::move(blocking).error());
            seen.blocking = *blocking;
            ThreadPool threads("inner-threads", 1, 5);
            auto in_threads = spawn_task(threads.executor(), [] { return own_nice(); }, "nice");
            auto on_threads = wait(in_threads);
            if (!on_threads.ok()) return Result<Seen>(std::move(on_threads).error());
            seen.threads = *on_threads;
            return Result<Seen>(seen);
        },
        "starter");
    auto seen = handle.wait();
    ASSERT_TRUE(seen.ok()) << seen.error().chain();
    EXPECT_EQ(seen->starter, process + 5);
    EXPECT_EQ(seen->blocking, process + 5);
    EXPECT_EQ(seen->threads, process + 5);
    // A pool lower than its starter still lowers its workers to its own level.
    BlockingPool lower("lower", 1, 10);
    auto below = outer.submit(
        [&] { return lower.submit([] { return Result<int>(own_nice()); }, "nice").wait(); },
        "starter");
    auto nice = below.wait();
    ASSERT_TRUE(nice.ok()) << nice.error().chain();
    EXPECT_EQ(*nice, process + 10);
}

TEST(SpawnTaskTest, ExceptionBecomesALoggedFailureAndThePoolKeepsWorking) {
    log::ScopedCapture capture(log::Level::Error);
    ThreadPool pool("task-test", 2);

    auto plain = spawn_task(
        pool.executor(), []() -> int { throw std::runtime_error("disk on fire"); }, "plain-job");
    auto coro = spawn_task(
        pool.executor(),
        []() -> asio::awaitable<int> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            throw std::logic_error("bad state");
        },
        "coro-job");
    auto odd = spawn_task(
        pool.executor(),
        []() -> asio::awaitable<void> {
            throw 42;
            co_return;
        },
        "odd-job");

    auto r1 = wait(plain);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error().message(), "Task 'plain-job' failed: disk on fire");
    auto r2 = wait(coro);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message(), "Task 'coro-job' failed: bad state");
    auto r3 = wait(odd);
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().message(), "Task 'odd-job' failed: unknown exception");

    EXPECT_TRUE(capture->contains(log::Level::Error, "Task 'plain-job' failed: disk on fire"));
    EXPECT_TRUE(capture->contains(log::Level::Error, "Task 'coro-job' failed: bad state"));

    auto after = spawn_task(pool.executor(), [] { return 5; }, "after");
    auto r4 = wait(after);
    ASSERT_TRUE(r4.ok());
    EXPECT_EQ(*r4, 5);
}

TEST(SpawnTaskTest, ResultsPassThroughAndAResultIsNotWrappedTwice) {
    ThreadPool pool("task-test", 1);
    auto value = spawn_task(
        pool.executor(), []() -> asio::awaitable<std::string> { co_return "done"; }, "value");
    auto failed = spawn_task(
        pool.executor(), []() -> Result<int> { return Error("no such project"); }, "result");
    int side_effect = 0;
    auto nothing = spawn_task(pool.executor(), [&] { side_effect = 1; }, "void");

    auto v = wait(value);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, "done");
    auto f = wait(failed);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), "no such project");
    EXPECT_TRUE(wait(nothing).ok());
    EXPECT_EQ(side_effect, 1);
}

TEST(SpawnTaskTest, ATaskDroppedWithItsExecutorReportsThatItNeverEnded) {
    std::optional<TaskHandle<int>> handle;
    {
        asio::io_context ctx;
        handle.emplace(spawn_task(ctx.get_executor(), [] { return 1; }, "never-run"));
    }
    auto r = handle->wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Task 'never-run' ended without a result");
}

TEST(BlockingPoolTest, StartsThreadsOnDemandSoThatBlockingJobsDoNotWaitOnEachOther) {
    constexpr int kJobs = 6;
    BlockingPool pool("tavo-blocking-worker-pool", 16);
    std::latch all_running(kJobs);
    std::vector<TaskHandle<ThreadNames>> handles;
    for (int i = 0; i < kJobs; ++i) {
        // Each job blocks until all of them run at once.
        handles.push_back(pool.submit([&] {
            all_running.count_down();
            all_running.wait();
            return current_names();
        }));
    }
    for (auto& h : handles) {
        auto r = wait(h);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(r->os, "tavo-blocking-w");
        EXPECT_EQ(r->log, "tavo-blocking-worker-pool");
    }
    EXPECT_GE(pool.thread_count(), std::size_t{kJobs});
    EXPECT_LE(pool.thread_count(), pool.max_threads());
}

// Jobs one after another run on the thread that ran the previous one, however many threads
// the pool has started: the others stay asleep and the busy one keeps its caches warm.
TEST(BlockingPoolTest, JobsOneAfterAnotherRunOnTheThreadThatWentIdleLast) {
    constexpr int kThreads = 4;
    BlockingPool pool("warm", 8);
    std::latch all_running(kThreads);
    std::vector<TaskHandle<std::thread::id>> started;
    for (int i = 0; i < kThreads; ++i) {
        started.push_back(pool.submit([&] {
            all_running.arrive_and_wait();
            return std::this_thread::get_id();
        }));
    }
    for (auto& h : started) ASSERT_TRUE(wait(h).ok());
    ASSERT_EQ(pool.thread_count(), std::size_t{kThreads});
    std::vector<std::thread::id> ran;
    for (int i = 0; i < 12; ++i) {
        // The last worker goes idle just after it hands its result over.
        std::this_thread::sleep_for(20ms);
        auto handle = pool.submit([] { return std::this_thread::get_id(); });
        auto id = wait(handle);
        ASSERT_TRUE(id.ok()) << id.error().chain();
        ran.push_back(*id);
    }
    for (const auto& id : ran) EXPECT_EQ(id, ran.front());
    EXPECT_EQ(pool.thread_count(), std::size_t{kThreads});
}

// Ending the idle workers leaves a running job and its worker alone, works from one of the
// pool's own jobs, and the next jobs start workers again; posts racing the ending all run.
TEST(BlockingPoolTest, EndingIdleWorkersKeepsBusyOnesAndLaterJobsStartWorkersAgain) {
    constexpr int kThreads = 4;
    BlockingPool pool("ending", 8);
    std::latch all_running(kThreads);
    std::vector<TaskHandle<int>> started;
    for (int i = 0; i < kThreads; ++i) {
        started.push_back(pool.submit([&] {
            all_running.arrive_and_wait();
            return 0;
        }));
    }
    for (auto& h : started) ASSERT_TRUE(wait(h).ok());
    ASSERT_TRUE(pool.wait_idle_for(5s));
    ASSERT_EQ(pool.thread_count(), std::size_t{kThreads});

    // One job holds its worker while the idle ones are ended from outside.
    std::promise<void> release;
    auto busy = pool.submit([gate = release.get_future().share()] {
        gate.wait();
        return 1;
    });
    // Each worker goes idle just after it counts its job done.
    std::this_thread::sleep_for(50ms);
    pool.end_idle_workers();
    EXPECT_EQ(pool.thread_count(), std::size_t{1});
    release.set_value();
    auto busy_result = wait(busy);
    ASSERT_TRUE(busy_result.ok()) << busy_result.error().chain();
    EXPECT_EQ(*busy_result, 1);
    ASSERT_TRUE(pool.wait_idle_for(5s));
    std::this_thread::sleep_for(50ms);

    // From a job of the pool: its own worker is not idle and stays.
    auto from_job = pool.submit([&pool] {
        pool.end_idle_workers();
        return static_cast<int>(pool.thread_count());
    });
    auto count = wait(from_job);
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 1);

    std::atomic<int> ran{0};
    std::thread ender([&] {
        for (int i = 0; i < 200; ++i) pool.end_idle_workers();
    });
    for (int i = 0; i < 400; ++i) pool.post([&] { ++ran; });
    ender.join();
    ASSERT_TRUE(pool.wait_idle_for(10s));
    EXPECT_EQ(ran, 400);
    std::this_thread::sleep_for(50ms);
    pool.end_idle_workers();
    EXPECT_EQ(pool.thread_count(), std::size_t{0});
    auto again = pool.submit([] { return 2; });
    auto later = wait(again);
    ASSERT_TRUE(later.ok()) << later.error().chain();
    EXPECT_EQ(*later, 2);
}

TEST(BlockingPoolTest, QueuedJobsStillRunWhenThePoolIsDestroyed) {
    std::atomic<int> ran{0};
    {
        BlockingPool pool("drain", 1);
        for (int i = 0; i < 20; ++i) pool.post([&] { ++ran; });
        pool.post([] { throw std::runtime_error("logged, not fatal"); });
    }
    EXPECT_EQ(ran, 20);
}

// A job can hold the last reference to its own pool (a request finishing on the pool's
// thread after its caller let go): the pool then goes on that thread, which cannot join
// itself, and what is still queued runs all the same.
TEST(BlockingPoolTest, AJobHoldingTheLastReferenceDestroysThePoolOnItsOwnThread) {
    struct Holder {
        std::shared_ptr<BlockingPool> pool;
        std::promise<void>* gone;
        ~Holder() {
            if (!gone) return;
            pool.reset();
            gone->set_value();
        }
        Holder(std::shared_ptr<BlockingPool> p, std::promise<void>* g)
            : pool(std::move(p)), gone(g) {}
        Holder(Holder&& o) noexcept
            : pool(std::move(o.pool)), gone(std::exchange(o.gone, nullptr)) {}
    };
    std::promise<void> gone;
    std::promise<void> released;
    std::atomic<int> ran{0};
    auto pool = std::make_shared<BlockingPool>("self-destroying", 1);
    pool->post(
        [holder = Holder(pool, &gone), wait = released.get_future().share()] { wait.wait(); });
    for (int i = 0; i < 3; ++i) pool->post([&] { ++ran; });
    pool.reset();
    released.set_value();
    ASSERT_EQ(gone.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(ran, 3);
}

// Waiting for the pool to go idle covers the jobs running, the jobs queued behind them
// and what each job captured, which a job's caller may hold the last of (a database, a
// service writing files as it goes); with nothing to run it returns at once, and a job
// that does not end within the wait makes it answer false.
TEST(BlockingPoolTest, WaitingForIdleCoversRunningAndQueuedJobsAndWhatTheyCaptured) {
    BlockingPool pool("idle", 1);
    EXPECT_TRUE(pool.wait_idle_for(std::chrono::seconds(0)));

    struct SetsWhenDropped {
        std::atomic<bool>* dropped;
        explicit SetsWhenDropped(std::atomic<bool>* d) : dropped(d) {}
        SetsWhenDropped(SetsWhenDropped&& o) noexcept
            : dropped(std::exchange(o.dropped, nullptr)) {}
        ~SetsWhenDropped() {
            if (dropped) dropped->store(true);
        }
    };
    std::atomic<bool> captured_dropped{false};
    std::atomic<int> queued_ran{0};
    std::promise<void> started;
    std::promise<void> release;
    pool.post([&, held = SetsWhenDropped(&captured_dropped), wait = release.get_future().share()] {
        started.set_value();
        wait.wait();
    });
    for (int i = 0; i < 3; ++i) pool.post([&] { ++queued_ran; });
    started.get_future().wait();
    EXPECT_FALSE(pool.wait_idle_for(std::chrono::milliseconds(1)));

    std::thread releaser([&] { release.set_value(); });
    EXPECT_TRUE(pool.wait_idle_for(std::chrono::seconds(60)));
    EXPECT_TRUE(captured_dropped.load());
    EXPECT_EQ(queued_ran.load(), 3);
    releaser.join();
}

// A submitted job's result comes once what the job captured is gone: its caller may then
// end what those captures held on to (a database's thread, a model's program file, the
// process) without racing their destruction on the pool's thread. The capture here takes
// a while to go.
TEST(BlockingPoolTest, ASubmittedJobsResultComesAfterWhatItCapturedIsGone) {
    struct SlowToGo {
        std::atomic<bool>* gone;
        explicit SlowToGo(std::atomic<bool>* g) : gone(g) {}
        SlowToGo(SlowToGo&& o) noexcept : gone(std::exchange(o.gone, nullptr)) {}
        ~SlowToGo() {
            if (gone == nullptr) return;
            std::this_thread::sleep_for(200ms);
            gone->store(true);
        }
    };
    BlockingPool pool("captures", 2);
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "a job that throws" : "a job that returns");
        std::atomic<bool> gone{false};
        auto handle = pool.submit([held = SlowToGo(&gone), throws]() -> int {
            if (throws) throw std::runtime_error("failed");
            return 7;
        });
        auto r = wait(handle);
        EXPECT_EQ(r.ok(), !throws);
        EXPECT_TRUE(gone.load());
    }
}

TEST(RunBlockingTest, RunsOnTheBlockingPoolAndResumesOnTheCallersPool) {
    ThreadPool pool("async-pool", 2);
    BlockingPool blocking("blocking-pool", 4);
    auto handle = spawn_task(
        pool.executor(),
        [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> seen;
            auto inner = co_await run_blocking(blocking, [] { return log::thread_name(); });
            seen.push_back(inner.ok() ? *inner : inner.error().message());
            seen.push_back(log::thread_name());
            auto failed = co_await run_blocking(
                blocking, []() -> int { throw std::runtime_error("corrupt file"); }, "decode");
            seen.push_back(failed.ok() ? "ok" : failed.error().message());
            co_return seen;
        },
        "caller");
    auto r = wait(handle);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, (std::vector<std::string>{"blocking-pool", "async-pool",
                                            "Task 'decode' failed: corrupt file"}));
}

TEST(AsyncChannelTest, CoroutineReceivesUntilTheChannelClosesFromAnotherThread) {
    ThreadPool pool("async-rx", 2);
    auto [tx, rx] = mpsc::bounded<int>(2);
    auto consumer = spawn_task(
        pool.executor(),
        [rx = std::move(rx)]() mutable -> asio::awaitable<int> {
            int sum = 0;
            for (;;) {
                auto r = co_await async_recv(rx);
                if (r.closed()) co_return sum;
                sum += *r;
            }
        },
        "consumer");
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 1; i <= 1000; ++i) ASSERT_EQ(tx.send(i), SendStatus::Sent);
    });
    producer.join();
    auto sum = wait(consumer);
    ASSERT_TRUE(sum.ok()) << sum.error().chain();
    EXPECT_EQ(*sum, 500500);
}

TEST(AsyncChannelTest, AsyncSendWaitsForRoomInABoundedChannel) {
    ThreadPool pool("async-tx", 1);
    auto [tx, rx] = mpsc::bounded<int>(1);
    auto producer = spawn_task(
        pool.executor(),
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 100; ++i) {
                // Awaited before the test: some optimising compilers mishandle a co_await inside a
                // condition.
                const auto sent = co_await async_send(tx, i);
                if (sent != SendStatus::Sent) throw std::runtime_error("lost");
            }
        },
        "producer");
    for (int i = 0; i < 100; ++i) {
        auto r = rx.recv_for(kTaskHang);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, i);
        EXPECT_LE(rx.size(), 1u);
    }
    EXPECT_TRUE(wait(producer).ok());
}

TEST(AsyncChannelTest, AsyncBroadcastReportsLagAndWatchSeesTheLatestValue) {
    ThreadPool pool("async-bc", 1);
    auto [btx, brx] = broadcast::channel<int>(2);
    for (int i = 0; i < 5; ++i) btx.send(i);
    auto [wtx, wrx] = watch::channel<int>(0);
    // Both values land before the reader starts, so it always sees the newest one;
    // only the close is left to wake it while it waits.
    wtx.send(1);
    wtx.send(2);
    auto handle = spawn_task(
        pool.executor(),
        [&brx, &wrx]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> seen;
            auto lag = co_await async_recv(brx);
            seen.push_back(lag.status() == RecvStatus::Lagged
                               ? "lagged " + std::to_string(lag.lagged_by())
                               : std::string(to_string(lag.status())));
            seen.push_back(std::to_string(*co_await async_recv(brx)));
            seen.push_back(std::to_string(*co_await async_recv(brx)));
            // Awaited before the test: some optimising compilers mishandle a co_await inside a
            // condition.
            const auto changed = co_await async_changed(wrx);
            if (changed == RecvStatus::Value) {
                seen.push_back("watch " + std::to_string(wrx.borrow_and_update()));
            }
            seen.push_back(std::string(to_string(co_await async_changed(wrx))));
            co_return seen;
        },
        "reader");
    {
        auto drop = std::move(wtx);
    }
    auto r = wait(handle);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, (std::vector<std::string>{"lagged 3", "3", "4", "watch 2", "closed"}));
}

TEST(AsyncStopTest, StopSignalEndsALoopWaitingOnAChannel) {
    ThreadPool pool("stop-loop", 2);
    StopSource stop;
    auto [tx, rx] = mpsc::unbounded<int>();
    std::atomic<int> handled{0};
    auto loop = spawn_task(
        pool.executor(),
        [&, rx = std::move(rx), token = stop.token()]() mutable -> asio::awaitable<std::string> {
            for (;;) {
                auto next = co_await (async_recv(rx) || async_wait(token));
                if (next.index() == 1) co_return "stopped";
                if (std::get<0>(next).closed()) co_return "closed";
                ++handled;
            }
        },
        "loop");
    ASSERT_EQ(tx.send(1), SendStatus::Sent);
    ASSERT_EQ(tx.send(2), SendStatus::Sent);
    auto deadline = std::chrono::steady_clock::now() + kTaskHang;
    while (handled < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // The loop now waits on an empty channel that stays open.
    stop.request_stop();
    auto r = wait(loop);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, "stopped");
}

TEST(AsyncChannelTest, AsyncReserveWaitsForThePlaceAndACancelledWaitHoldsNone) {
    asio::io_context ctx;
    auto [tx, rx] = mpsc::bounded<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    std::atomic<bool> raced{false};
    auto handle = spawn_task(
        ctx.get_executor(),
        [&tx, &raced]() -> asio::awaitable<std::vector<int>> {
            std::vector<int> got;
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            // The channel is full, so the timer wins and the reservation is cancelled.
            auto first = co_await (async_reserve(tx) || timer.async_wait(asio::use_awaitable));
            got.push_back(static_cast<int>(first.index()));
            raced = true;
            auto second = co_await async_reserve(tx);
            got.push_back(static_cast<int>(second.status));
            got.push_back(second.permit.send(2) == SendStatus::Sent ? 1 : 0);
            co_return got;
        },
        "reserve");
    std::thread t([&ctx] { ctx.run_for(kTaskHang); });
    auto deadline = std::chrono::steady_clock::now() + kTaskHang;
    while (!raced && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(*rx.recv_for(kTaskHang), 1);  // makes room for the second reservation
    auto r = wait(handle);
    ctx.stop();
    t.join();
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, (std::vector<int>{1, static_cast<int>(SendStatus::Sent), 1}));
    EXPECT_EQ(*rx.try_recv(), 2);
    EXPECT_EQ(tx.try_send(3), SendStatus::Sent);  // no place was left held
}

TEST(AsyncStopTest, CancelledWaitLeavesTheChannelUsable) {
    asio::io_context ctx;
    auto [tx, rx] = mpsc::unbounded<int>();
    std::atomic<bool> raced{false};
    auto handle = spawn_task(
        ctx.get_executor(),
        [&rx, &raced]() -> asio::awaitable<std::vector<int>> {
            std::vector<int> got;
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            // Nothing is sent yet, so the timer wins; the receive is cancelled.
            auto first = co_await (async_recv(rx) || timer.async_wait(asio::use_awaitable));
            got.push_back(static_cast<int>(first.index()));
            raced = true;
            auto second = co_await async_recv(rx);
            got.push_back(*second);
            co_return got;
        },
        "cancel");
    std::thread t([&ctx] { ctx.run_for(kTaskHang); });
    auto deadline = std::chrono::steady_clock::now() + kTaskHang;
    while (!raced && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The cancelled receive must not swallow this value.
    ASSERT_EQ(tx.send(9), SendStatus::Sent);
    auto r = wait(handle);
    ctx.stop();
    t.join();
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, (std::vector<int>{1, 9}));
}

TEST(AsyncStopTest, WaitingForReadinessAgainstATimerLeavesTheValueQueued) {
    asio::io_context ctx;
    auto [tx, rx] = mpsc::bounded<int>(4);
    std::atomic<bool> timed_out{false};
    auto handle = spawn_task(
        ctx.get_executor(),
        [&rx, &timed_out]() -> asio::awaitable<int> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            auto first = co_await (async_wait_ready(rx) || timer.async_wait(asio::use_awaitable));
            timed_out = first.index() == 1;
            co_await async_wait_ready(rx);
            auto value = rx.try_recv();
            co_return value.ok() ? *value : -1;
        },
        "ready");
    std::thread t([&ctx] { ctx.run_for(kTaskHang); });
    auto deadline = std::chrono::steady_clock::now() + kTaskHang;
    while (!timed_out && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(tx.send(4), SendStatus::Sent);
    auto r = wait(handle);
    ctx.stop();
    t.join();
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, 4);
    EXPECT_TRUE(timed_out);
}

// Yields a few times, then waits on a stop that never comes.
asio::awaitable<void> yield_then_wait(StopToken never) {
    for (int i = 0; i < 3; ++i) co_await asio::post(asio::use_awaitable);
    co_await async_wait(std::move(never));
}

TEST(AsyncStopTest, ATokenThatNeverFiresWaitsWithoutSpinningUntilItsRaceIsLost) {
    // A default token, and one whose value was moved away, never fire: their waits hold
    // still (a handful of handlers in 60 ms, not a busy loop) and end when a timer wins.
    StopToken fresh;
    StopToken moved_from;
    StopToken taker = std::move(moved_from);
    const std::vector<std::pair<const char*, StopToken*>> cases = {{"default", &fresh},
                                                                   {"moved-from", &moved_from}};
    for (const auto& [name, token] : cases) {
        asio::io_context ctx;
        std::optional<std::size_t> winner;
        asio::co_spawn(
            ctx,
            [&winner, token = *token]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, 60ms);
                auto got = co_await (async_wait(token) || timer.async_wait(asio::use_awaitable));
                winner = got.index();
            },
            asio::detached);
        const auto handlers = ctx.run_for(2s);
        ASSERT_TRUE(winner.has_value()) << name;
        EXPECT_EQ(*winner, 1u) << name;
        EXPECT_LT(handlers, 50u) << name;
        EXPECT_FALSE(token->stop_requested()) << name;
        EXPECT_FALSE(token->wait_for(1ms)) << name;
    }
    (void)taker;
}

TEST(AsyncStopTest, AStopArrivingWhileTheOtherBranchStartsItsWaitStillEndsTheRace) {
    // The stop's branch ends on one pool thread while the other branch may be starting a
    // wait on another: the cancellation must reach that wait every time, or the task hangs.
    ThreadPool pool("stop-race", 4);
    for (int i = 0; i < 500; ++i) {
        StopSource stop;
        StopSource never;
        auto task = spawn_task(
            pool.executor(),
            [stop_token = stop.token(), never_token = never.token()]() -> asio::awaitable<int> {
                auto waiting = yield_then_wait(never_token);
                auto stopped = async_wait(stop_token);
                auto got = co_await (std::move(waiting) || std::move(stopped));
                co_return static_cast<int>(got.index());
            },
            "race");
        stop.request_stop();
        auto r = task.wait_for(5s);
        if (!r) never.request_stop();  // lets the hung task end with the pool
        ASSERT_TRUE(r.has_value()) << "the race never ended, iteration " << i;
        ASSERT_TRUE(r->ok()) << r->error().chain();
        EXPECT_EQ(**r, 1);
    }
}

// Wakes on `stop` as its race does, then waits on a stop that never comes.
asio::awaitable<void> woken_by_the_same_stop(StopToken stop, StopToken never) {
    co_await async_wait(stop);
    for (int i = 0; i < 3; ++i) co_await asio::post(asio::use_awaitable);
    co_await async_wait(std::move(never));
}

asio::awaitable<void> race_until_stopped(StopToken stop, StopToken never,
                                         std::promise<void>& ended) {
    try {
        co_await (woken_by_the_same_stop(stop, std::move(never)) || async_wait(stop));
    } catch (...) {
    }
    ended.set_value();
}

TEST(AsyncStopTest, ADetachedLoopRacingTheStopThatAlsoWakesItsBodyEndsCleanly) {
    // The engine's loops: a body that the shutdown wakes too, raced against the shutdown.
    // Both branches wake at once on different pool threads; the stop's branch cancels the
    // body while the body is ending its own wait (a sanitizer build reports the
    // cancellation reaching a destroyed handler, or the race hangs).
    ThreadPool pool("detached-race", 8);
    for (int i = 0; i < 3000; ++i) {
        StopSource stop;
        StopSource never;
        std::promise<void> ended;
        auto done = ended.get_future();
        spawn_detached(pool.executor(), race_until_stopped(stop.token(), never.token(), ended));
        stop.request_stop();
        const bool finished = done.wait_for(5s) == std::future_status::ready;
        if (!finished) {
            never.request_stop();  // lets the hung loop end with the pool
            done.wait();
        }
        ASSERT_TRUE(finished) << "the race never ended, iteration " << i;
    }
}

}  // namespace
}  // namespace tavo::base
