#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "engine/util/debounce.hpp"

namespace tavo::engine::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct SweepLog {
    std::mutex mu;
    std::vector<base::Uuid> excluded;
    void add(const base::Uuid& id) {
        std::lock_guard lock(mu);
        excluded.push_back(id);
    }
    std::vector<base::Uuid> get() {
        std::lock_guard lock(mu);
        return excluded;
    }
};

// Runs `ctx` until `done` holds (or a generous limit passes).
template <typename Done>
void run_until(asio::io_context& ctx, Done done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (ctx.stopped()) ctx.restart();  // it stops whenever it runs out of work
        ctx.run_for(10ms);
    }
}

TEST(DebouncerTest, OnlyTheLastRequestOfABurstSweepsOnceAfterTheDelay) {
    asio::io_context ctx;
    SweepLog log;
    Debouncer debouncer(ctx.get_executor(), 300ms,
                        [&log](base::Uuid excluded) -> asio::awaitable<void> {
                            log.add(excluded);
                            co_return;
                        });
    auto a = base::Uuid::new_v4();
    auto b = base::Uuid::new_v4();
    debouncer.trigger(a);
    debouncer.trigger(b);  // supersedes a, though it names another project
    EXPECT_EQ(debouncer.generation(), 2u);
    run_until(ctx, [&] { return !log.get().empty(); });
    // a's task expired first on this single thread, so it has already given up.
    ctx.restart();
    ctx.run_for(50ms);
    EXPECT_EQ(log.get(), std::vector<base::Uuid>{b});

    // A later request sweeps again; the skipped one is not queued again.
    auto c = base::Uuid::new_v4();
    debouncer.trigger(c);
    run_until(ctx, [&] { return log.get().size() == 2; });
    EXPECT_EQ(log.get(), (std::vector<base::Uuid>{b, c}));
}

TEST(DebouncerTest, AFailingSweepIsLoggedAndLaterRequestsStillWork) {
    base::log::ScopedCapture capture(base::log::Level::Error);
    asio::io_context ctx;
    SweepLog log;
    int calls = 0;
    Debouncer debouncer(ctx.get_executor(), 1ms, [&](base::Uuid excluded) -> asio::awaitable<void> {
        if (++calls == 1) throw std::runtime_error("database is locked");
        log.add(excluded);
        co_return;
    });
    debouncer.trigger(base::Uuid::new_v4());
    // The failure is logged by the task's completion, a handler after the throw: a fixed
    // slice of the loop can pass before it runs on a loaded machine.
    const std::string failed = "Task 'debounced_sweep_task' failed: database is locked";
    run_until(ctx, [&] { return capture->contains(base::log::Level::Error, failed); });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(capture->contains(base::log::Level::Error, failed));
    auto next = base::Uuid::new_v4();
    debouncer.trigger(next);
    run_until(ctx, [&] { return !log.get().empty(); });
    EXPECT_EQ(log.get(), std::vector<base::Uuid>{next});
}

// A sweep still waiting when the program stops is dropped at once: its wait holds nothing of
// the runtime it runs on past the stop.
TEST(DebouncerTest, TheStopDropsAWaitingSweep) {
    asio::io_context ctx;
    SweepLog log;
    base::StopSource stop;
    Debouncer debouncer(
        ctx.get_executor(), 1h,
        [&log](base::Uuid excluded) -> asio::awaitable<void> {
            log.add(excluded);
            co_return;
        },
        stop.token());
    debouncer.trigger(base::Uuid::new_v4());
    ctx.run_for(50ms);
    ASSERT_FALSE(ctx.stopped());  // the task waits out its delay
    stop.request_stop();
    run_until(ctx, [&] { return ctx.stopped(); });
    EXPECT_TRUE(ctx.stopped());
    EXPECT_TRUE(log.get().empty());
}

}  // namespace
}  // namespace tavo::engine::util
