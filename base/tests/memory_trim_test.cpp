#include "base/memory_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo::base {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a trimmer's action saw: when each run began, and whether two ever overlapped.
struct Runs {
    std::mutex mu;
    std::vector<Clock::time_point> started;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::chrono::milliseconds takes{0};

    void run() {
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
            std::lock_guard lock(mu);
            started.push_back(Clock::now());
        }
        std::this_thread::sleep_for(takes);
        inside.fetch_sub(1);
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return started.size();
    }
    bool wait_for(std::size_t runs, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (count() < runs) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// A burst of asks is trimmed once it is over: no run begins sooner than the quiet span after
// the ask before it, and one does begin after the last ask. Asks that come while a run is
// under way bring one more run after it, never one beside it. A slow machine only delays a
// run, so the checks hold on a busy one.
TEST(QuietTrimmer, RunsOnceTheAsksStopAndNeverBesideItself) {
    Runs runs;
    runs.takes = 100ms;
    constexpr auto quiet = 150ms;
    std::vector<Clock::time_point> asked;
    {
        QuietTrimmer trimmer([&] { runs.run(); }, quiet);
        for (int i = 0; i < 40; ++i) {
            asked.push_back(Clock::now());
            trimmer.ask();
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(runs.wait_for(1, 10s));
        // While the run is under way (it takes 100 ms), ask again: one more run follows.
        std::this_thread::sleep_for(20ms);
        const std::size_t before = runs.count();
        asked.push_back(Clock::now());
        trimmer.ask();
        ASSERT_TRUE(runs.wait_for(before + 1, 10s));
    }
    EXPECT_FALSE(runs.overlapped);
    for (const auto started : runs.started) {
        Clock::time_point latest{};
        for (const auto at : asked)
            if (at < started) latest = at;
        EXPECT_GE(started - latest, quiet);
    }
    // The last ask came after the first run began, and a run followed it.
    EXPECT_GT(runs.started.back(), asked.back());
}

// A trimmer that ends waits for a run under way, and drops one not yet due.
TEST(QuietTrimmer, EndingWaitsForARunUnderWayAndDropsOneNotYetDue) {
    {
        Runs runs;
        runs.takes = 200ms;
        std::atomic<bool> finished{false};
        {
            QuietTrimmer trimmer(
                [&] {
                    runs.run();
                    finished = true;
                },
                1ms);
            trimmer.ask();
            ASSERT_TRUE(runs.wait_for(1, 10s));
        }
        EXPECT_TRUE(finished);
    }
    {
        Runs runs;
        {
            QuietTrimmer trimmer([&] { runs.run(); }, 10s);
            trimmer.ask();
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(runs.count(), 0u);
    }
}

}  // namespace
}  // namespace tavo::base
