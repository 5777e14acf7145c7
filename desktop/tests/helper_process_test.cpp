/*
 * Runs the vision helper launcher against a stub tool whose behaviour is chosen by TAVO_STUB_MODE,
 * covering output, exit status, the time limit and cancellation. Cancellation goes through a
 * HelperSlot: each kill advances its generation and returns the new number, and a run that carries
 * an older number is stopped.
 */
#include "desktop/helper_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "desktop/state_files.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/stub_vision_tool.hpp"

namespace tavo::desktop {
namespace {

using testing::ScopedEnv;
using testing::StubVisionTool;

TEST(VisionHelper, RunsCollectOutputAndExitStatus) {
    StubVisionTool tool;
    struct Case {
        const char* mode;
        bool success;
        std::string output;
    } cases[] = {
        {"jpeg", true, "\xFF\xD8\xFF\xE0stub-cover\xFF\xD9"},
        {"empty", true, ""},
        {"fail", false, "\xFF\xD8\xFF\xE0"},
        {"noisy", true, "\xFF\xD8\xFF\xE0noisy"},  // a full error pipe must not stall it
        {"env", true, (app_home_dir() / "cache").string() + "|preview|/a b/x.CR3|360|"},
    };
    for (const auto& c : cases) {
        // Scoped to one pass of the loop, so each case starts from the original environment.
        ScopedEnv mode("TAVO_STUB_MODE", c.mode);
        const auto run = run_vision_helper(tool.path(), {"preview", "/a b/x.CR3", "360"}, 30);
        ASSERT_TRUE(run.ok()) << c.mode;
        EXPECT_EQ(run->success, c.success) << c.mode;
        EXPECT_EQ(run->output, c.output) << c.mode;
    }
    // A program that cannot be started is an error result, unlike one that runs and fails, which
    // is an ok result with success false.
    const auto missing = run_vision_helper(tool.path().parent_path() / "nothing", {}, 30);
    EXPECT_FALSE(missing.ok());
}

TEST(VisionHelper, AHungToolIsKilledAtItsLimit) {
    StubVisionTool tool;
    ScopedEnv mode("TAVO_STUB_MODE", "sleep");
    const auto run = run_vision_helper(tool.path(), {}, 1);
    ASSERT_TRUE(run.ok());
    EXPECT_FALSE(run->success);
}

TEST(VisionHelper, SlotStopsSupersededAndRunningChildren) {
    StubVisionTool tool;
    ScopedEnv mode("TAVO_STUB_MODE", "sleep");
    HelperSlot slot;
    EXPECT_EQ(kill_helper_child(slot), 1u);  // an empty slot only advances
    // Started for generation 0 after the slot moved on: stopped at once.
    const auto stale = run_vision_helper(tool.path(), {}, 600, &slot, 0);
    // The limit of 600 means that a quick return can only come from the slot, not from the
    // timeout.
    ASSERT_TRUE(stale.ok());
    EXPECT_FALSE(stale->success);
    EXPECT_EQ(slot.child, nullptr);

    std::optional<base::Result<HelperRun>> running;
    std::thread runner([&] { running = run_vision_helper(tool.path(), {}, 600, &slot, 1); });
    // The kill must wait until the child is registered, or the run would end as a superseded start
    // like the one above. The lock is released before yielding so that the runner can take it.
    for (;;) {
        {
            std::lock_guard lock(slot.mutex);
            if (slot.child) break;
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(kill_helper_child(slot), 2u);
    // The join also makes the runner's write to `running` visible here; reading it earlier would
    // be a data race.
    runner.join();
    ASSERT_TRUE(running && running->ok());
    EXPECT_FALSE((*running)->success);
}

}  // namespace
}  // namespace tavo::desktop
