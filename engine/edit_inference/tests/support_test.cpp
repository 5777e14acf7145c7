/*
 * Checks the helpers around an inference job: parsing the white balance setting, elapsed time,
 * system information for analytics, and the coroutine that stops a job nobody waits for. The first
 * groups call plain functions and compare values and error texts. The two coroutine tests drive an
 * io_context by hand; abort_when_abandoned gets the sender of a oneshot channel while the test
 * keeps the receiver. Dropping the receiver requests the stop, cancelling the watcher does not.
 */
#include "engine/edit_inference/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "base/tests/temp_dir.hpp"
#include "engine/edit_inference/abandon.hpp"
#include "xmp/tests/test_support.hpp"

namespace tavo::engine::edit_inference {
namespace {

using namespace std::chrono_literals;

TEST(WhiteBalanceSetting, AutoManualOrRefused) {
    EXPECT_EQ(*parse_white_balance_setting(0), WhiteBalanceSetting::Auto);
    EXPECT_EQ(*parse_white_balance_setting(1), WhiteBalanceSetting::Manual);
    // 2 is the first value past the valid ones and 65535 the largest that a 16-bit setting can
    // hold.
    for (std::uint16_t v : {2, 65535}) {
        auto r = parse_white_balance_setting(v);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  fmt::format("Unsupported whitebalance value '{}', must be '0' (Auto) or 1 "
                              "(Manual)",
                              v));
    }
}

TEST(ElapsedMillis, WholeMillisecondsAndZeroForTheFuture) {
    const auto now = std::chrono::steady_clock::now();
    const auto ago = elapsed_millis(now - 1500ms);
    // The lower bound is exact, since a steady clock never runs backwards; the upper one leaves a
    // minute for a slow machine.
    EXPECT_GE(ago, 1500u);
    EXPECT_LT(ago, 1500u + 60'000u);
    // A start 10 seconds ahead must give 0, where an unsigned difference would wrap round to a
    // huge number.
    EXPECT_EQ(elapsed_millis(now + 10s), 0u);
}

TEST(SystemInfo, KernelNameDistributionVersionCoresAndMemory) {
    struct Case {
        std::optional<std::string> os_release;
        std::string version;
    };
    // Quotes and a trailing carriage return are taken off the value. A file without VERSION_ID, a
    // value that is not UTF-8 and a missing file each lead to Unknown.
    for (const Case& k :
         {Case{"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
          Case{"VERSION_ID=22.04\r\n", "22.04"}, Case{"ID=arch\n", "Unknown"},
          Case{"VERSION_ID=\"\xff\"\n", "Unknown"}, Case{std::nullopt, "Unknown"}}) {
        base::testing::TempDir dir;
        const auto path = dir.path() / "os-release";
        if (k.os_release) xmp::testing::write_file(path, *k.os_release);
        const auto info = collect_system_info("Test CPU", false, path);
        EXPECT_EQ(info.os_info, "Linux " + k.version);
        EXPECT_EQ(info.cpu_brand, "Test CPU");
        EXPECT_FALSE(info.coreml_enabled);
        EXPECT_EQ(info.cpu_cores, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
        const auto pages = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES));
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // The shift by 20 turns bytes into MiB: 4,194,304 pages of 4096 bytes give 16384.
        EXPECT_EQ(info.memory_mb, (pages * page) >> 20);
    }
    EXPECT_EQ(
        to_json(SystemInfo{"M", true, "Linux 12", 8, 16384}).dump(),
        R"({"cpu_brand":"M","coreml_enabled":true,"os_info":"Linux 12","cpu_cores":8,"memory_mb":16384})");
}

TEST(AnalyticsPreconditions, NamedErrors) {
    EXPECT_EQ(expect_inferred_style(0).error().message(),
              "Expected at least one inferred style for analytics");
    EXPECT_TRUE(expect_inferred_style(2).ok());
    EXPECT_EQ(expect_system_info(std::nullopt).error().message(),
              "System info should have been collected");
    EXPECT_TRUE(expect_system_info(SystemInfo{}).ok());
}

TEST(AbortWhenAbandoned, StopsTheJobOnceNobodyWaits) {
    boost::asio::io_context io;
    auto [tx, rx] = base::oneshot::channel<int>();
    base::StopSource abort;
    bool watcher_done = false;
    boost::asio::co_spawn(io, abort_when_abandoned(std::move(tx), abort),
                          [&](std::exception_ptr) { watcher_done = true; });
    io.run_for(20ms);
    EXPECT_FALSE(abort.stop_requested());
    // The receiver is dropped on another thread, so the watcher has to be woken from outside the
    // thread that runs io.
    std::thread dropper([r = std::move(rx)]() mutable { auto gone = std::move(r); });
    dropper.join();
    // If the first run_for ended for lack of work, the context counts as stopped and would return
    // at once without this.
    io.restart();
    io.run_for(2s);
    EXPECT_TRUE(watcher_done);
    EXPECT_TRUE(abort.stop_requested());
}

TEST(AbortWhenAbandoned, CancelledWatcherLeavesTheJobAlone) {
    boost::asio::io_context io;
    auto [tx, rx] = base::oneshot::channel<int>();
    base::StopSource abort;
    boost::asio::cancellation_signal cancel;
    bool watcher_done = false;
    boost::asio::co_spawn(io, abort_when_abandoned(std::move(tx), abort),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr) { watcher_done = true; }));
    io.run_for(20ms);
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.restart();
    io.run_for(1s);
    EXPECT_TRUE(watcher_done);
    {
        // The receiver goes only after the watcher has ended, so nothing may react to it any more.
        auto gone = std::move(rx);
    }
    EXPECT_FALSE(abort.stop_requested());
}

}  // namespace
}  // namespace tavo::engine::edit_inference
