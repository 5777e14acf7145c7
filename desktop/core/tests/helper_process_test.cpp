/*
 * Starts real child processes from a stub tool and checks how each run is reported: outcome kind,
 * exit status, output, error lines and time limits. `TAVO_STUB_MODE` picks what the stub does, and
 * a `ScopedEnv` must be alive while the run starts for the mode to reach it. The slot tests cancel
 * runs through a generation number that moves on with each kill. Several tests end by looking for
 * unreaped children, and the last one feeds the progress parser without any process.
 */
#include "desktop/core/helper_process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/child_priority.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/stub_vision_tool.hpp"

namespace tavo::desktop {
namespace {

using testing::ScopedEnv;
using testing::StubVisionTool;
using Kind = HelperRunOutcome::Kind;

// No child of this process is left unreaped.
bool no_zombie_left() {
    // `waitpid` gives -1 when there are no children and 0 when those that exist are still running;
    // both count as clean here. A positive result is a child that had ended unreaped, and this
    // call reaps it.
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) <= 0;
}

TEST(VisionHelper, RunsCollectOutputAndExitStatus) {
    StubVisionTool tool;
    struct Case {
        const char* mode;
        Kind kind;
        int exit_code;
        std::string output;
    } cases[] = {
        {"jpeg", Kind::Finished, 0, "\xFF\xD8\xFF\xE0stub-cover\xFF\xD9"},
        {"empty", Kind::Finished, 0, ""},
        {"fail", Kind::Finished, 1, "\xFF\xD8\xFF\xE0"},
        {"noisy", Kind::Finished, 0, "\xFF\xD8\xFF\xE0noisy"},
        {"env", Kind::Finished, 0,
         (app_home_dir() / "cache").string() + "|preview|/a b/x.CR3|360|"},
        {"stdin", Kind::Finished, 0, "/dev/null\n"},
    };
    for (const auto& c : cases) {
        ScopedEnv mode("TAVO_STUB_MODE", c.mode);
        // The space in `/a b/x.CR3` shows that arguments arrive whole: the `env` row expects the
        // path back as one field between bars.
        const auto run = run_vision_helper(tool.path(), {"preview", "/a b/x.CR3", "360"}, 30);
        ASSERT_EQ(run.kind, c.kind) << c.mode;
        // `status` is the raw wait status, so `WEXITSTATUS` means something only after a normal
        // exit. The `fail` row is `Finished` with code 1: the kind says that the process ended,
        // not that it succeeded.
        EXPECT_TRUE(WIFEXITED(run.status)) << c.mode;
        EXPECT_EQ(WEXITSTATUS(run.status), c.exit_code) << c.mode;
        EXPECT_EQ(run.output, c.output) << c.mode;
    }
    EXPECT_TRUE(std::filesystem::is_directory(app_home_dir() / "cache"));
    // A program that cannot be started is `Failed` with the system's error text, unlike one that
    // runs and exits with a failure code.
    const auto missing = run_vision_helper(tool.path().parent_path() / "nothing", {}, 30);
    EXPECT_EQ(missing.kind, Kind::Failed);
    EXPECT_EQ(missing.message, "No such file or directory (os error 2)");
    EXPECT_TRUE(no_zombie_left());
}

// The tool analyses whole shoots beside the window: it runs below the application's CPU
// priority, and the thread that started it keeps its own.
TEST(VisionHelper, RunsBelowTheApplicationsPriority) {
    StubVisionTool tool;
    ScopedEnv mode("TAVO_STUB_MODE", "nice");
    // -1 is a legal priority as well as the error result of `getpriority`, so `errno` is cleared
    // first and is what tells the two apart.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const auto run = run_vision_helper(tool.path(), {}, 30);
    ASSERT_EQ(run.kind, Kind::Finished);
    // A higher nice value means a lower priority, and 19 is the ceiling: if the test itself
    // already runs at 19, the child is expected at 19 too.
    EXPECT_EQ(run.output, std::to_string(std::min(19, own + kBackgroundChildNiceSteps)) + "\n");
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);
}

TEST(VisionHelper, OutputFormGivesOnlyASuccessfulRunsOutput) {
    StubVisionTool tool;
    const std::vector<std::string> args = {"preview", "/p.CR3", "1600"};
    ScopedEnv jpeg("TAVO_STUB_MODE", "jpeg");
    EXPECT_EQ(run_vision_helper_output(tool.path(), args, 30),
              "\xFF\xD8\xFF\xE0stub-cover\xFF\xD9");
    // Without a tool path there is nothing to run, and the result is none, the same as for a
    // failed run.
    EXPECT_EQ(run_vision_helper_output(std::nullopt, args, 30), std::nullopt);
    ScopedEnv fail("TAVO_STUB_MODE", "fail");  // output, but exit status 1
    EXPECT_EQ(run_vision_helper_output(tool.path(), args, 30), std::nullopt);
}

TEST(VisionHelper, ErrorLinesReachTheCallbackAndKeepTheRunAlive) {
    StubVisionTool tool;
    struct Case {
        const char* mode;
        std::vector<std::string> lines;
        std::string output;
    } cases[] = {
        {"progress", {"PROGRESS 1 3", "PROGRESS 2 3", "note", "PROGRESS 3 3"}, "result"},
        // A line that is not UTF-8 is passed on repaired and the stream is read on.
        {"badline", {"PROGRESS 1 2", "\xEF\xBF\xBD\xEF\xBF\xBD bad", "PROGRESS 2 2"}, "after"},
    };
    for (const auto& c : cases) {
        ScopedEnv mode("TAVO_STUB_MODE", c.mode);
        // The callback may be called from a thread other than this one, so `lines` is guarded. The
        // comparison after the run takes no lock and relies on the callbacks having ended once the
        // run returns.
        std::mutex m;
        std::vector<std::string> lines;
        const auto run =
            run_vision_helper(tool.path(), {"analyze", "/f"}, 30, [&](std::string_view line) {
                std::lock_guard lock(m);
                lines.emplace_back(line);
            });
        ASSERT_EQ(run.kind, Kind::Finished) << c.mode;
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(lines, c.lines) << c.mode;
    }
    // Through the adapter only the progress pairs arrive.
    ScopedEnv mode("TAVO_STUB_MODE", "progress");
    // The stub writes four lines but three pairs are expected: `note` is not a progress line and
    // the adapter drops it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    const auto run = run_vision_helper(
        tool.path(), {"analyze", "/f"}, 30,
        progress_line_adapter([&](std::uint64_t d, std::uint64_t t) { pairs.emplace_back(d, t); }));
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(pairs,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST(VisionHelper, AProcessLeftHoldingStandardErrorDoesNotHoldTheRun) {
    StubVisionTool tool;
    ScopedEnv mode("TAVO_STUB_MODE", "daemon");
    std::vector<std::string> lines;
    // The limit of 600 seconds is far longer than the test should take, so a run that waited for
    // standard error to close would show up as a long hang.
    const auto run =
        run_vision_helper(tool.path(), {}, 600, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(run.kind, Kind::Finished);
    EXPECT_EQ(run.output, "done");
    EXPECT_EQ(lines, std::vector<std::string>{"PROGRESS 1 1"});
    // The process left behind is not ended by the run, so the test stops it by the pid that it
    // finds in the cache folder.
    const std::string pid = testing::read_file(app_home_dir() / "cache" / "daemon.pid");
    ::kill(std::stoi(pid), SIGKILL);
}

TEST(VisionHelper, TheIdleLimitMeasuresSilence) {
    StubVisionTool tool;
    // Discards the lines, yet passing it matters: with a callback present each line restarts the
    // clock.
    const HelperLineCallback ignore = [](std::string_view) {};
    {
        // Two seconds of steady lines against a one-second limit: kept alive.
        ScopedEnv mode("TAVO_STUB_MODE", "steady");
        const auto run = run_vision_helper(tool.path(), {}, 1, ignore);
        EXPECT_EQ(run.kind, Kind::Finished);
        EXPECT_EQ(run.output, "kept");
    }
    {
        // Without a callback the limit covers the whole run.
        ScopedEnv mode("TAVO_STUB_MODE", "steady");
        // Same mode and same limit as the block above, the missing callback being the one
        // difference.
        EXPECT_EQ(run_vision_helper(tool.path(), {}, 1).kind, Kind::TimedOut);
    }
    {
        ScopedEnv mode("TAVO_STUB_MODE", "silent");
        EXPECT_EQ(run_vision_helper(tool.path(), {}, 1, ignore).kind, Kind::TimedOut);
    }
    {
        ScopedEnv mode("TAVO_STUB_MODE", "sleep");
        HelperSlot slot;
        // A new slot is at generation 0, so this guard is current and the run ends as `TimedOut`,
        // not `Cancelled`. The slot must no longer refer to the child afterwards.
        const auto run = run_vision_helper(tool.path(), {}, 1, {}, CancelGuard{&slot, 0});
        EXPECT_EQ(run.kind, Kind::TimedOut);
        EXPECT_EQ(slot.child, nullptr);
    }
    EXPECT_TRUE(no_zombie_left());
}

TEST(VisionHelper, SlotStopsSupersededAndRunningChildren) {
    StubVisionTool tool;
    ScopedEnv mode("TAVO_STUB_MODE", "sleep");
    HelperSlot slot;
    // The result is the slot's new generation, so two calls take it from 0 to 2 and a guard made
    // for 0 is out of date.
    EXPECT_EQ(kill_helper_child(slot), 1u);  // an empty slot only advances
    EXPECT_EQ(kill_helper_child(slot), 2u);
    // Started for generation 0 after the slot moved on: stopped at once.
    const CancelGuard stale{&slot, 0};
    EXPECT_TRUE(stale.stale());
    EXPECT_EQ(run_vision_helper(tool.path(), {}, 600, {}, stale).kind, Kind::Cancelled);
    EXPECT_EQ(slot.child, nullptr);

    std::optional<HelperRunOutcome> running;
    // Generation 2 is the current one, so this run is not stale and its child really starts.
    std::thread runner(
        [&] { running = run_vision_helper(tool.path(), {}, 600, {}, CancelGuard{&slot, 2}); });
    // Waits until the child is in the slot, read under the slot's mutex. A kill sent earlier would
    // only advance the generation and test the stale case again.
    for (;;) {
        {
            std::lock_guard lock(slot.mutex);
            if (slot.child) break;
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(kill_helper_child(slot), 3u);
    // `running` is written by the other thread, so it may be read only after the join.
    runner.join();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->kind, Kind::Cancelled);
    EXPECT_EQ(slot.child, nullptr);
    EXPECT_TRUE(no_zombie_left());
}

TEST(VisionHelper, ProgressLines) {
    using P = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    // One leading plus sign is accepted, and so is a first number larger than the second. The
    // largest 64-bit value passes and the next one up is refused instead of wrapping. Any extra
    // word, or the keyword in lower case, also gives none.
    const std::pair<std::string, P> cases[] = {
        {"PROGRESS 3 120", P({3, 120})},
        {"PROGRESS +3 120", P({3, 120})},
        {"  PROGRESS\t3 \xE2\x80\x83 120 ", P({3, 120})},  // an em space is white space
        {"PROGRESS 18446744073709551615 1", P({UINT64_MAX, 1})},
        {"PROGRESS 3", P()},
        {"PROGRESS 3 120 x", P()},
        {"PROGRESS -3 120", P()},
        {"PROGRESS + 120", P()},
        {"PROGRESS ++3 120", P()},
        {"PROGRESS 3x 120", P()},
        {"progress 3 120", P()},
        {"PROGRESS 18446744073709551616 1", P()},
        {"", P()},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(parse_progress_line(line), expected) << line;
}

}  // namespace
}  // namespace tavo::desktop
