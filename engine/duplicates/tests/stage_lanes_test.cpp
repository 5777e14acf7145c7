// The gaze and pose stages' lanes: the calling thread and the pool's helpers share the photos,
// and the helpers, which read the caller's frame, are waited for on every way out.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine/duplicates/stage_support.hpp"

namespace tavo::engine::duplicates {
namespace {

using namespace std::chrono_literals;

TEST(StageLanesTest, EveryPhotoIsTakenOnceWithOrWithoutAPool) {
    base::BlockingPool pool("lanes", 4);
    for (base::BlockingPool* workers : {&pool, static_cast<base::BlockingPool*>(nullptr)}) {
        std::atomic<int> next{0};
        std::atomic<int> done[50] = {};
        const auto lane = [&] {
            for (int i = next.fetch_add(1); i < 50; i = next.fetch_add(1)) done[i].fetch_add(1);
        };
        stage_support::run_lanes(workers, 3, lane, "test", "test");
        for (const auto& count : done) EXPECT_EQ(count.load(), 1);
    }
}

// The calling thread's lane throws while a helper is still at work: the throw reaches the
// caller only once the helper has ended, so the helper never reads a frame that is gone.
TEST(StageLanesTest, AThrowOnTheCallingThreadWaitsForTheHelpersFirst) {
    base::BlockingPool pool("lanes", 2);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> helper_started{false};
    std::atomic<bool> thrown{false};
    std::atomic<bool> helper_ended{false};
    const auto lane = [&] {
        if (std::this_thread::get_id() == caller) {
            while (!helper_started.load()) std::this_thread::sleep_for(1ms);
            thrown.store(true);
            throw std::runtime_error("lane failed");
        }
        helper_started.store(true);
        while (!thrown.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);  // still at work after the throw
        helper_ended.store(true);
    };
    EXPECT_THROW(stage_support::run_lanes(&pool, 1, lane, "test", "test"), std::runtime_error);
    EXPECT_TRUE(helper_ended.load());
}

}  // namespace
}  // namespace tavo::engine::duplicates
