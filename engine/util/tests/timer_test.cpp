/*
 * Checks how a timer adds up the time during which at least one guard is held, with a clock that
 * moves only when told to, so totals are exact and no test sleeps. Each test takes guards,
 * advances the clock and then finishes the timer, which gives the number of starts and the total.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/util/timer.hpp"

namespace tavo::engine::util {
namespace {

using namespace std::chrono_literals;

// Has the member types and static now() that the standard asks of a clock. The current time is
// static, so all timers in the process share it.
struct FakeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<FakeClock>;
    [[maybe_unused]] static constexpr bool is_steady = true;
    static inline time_point current{};
    static time_point now() { return current; }
    static void advance(duration d) { current += d; }
};

using FakeTimer = BasicTimer<FakeClock>;

class TimerTest : public ::testing::Test {
  protected:
    // Resets the shared time, so that no test depends on how far an earlier one advanced it.
    void SetUp() override { FakeClock::current = FakeClock::time_point{} + 1h; }
};

TEST_F(TimerTest, AGuardStillHeldCountsUpToTheFinish) {
    FakeTimer timer;
    auto guard = timer.start();
    FakeClock::advance(3s);
    auto [starts, total] = std::move(timer).finish();
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(total, 3s);
}

// The lap runs from the first start to the last release: 2 + 1 + 4 = 7 s. Both starts are counted,
// the overlap is counted once, and the 10 s afterwards are left out.
TEST_F(TimerTest, OverlappingGuardsMakeOneLap) {
    FakeTimer timer;
    auto first = timer.start();
    FakeClock::advance(2s);
    auto second = timer.start();  // joins the running interval
    FakeClock::advance(1s);
    first.release();
    FakeClock::advance(4s);
    second.release();  // the last guard ends the interval
    FakeClock::advance(10s);
    auto [starts, total] = std::move(timer).finish();
    EXPECT_EQ(starts, 2u);
    EXPECT_EQ(total, 7s);
}

TEST_F(TimerTest, DisjointGuardsMakeTwoLapsWithoutTheGap) {
    FakeTimer timer;
    {
        auto guard = timer.start();
        FakeClock::advance(2s);
    }
    FakeClock::advance(100s);
    {
        auto guard = timer.start();
        FakeClock::advance(5s);
    }
    EXPECT_EQ(timer.laps().size(), 1u);  // the second lap closes at the next start or finish
    FakeClock::advance(50s);
    // The laps add up to 2 + 5 = 7 s, without the 100 s gap or the 50 s after the last release.
    auto [starts, total] = std::move(timer).finish();
    EXPECT_EQ(starts, 2u);
    EXPECT_EQ(total, 7s);
}

TEST_F(TimerTest, GuardsMayBeReleasedOnOtherThreads) {
    FakeTimer timer;
    auto a = timer.start();
    auto b = timer.start();
    FakeClock::advance(1s);
    std::thread t([g = std::move(a)]() mutable { g.release(); });
    // Joining before the clock advances fixes the order: the first release falls at 1 s, while b
    // keeps the lap open until 2 s.
    t.join();
    FakeClock::advance(1s);
    std::thread u([g = std::move(b)]() mutable {});  // released when the thread ends
    u.join();
    FakeClock::advance(30s);
    auto [starts, total] = std::move(timer).finish();
    EXPECT_EQ(starts, 2u);
    EXPECT_EQ(total, 2s);
}

TEST_F(TimerTest, NoStartsMeansNoTime) {
    FakeTimer timer;
    auto [starts, total] = std::move(timer).finish();
    EXPECT_EQ(starts, 0u);
    EXPECT_EQ(total, 0s);
}

}  // namespace
}  // namespace tavo::engine::util
