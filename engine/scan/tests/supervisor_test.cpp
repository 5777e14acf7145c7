/*
 * Runs three supervised coroutines on an event loop and checks what supervise_scan_loops logs when
 * one of them ends. Numbers travel through channels: the one sent to ends_on_signal picks how it
 * ends, while the echo loops show they are alive by passing theirs back. A log capture and an
 * atomic flag bring the results to the test, which must see the flag set before it reads the log.
 */
#include "engine/scan/supervisor.hpp"

#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using namespace testing;

// Echoes every value from `in` to `out` until `in` closes.
asio::awaitable<void> echo(base::mpsc::Receiver<int> in, base::mpsc::Sender<int> out) {
    for (;;) {
        auto v = co_await base::async_recv(in);
        if (!v.ok()) co_return;
        out.try_send(v.value());
    }
}

// Ends the way the test says once it receives anything.
asio::awaitable<void> ends_on_signal(base::mpsc::Receiver<int> in) {
    // A closed channel or any other number, such as 0, passes both checks and the coroutine simply
    // returns, which is the third way to end.
    auto v = co_await base::async_recv(in);
    if (v.ok() && v.value() == 1) throw std::runtime_error("photo decoder blew up");
    if (v.ok() && v.value() == 2) throw boost::system::system_error(asio::error::operation_aborted);
}

// rfind with position 0 can match only at the start, so a message that has the prefix further on
// is not counted.
std::size_t fatal_lines(base::log::CaptureSink& sink) {
    std::size_t n = 0;
    for (const auto& r : sink.records())
        if (r.level == Level::Error && r.message.rfind("FATAL: ", 0) == 0) ++n;
    return n;
}

TEST(SuperviseScanLoops, TheFirstLoopToEndIsReportedOnceAndTheOthersRunOn) {
    struct Case {
        int signal;  // what the asset runner is told
        std::string line;
    };
    const Case cases[] = {
        {1, "FATAL: asset_runner task panicked: photo decoder blew up"},
        {2, "FATAL: asset_runner task cancelled: "},
        {0, "FATAL: asset_runner task exited unexpectedly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        base::log::ScopedCapture capture(Level::Debug);
        LoopThread loop;
        auto [p_in, p_in_rx] = base::mpsc::unbounded<int>();
        auto [p_out, p_out_rx] = base::mpsc::unbounded<int>();
        auto [r_in, r_in_rx] = base::mpsc::unbounded<int>();
        auto [r_out, r_out_rx] = base::mpsc::unbounded<int>();
        auto [a_in, a_in_rx] = base::mpsc::unbounded<int>();
        auto ex = loop.io().get_executor();
        auto priority = spawn_supervised(ex, echo(std::move(p_in_rx), p_out));
        auto runner = spawn_supervised(ex, echo(std::move(r_in_rx), r_out));
        auto assets = spawn_supervised(ex, ends_on_signal(std::move(a_in_rx)));
        // Shared ownership keeps the flag valid for the coroutine even when a failed ASSERT leaves
        // the test first.
        auto supervised = std::make_shared<std::atomic<bool>>(false);
        // The lambda captures nothing because its closure dies at the end of this statement while
        // the coroutine runs on. What it needs is passed as parameters, which live in the
        // coroutine's frame.
        asio::co_spawn(
            ex,
            [](SupervisedTask p, SupervisedTask r, SupervisedTask a,
               std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
                co_await supervise_scan_loops(std::move(p), std::move(r), std::move(a));
                done->store(true);
            }(std::move(priority), std::move(runner), std::move(assets), supervised),
            asio::detached);

        a_in.try_send(c.signal);
        ASSERT_TRUE(eventually([&] { return supervised->load(); }));
        EXPECT_TRUE(capture->contains(Level::Error, c.line));
        EXPECT_EQ(fatal_lines(capture.sink()), 1u);
        // The other two still serve their channels.
        p_in.try_send(7);
        r_in.try_send(8);
        EXPECT_EQ(p_out_rx.recv_for(kHang).value(), 7);
        EXPECT_EQ(r_out_rx.recv_for(kHang).value(), 8);
        // Counted again after the echoes, so a late second report would show up too.
        EXPECT_EQ(fatal_lines(capture.sink()), 1u);
    }
}

TEST(SuperviseScanLoops, LoopsEndingAtShutdownAreNotReported) {
    base::log::ScopedCapture capture(Level::Debug);
    LoopThread loop;
    base::StopSource shutdown;
    // Stop is requested before any loop is spawned, so signal 2, which gives a FATAL line in the
    // test above, must give none here.
    shutdown.request_stop();
    auto ex = loop.io().get_executor();
    auto [tx, rx] = base::mpsc::unbounded<int>();
    auto ends = spawn_supervised(ex, ends_on_signal(std::move(rx)));
    // The channel's first sender dies with the temporary pair, so this loop and the next find
    // their input closed and end by themselves.
    auto idle1 = spawn_supervised(ex, echo(base::mpsc::unbounded<int>().second, {}));
    auto idle2 = spawn_supervised(ex, echo(base::mpsc::unbounded<int>().second, {}));
    auto supervised = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ex,
        [](SupervisedTask a, SupervisedTask b, SupervisedTask c, base::StopToken stop,
           std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
            co_await supervise_scan_loops(std::move(a), std::move(b), std::move(c), stop);
            done->store(true);
        }(std::move(ends), std::move(idle1), std::move(idle2), shutdown.token(), supervised),
        asio::detached);
    tx.try_send(2);
    ASSERT_TRUE(eventually([&] { return supervised->load(); }));
    EXPECT_EQ(fatal_lines(capture.sink()), 0u);
}

}  // namespace
}  // namespace tavo::engine::scan
