// The DNG Converter service: one installer run shared by concurrent callers, the failure
// form, the background copy, and this platform's installer.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "edit/dng_converter.hpp"

namespace tavo::edit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using PathResult = base::Result<fs::path>;

// An installer whose runs finish when the test opens the gate.
class GatedInstaller final : public DngConverterInstaller {
  public:
    // The gate starts closed (false), so each run stays pending until open() is called. This lets
    // a test decide what happens while an installation is under way.
    explicit GatedInstaller(base::Result<DngConverterInstallation> outcome)
        : outcome_(std::move(outcome)), gate_(base::watch::channel(false)) {}

    asio::awaitable<base::Result<DngConverterInstallation>> install(
        const fs::path& /*install_dir*/, const DngConverterRelease& /*release*/) override {
        // Counted before the wait, so a run still held at the gate already shows in the count.
        ++runs;
        // Each run takes its own receiver and looks at the current value before it waits. A gate
        // opened before the run began therefore lets it straight through, with no change left to
        // wait for.
        auto rx = gate_.first.subscribe();
        while (!rx.borrow_and_update()) co_await base::async_changed(rx);
        // Copied from the member when the run ends, so the same outcome serves later runs and
        // set_outcome() takes effect for runs that have not yet finished.
        co_return outcome_;
    }
    // Nothing sends false again: once open, the gate stays open for later runs.
    void open() { gate_.first.send(true); }
    void set_outcome(base::Result<DngConverterInstallation> outcome) {
        outcome_ = std::move(outcome);
    }
    std::atomic<int> runs{0};

  private:
    base::Result<DngConverterInstallation> outcome_;
    std::pair<base::watch::Sender<bool>, base::watch::Receiver<bool>> gate_;
};

// An installer whose first run never ends by itself (its coroutine can only be dropped).
class HangingOnceInstaller final : public DngConverterInstaller {
  public:
    asio::awaitable<base::Result<DngConverterInstallation>> install(
        const fs::path& /*install_dir*/, const DngConverterRelease& /*release*/) override {
        // Only the first run enters the wait. The count goes up before it suspends, so the dropped
        // run is still counted.
        if (++runs == 1) {
            // One hour is far beyond run_until's 10 seconds. The timer sits on the caller's
            // executor, so destroying that io_context also destroys the suspended coroutine.
            asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return DngConverterInstallation{};
    }
    std::atomic<int> runs{0};
};

// Both paths derive from the same `dir`, so the program the service looks for lies inside its
// install folder. The folder itself is not created here.
DngConverterService make_service(const fs::path& dir, std::shared_ptr<DngConverterInstaller> i) {
    DngConverterService s;
    s.install_dir = dir;
    s.program = dng_converter_executable(dir);
    s.set_installer(std::move(i));
    return s;
}

// Starts a call; its result lands in `out`.
void start(asio::io_context& ctx, const DngConverterService& service,
           std::optional<PathResult>& out) {
    // The lambda holds its own copy of the service, which lives as long as the spawned coroutine.
    // `out` is held by reference and must outlive the context's work.
    asio::co_spawn(
        ctx,
        [service, &out]() -> asio::awaitable<void> { out = co_await service.dng_converter_path(); },
        asio::detached);
}

// Drives the context in 5 ms slices until `done` holds, or gives up after 10 seconds. It reports
// nothing itself, so callers assert their condition afterwards; a hang then becomes a failed test
// instead of a blocked one.
template <typename Done>
void run_until(asio::io_context& ctx, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // A context that ran out of work is stopped, and run_for would return at once without
        // handling anything until it is restarted.
        if (ctx.stopped()) ctx.restart();
        ctx.run_for(5ms);
    }
}

class DngConverterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fresh UUID keeps tests that run at the same time out of each other's folders.
        dir_ = fs::temp_directory_path() / ("dng-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(DngConverterTest, ConcurrentCallersShareOneFailedRunAndTheNextCallTriesAgain) {
    auto installer = std::make_shared<GatedInstaller>(base::Error("server answered 503"));
    const auto service = make_service(dir_ / "install", installer);
    asio::io_context ctx;
    std::optional<PathResult> first, second;
    start(ctx, service, first);
    // Long enough for the first call to reach the closed gate and stay there.
    ctx.run_for(20ms);
    start(ctx, service, second);  // arrives while the first holds the installation lock
    ctx.restart();
    ctx.run_for(20ms);
    EXPECT_FALSE(first || second);
    installer->open();
    run_until(ctx, [&] { return first && second; });
    ASSERT_TRUE(first && second);
    // Two callers, one run: the second took over the first one's failure instead of starting its
    // own installation.
    EXPECT_EQ(installer->runs.load(), 1);
    for (const auto* r : {&*first, &*second}) {
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().chain(), "Failed to download DNG Converter: server answered 503");
    }

    // A failure is not final: the lock is free again, so the next call runs the installer.
    installer->set_outcome(DngConverterInstallation{});
    // The gate is still open from before, so this run ends without another open().
    std::optional<PathResult> third;
    start(ctx, service, third);
    run_until(ctx, [&] { return third.has_value(); });
    ASSERT_TRUE(third && third->ok());
    EXPECT_EQ(installer->runs.load(), 2);
    // The first star opens the optional, the second the Result. A default installation names no
    // copy, so the program is the one in the install folder.
    EXPECT_EQ(**third, dng_converter_executable(dir_ / "install"));
}

TEST_F(DngConverterTest, ABackgroundCopyIsRecordedAndItsProgramReturned) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    auto installer = std::make_shared<GatedInstaller>(DngConverterInstallation{dir_ / "copy"});
    // Opened before any call, so the runs in this test never wait.
    installer->open();
    const auto service = make_service(dir_ / "install", installer);
    const DngConverterService copy_of_handle = service;  // copies share the state
    asio::io_context ctx;
    std::optional<PathResult> got;
    start(ctx, service, got);
    run_until(ctx, [&] { return got.has_value(); });
    ASSERT_TRUE(got && got->ok());
    // The copy's folder takes precedence over the install folder. Neither exists on disk here: the
    // returned path is composed from the recorded folder.
    EXPECT_EQ(**got, dng_converter_executable(dir_ / "copy"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Background converter path: " + (dir_ / "copy").string()));

    // A later run without a copy keeps the recorded one.
    installer->set_outcome(DngConverterInstallation{});
    // Without the reset, run_until would see the old result and return before the second call had
    // run.
    got.reset();
    // Called through the other handle, so the expected path can only come from the state the two
    // handles share.
    start(ctx, copy_of_handle, got);
    run_until(ctx, [&] { return got.has_value(); });
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, dng_converter_executable(dir_ / "copy"));
    // A success is not remembered as final either: the second call asked the installer again.
    EXPECT_EQ(installer->runs.load(), 2);
}

TEST_F(DngConverterTest, AnInterruptedRunFreesTheLock) {
    auto installer = std::make_shared<HangingOnceInstaller>();
    const auto service = make_service(dir_ / "install", installer);
    // Declared outside the block because the coroutine refers to it until the inner context is
    // destroyed.
    std::optional<PathResult> dropped;
    {
        asio::io_context ctx;
        start(ctx, service, dropped);
        ctx.run_for(20ms);
    }  // the call's coroutine is destroyed half-way
    EXPECT_FALSE(dropped);
    asio::io_context ctx;
    std::optional<PathResult> got;
    // The same service, hence the same lock. Were it still held by the dropped call, this one
    // would get no result before the deadline.
    start(ctx, service, got);
    run_until(ctx, [&] { return got.has_value(); });
    ASSERT_TRUE(got && got->ok()) << got->error().chain();
    EXPECT_EQ(installer->runs.load(), 2);
}

TEST_F(DngConverterTest, TheLinuxInstallerUsesAnInstallationInPlaceAndOtherwiseSaysWhy) {
    DngConverterService service;  // the platform's installer
    service.install_dir = dir_ / "dng-converter" / DngConverterRelease::current().folder_name;
    service.program = dng_converter_executable(service.install_dir);
    asio::io_context ctx;
    std::optional<PathResult> got;
    start(ctx, service, got);
    run_until(ctx, [&] { return got.has_value(); });
    ASSERT_TRUE(got && !got->ok());
    EXPECT_EQ(got->error().message(), "Failed to download DNG Converter");
    // The outer message says what failed and the cause says why, so the two are checked
    // separately.
    EXPECT_EQ(got->error().cause()->message(),
              "no DNG Converter release is published for Linux, and none is installed in " +
                  service.install_dir.string());
    EXPECT_FALSE(fs::exists(service.install_dir));  // nothing was written
    // The reason can also be asked for directly, without starting a call, and is the same text.
    EXPECT_EQ(service.known_absence(), got->error().cause()->message());

    fs::create_directories(service.program.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next check. It gets no execute permission: being present is enough here.
    std::ofstream(service.program) << "#!/bin/sh\n";
    EXPECT_EQ(service.known_absence(), std::nullopt);
    got.reset();
    start(ctx, service, got);
    run_until(ctx, [&] { return got.has_value(); });
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, service.program);
}

TEST(DngConverterLayoutTest, TheProgramSitsInsideTheApplicationBundle) {
    // Only composes a path, so nothing needs to exist under the given folder.
    EXPECT_EQ(dng_converter_executable("/w/dng"),
              fs::path("/w/dng/Adobe DNG Converter.app/Contents/MacOS/Adobe DNG Converter"));
}

}  // namespace
}  // namespace tavo::edit
