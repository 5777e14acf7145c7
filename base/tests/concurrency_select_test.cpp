/*
 * Tests two ways to serve several sources: picking one ready index without starving the others,
 * and suspending a coroutine until one of two channels can be read.
 */
#include <array>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/select.hpp"

namespace tavo::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(FairSelect, ServesOnlyReadySourcesAndStartsAnywhereInTurn) {
    FairSelect select(7);
    EXPECT_FALSE(select.pick({false, false, false}).has_value());
    EXPECT_FALSE(select.pick({}).has_value());
    std::array<int, 3> firsts{};
    // An even split of the 3000 picks gives each source 1000, so the bound of 800 leaves room for
    // chance.
    for (int i = 0; i < 3000; ++i) {
        EXPECT_EQ(select.pick({false, true, false}), 1u);
        ++firsts[*select.pick({true, true, true})];
    }
    // Every start comes up: none of the sources is always passed over.
    for (int count : firsts) EXPECT_GT(count, 800);
    // From any start the cycle reaches the one ready source.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(select.pick({false, false, true}), 2u);
}

TEST(AsyncWaitAny, ReturnsOnTheFirstSourceThatHasSomethingAndForgetsTheOthers) {
    auto [a_tx, a_rx] = mpsc::unbounded<int>();
    auto [b_tx, b_rx] = mpsc::unbounded<int>();
    asio::io_context io;
    int woken_by = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                // Keys are taken before the ready checks, so a send landing between check and wait
                // still comes after its key.
                std::vector<EventKey> keys;
                keys.emplace_back(a_rx.readable_event());
                keys.emplace_back(b_rx.readable_event());
                if (a_rx.ready()) woken_by = 1;
                if (b_rx.ready()) woken_by = 2;
                if (woken_by != 0) co_return;
                co_await async_wait_any(std::move(keys));
            }
        },
        asio::detached);
    std::thread sender([tx = b_tx]() mutable {
        // Gives the coroutine time to suspend; a value arriving sooner is caught by its ready
        // check.
        std::this_thread::sleep_for(20ms);
        tx.try_send(5);
    });
    // Returns as soon as the coroutine ends; if it is never woken, woken_by stays 0 and the test
    // fails instead of hanging.
    io.run_for(10s);
    sender.join();
    EXPECT_EQ(woken_by, 2);
}

}  // namespace
}  // namespace tavo::base
