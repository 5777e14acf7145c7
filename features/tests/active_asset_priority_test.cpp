// The fair asynchronous mutex and the active-asset state read and written under it.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "features/active_asset_priority.hpp"

namespace tavo::features {
namespace {

namespace asio = boost::asio;
using base::Uuid;

Uuid id(int n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)); }

// Runs a coroutine to completion on a fresh io_context and returns its value.
template <typename T>
T run(asio::awaitable<T> work) {
    asio::io_context ioc;
    std::optional<T> result;
    asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        result = std::move(value);
    });
    ioc.run();
    return std::move(*result);
}

TEST(AsyncMutex, WaitersAreServedInOrder) {
    asio::io_context ioc;
    AsyncMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            ioc,
            [&, i]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                order.push_back(i);
            },
            asio::detached);
    }
    ioc.poll();
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
    ioc.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(mutex.try_lock());  // released by the last guard
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
    asio::io_context ioc;
    AsyncMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    asio::cancellation_signal cancel;
    std::optional<bool> abandoned_got_lock;
    asio::co_spawn(ioc, mutex.lock(),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr e, AsyncMutexGuard guard) {
                                                    abandoned_got_lock = !e && guard.owns_lock();
                                                }));
    bool second = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            second = true;
        },
        asio::detached);
    ioc.poll();
    cancel.emit(asio::cancellation_type::terminal);
    ioc.poll();
    ASSERT_TRUE(abandoned_got_lock.has_value());
    EXPECT_FALSE(*abandoned_got_lock);
    EXPECT_FALSE(second);

    mutex.unlock();  // goes to the second waiter, not the abandoned one
    ioc.run();
    EXPECT_TRUE(second);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();

    // A cancellation that arrives after the lock was granted changes nothing.
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    long counter = 0;  // guarded by `mutex` only
    constexpr int kTasks = 100;
    constexpr int kSteps = 20;
    std::atomic<int> done{0};
    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                for (int s = 0; s < kSteps; ++s) {
                    auto guard = co_await mutex.lock();
                    const long seen = counter;
                    std::this_thread::yield();
                    counter = seen + 1;
                }
                ++done;
            },
            asio::detached);
    }
    pool.join();
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(counter, kTasks * kSteps);
}

TEST(ActiveAssetPriority, EmptyStateReadsAtOnce) {
    ActiveAssetPriority priority;
    EXPECT_EQ(run(priority.active_asset()), std::nullopt);
    EXPECT_TRUE(run(priority.window()).empty());
}

TEST(ActiveAssetPriority, UpdatesAcceptedOnlyWithGreaterSequence) {
    ActiveAssetPriority priority;
    base::log::ScopedCapture cap;
    EXPECT_TRUE(run(priority.set_active_asset(id(1), {id(1), id(2), id(3)}, 5)));
    const auto window = run(priority.window());
    EXPECT_EQ(window, (std::vector<Uuid>{id(1), id(2), id(3)}));

    EXPECT_FALSE(run(priority.set_active_asset(id(7), {id(7)}, 5)));
    EXPECT_FALSE(run(priority.set_active_asset(id(8), {}, 4)));
    EXPECT_EQ(run(priority.active_asset()), id(1));

    EXPECT_TRUE(run(priority.set_active_asset(id(9), {id(9)}, 6)));
    EXPECT_EQ(run(priority.active_asset()), id(9));
    EXPECT_EQ(window.size(), 3u);  // an earlier copy does not change

    EXPECT_TRUE(cap->contains(base::log::Level::Info,
                              "Setting active asset 00000000-0000-4000-8000-000000000001 "
                              "(window of 3)"));
    EXPECT_TRUE(cap->contains(base::log::Level::Debug,
                              "Dropping stale active-asset update for asset "
                              "00000000-0000-4000-8000-000000000007 (seq 5 <= 5)"));
    EXPECT_TRUE(cap->contains(base::log::Level::Debug,
                              "Dropping stale active-asset update for asset "
                              "00000000-0000-4000-8000-000000000008 (seq 4 <= 5)"));
    for (const auto& r : cap->records()) {
        if (r.message.find("active asset") != std::string::npos) {
            EXPECT_EQ(r.target, "tavo_revera_engin::priority");
        }
    }

    // Sequence 0 is accepted as the first update.
    ActiveAssetPriority fresh;
    EXPECT_TRUE(run(fresh.set_active_asset(id(1), {}, 0)));
}

// A read takes only the current-asset lock: it does not queue behind a report that
// holds the sequence lock, and sees the report once that has set the current asset.
TEST(ActiveAssetPriority, ReadsDoNotQueueBehindTheSequenceLock) {
    asio::io_context ioc;
    ActiveAssetPriority priority;
    std::vector<std::string> order;
    std::optional<std::optional<Uuid>> first_read;
    std::optional<std::optional<Uuid>> second_read;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            first_read = co_await priority.active_asset();
            order.push_back(std::string("read 1"));
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            // (a braced list inside a coroutine trips some optimising compilers, so the window is
            // built first)
            std::vector<Uuid> window(1, id(4));
            co_await priority.set_active_asset(id(4), std::move(window), 1);
            order.push_back(std::string("update"));
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            second_read = co_await priority.active_asset();
            order.push_back(std::string("read 2"));
        },
        asio::detached);
    ioc.run();
    EXPECT_EQ(order, (std::vector<std::string>{"read 1", "read 2", "update"}));
    EXPECT_EQ(*first_read, std::nullopt);
    EXPECT_EQ(*second_read, std::nullopt);
    EXPECT_EQ(run(priority.active_asset()), id(4));
}

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    ActiveAssetPriority::Clock clock() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::milliseconds by) const { *now += by; }
};

std::vector<Uuid> ids(std::initializer_list<int> ns) {
    std::vector<Uuid> out;
    for (int n : ns) out.push_back(id(n));
    return out;
}

// What the demotion hook was given, one entry per call.
struct DemoteLog {
    std::vector<std::pair<Uuid, std::vector<Uuid>>> calls;
    ActiveAssetPriority::Demote hook(std::size_t answer = 0) {
        return [this, answer](const Uuid& asset, const std::vector<Uuid>& window) {
            calls.emplace_back(asset, window);
            return answer;
        };
    }
};

TEST(ActiveAssetPriority, AStaleNumberIsDroppedUntilFiveSecondsHavePassed) {
    ManualClock clock;
    ActiveAssetPriority priority(clock.clock());
    DemoteLog demoted;
    base::log::ScopedCapture cap;
    EXPECT_TRUE(run(priority.set_active_asset(id(1), ids({1, 2}), 7, demoted.hook())));
    struct Step {
        int after_ms;
        std::uint64_t seq;
        bool accepted;
    };
    // Each step is measured from the last accepted report.
    const std::vector<Step> steps = {
        {1000, 7, false}, {4900, 7, false}, {5000, 7, true},  // the same number
        {10, 3, false},   {6000, 3, true},                    // a client that started again
        {1, 4, true},                                         // larger: at once
    };
    int since_accepted = 0;
    int asset = 10;
    for (const auto& step : steps) {
        clock.advance(std::chrono::milliseconds(step.after_ms - since_accepted));
        since_accepted = step.accepted ? 0 : step.after_ms;
        const std::size_t calls_before = demoted.calls.size();
        ++asset;
        EXPECT_EQ(run(priority.set_active_asset(id(asset), ids({asset}), step.seq, demoted.hook())),
                  step.accepted)
            << step.after_ms << " ms, seq " << step.seq;
        EXPECT_EQ(demoted.calls.size(), calls_before + (step.accepted ? 1 : 0));
        if (step.accepted) {
            EXPECT_EQ(run(priority.active_asset()), id(asset));
        }
    }
    EXPECT_TRUE(cap->contains(base::log::Level::Debug,
                              "Dropping stale active-asset update for asset "
                              "00000000-0000-4000-8000-000000000011 (seq 7 <= 7)"));
    // A clock reading before the last accepted report counts as less than five seconds.
    clock.advance(std::chrono::milliseconds(-60000));
    EXPECT_FALSE(run(priority.set_active_asset(id(99), {}, 4)));
}

TEST(ActiveAssetPriority, TheWindowHeadEntersTheRecentAssetsMostRecentFirst) {
    ManualClock clock;
    ActiveAssetPriority priority(clock.clock());
    DemoteLog demoted;
    base::log::ScopedCapture cap;
    // A window of 10: four enter the recent set, the hook sees all ten.
    const auto ten = ids({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_TRUE(run(priority.set_active_asset(id(1), ten, 1, demoted.hook())));
    EXPECT_EQ(run(priority.recent_assets()), ids({1, 2, 3, 4}));
    ASSERT_EQ(demoted.calls.size(), 1u);
    EXPECT_EQ(demoted.calls[0].first, id(1));
    EXPECT_EQ(demoted.calls[0].second, ten);
    EXPECT_TRUE(cap->contains(base::log::Level::Info,
                              "Setting active asset 00000000-0000-4000-8000-000000000001 "
                              "(window of 4)"));

    // An id already present moves instead of being added twice.
    EXPECT_TRUE(run(priority.set_active_asset(id(3), ids({3, 20}), 2, demoted.hook())));
    EXPECT_EQ(run(priority.recent_assets()), ids({3, 20, 1, 2, 4}));

    // An empty window leaves the set as it was, but the hook still runs.
    EXPECT_TRUE(run(priority.set_active_asset(id(5), {}, 3, demoted.hook())));
    EXPECT_EQ(run(priority.recent_assets()), ids({3, 20, 1, 2, 4}));
    EXPECT_EQ(demoted.calls.size(), 3u);
    EXPECT_TRUE(demoted.calls[2].second.empty());
    EXPECT_TRUE(cap->contains(base::log::Level::Info,
                              "Setting active asset 00000000-0000-4000-8000-000000000005 "
                              "(window of 0)"));
    EXPECT_EQ(run(priority.window()), std::vector<Uuid>{});

    // Full at 30: four new ids push out the four least recently used.
    std::uint64_t seq = 4;
    for (int n = 100; n < 130; n += 2) {
        EXPECT_TRUE(run(priority.set_active_asset(id(n), ids({n, n + 1}), seq++)));
    }
    auto recent = run(priority.recent_assets());
    ASSERT_EQ(recent.size(), 30u);
    EXPECT_EQ(recent.front(), id(128));
    EXPECT_EQ(recent.back(), id(101));  // each head goes in from its last id
    EXPECT_TRUE(run(priority.set_active_asset(id(200), ids({200, 201, 202, 203}), seq++)));
    recent = run(priority.recent_assets());
    ASSERT_EQ(recent.size(), 30u);
    EXPECT_EQ(std::vector<Uuid>(recent.begin(), recent.begin() + 4), ids({200, 201, 202, 203}));
    EXPECT_EQ(recent.back(), id(105));
}

// One report with number 5 for `asset`; its demotion hook notes the asset.
asio::awaitable<void> report_five(ActiveAssetPriority* priority, int asset,
                                  std::vector<int>* hooked, std::vector<bool>* outcomes) {
    std::vector<Uuid> window(1, id(asset));
    ActiveAssetPriority::Demote hook = [hooked, asset](const Uuid&, const std::vector<Uuid>&) {
        hooked->push_back(asset);
        return std::size_t{0};
    };
    const bool accepted =
        co_await priority->set_active_asset(id(asset), std::move(window), 5, std::move(hook));
    outcomes->push_back(accepted);
}

TEST(ActiveAssetPriority, ConcurrentReportsAreJudgedOneAfterTheOther) {
    ManualClock clock;
    ActiveAssetPriority priority(clock.clock());
    asio::io_context ioc;
    std::vector<bool> outcomes;
    std::vector<int> hooked;
    // The second waits for the sequence lock while the first is applied; it has the same
    // number and is judged against the first.
    asio::co_spawn(ioc, report_five(&priority, 1, &hooked, &outcomes), asio::detached);
    asio::co_spawn(ioc, report_five(&priority, 2, &hooked, &outcomes), asio::detached);
    ioc.run();
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
    EXPECT_EQ(hooked, std::vector<int>{1});
    EXPECT_EQ(run(priority.active_asset()), id(1));
}

}  // namespace
}  // namespace tavo::features
