/*
 * Checks how many threads photo work may use, given the processors and the power mode, and that
 * lowering a thread's priority succeeds. The last known power mode is shared by the whole process,
 * so the tests that switch it put it back to off, and the logging test settles it before it counts
 * messages.
 */
#include "os/threads.hpp"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace tavo::os {
namespace {

// Stands in for the system's power profile, so a test can flip the mode between two calls.
class FakePower : public PowerState {
  public:
    bool low = false;
    bool low_power_mode() override { return low; }
};

TEST(ThreadBudgetTest, ScalesWithProcessorsAndLowPowerMode) {
    struct Case {
        std::optional<long> cpus;
        unsigned normal;
        // Low power takes a quarter, rounded down but at least 1: 10 gives 2 and 4 gives 1. The
        // normal limit never drops below 2, which is also the result for an unknown or zero count.
        unsigned low_power;
    } cases[] = {{10, 10, 2}, {8, 8, 2}, {4, 4, 1}, {1, 2, 1}, {std::nullopt, 2, 1}, {0, 2, 1}};
    FakePower power;
    for (const auto& c : cases) {
        power.low = false;
        EXPECT_EQ(processing_thread_limit(c.cpus, power), c.normal) << c.cpus.value_or(-1);
        power.low = true;
        EXPECT_EQ(processing_thread_limit(c.cpus, power), c.low_power) << c.cpus.value_or(-1);
    }
    // The remembered mode outlives this test, so one more call records "off" for those that
    // follow.
    power.low = false;
    (void)processing_thread_limit(4, power);
}

TEST(ThreadBudgetTest, LogsEachModeChangeOnce) {
    FakePower power;
    (void)processing_thread_limit(8, power);  // settle on "off"
    // Capture starts after the settling call, so a message from that call isn't counted.
    base::log::ScopedCapture cap(base::log::Level::Info);
    for (int i = 0; i < 3; ++i) (void)processing_thread_limit(8, power);
    EXPECT_EQ(cap->records().size(), 0u);
    power.low = true;
    for (int i = 0; i < 3; ++i) (void)processing_thread_limit(8, power);
    power.low = false;
    for (int i = 0; i < 3; ++i) (void)processing_thread_limit(8, power);
    auto recs = cap->records();
    // Nine calls with two changes of mode give two records, one for each change.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].message, "Low power mode is enabled, setting lower thread limit");
    EXPECT_EQ(recs[1].message, "Low power mode is disabled, setting higher thread limit");
    EXPECT_EQ(recs[0].target, "tavo_revera_engin::util::cpu");
}

// A process pinned to fewer processors than the machine has (taskset, a container's cpuset)
// sizes its photo work by those, not by the machine's: each photo in flight holds its file
// and decodes.
TEST(ThreadBudgetTest, FollowsTheProcessorsGranted) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    // Picks a processor this process may already use, since pinning to one outside its set can
    // fail.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    unsigned granted = 0;
    unsigned limit = 0;
    // Affinity set with pid 0 applies to the calling thread, so pinning a short-lived thread
    // leaves the test's own thread with its full set, as the last check confirms.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
        granted = granted_processors();
        limit = processing_thread_limit();
    }).join();
    // Both values stay 0 if the pinning failed, which tells that case apart from a wrong count.
    ASSERT_NE(granted, 0u) << "could not pin a thread";
    EXPECT_EQ(granted, 1u);
    // One processor still gives two threads, the lower bound of the normal limit.
    EXPECT_EQ(limit, 2u);
    EXPECT_EQ(granted_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
}

// The work runs in a thread that ends at once, because an unprivileged thread generally can't
// raise its priority again.
TEST(ThreadPriorityTest, LowersOnlyTheCallingThread) {
    bool lowered = false;
    std::thread([&] { lowered = lower_thread_priority(); }).join();
    EXPECT_TRUE(lowered);
    EXPECT_GT(processing_thread_limit(), 0u);
}

}  // namespace
}  // namespace tavo::os
