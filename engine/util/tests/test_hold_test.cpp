/*
 * Drives jobs through held places on one thread, using poll() to run them as far as they can go
 * and a stop to let them continue. The environment variable is set before the first query, because
 * the list of places is parsed then and kept for the process. The jobs report progress through
 * local flags, which the test reads between polls.
 */
#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "engine/util/test_hold.hpp"

namespace tavo::engine::util {
namespace {

namespace asio = boost::asio;

// The places are read once per process; ctest runs this test in a process of its own.
TEST(TestHoldTest, ANamedPlaceHoldsUntilTheStopAndAnyOtherPassesAtOnce) {
    ::setenv("TAVO_AI_TEST_HOLD", "ingest_asset_copied,,inference_items_inferred,card_copied@once",
             1);
    // Names match whole, so the prefix "inference" is not held. The double comma yields an empty
    // name, which parsing drops, and "@once" is cut off before the name is stored.
    EXPECT_TRUE(test_hold_named("ingest_asset_copied"));
    EXPECT_TRUE(test_hold_named("inference_items_inferred"));
    EXPECT_FALSE(test_hold_named("inference"));
    EXPECT_FALSE(test_hold_named(""));
    EXPECT_TRUE(test_hold_named("card_copied"));
    EXPECT_FALSE(test_hold_named("card_copied@once"));

    base::log::ScopedCapture capture(base::log::Level::Info);
    asio::io_context ctx;
    base::StopSource stop;
    bool passed = false;
    bool held_ended = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await test_hold("elsewhere", stop.token());
            passed = true;
            co_await test_hold("ingest_asset_copied", stop.token());
            held_ended = true;
        },
        asio::detached);
    // poll() returns once nothing is ready, so the test regains control while the job is still
    // held.
    ctx.poll();
    EXPECT_TRUE(passed);
    EXPECT_FALSE(held_ended);
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "held at ingest_asset_copied"));
    stop.request_stop();
    // A stopped context would return from run() at once; restart() clears that state.
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(held_ended);

    // A place held once holds the first job to reach it, and lets every later one pass.
    base::StopSource first_stop;
    bool first_ended = false;
    bool second_ended = false;
    ctx.restart();
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await test_hold("card_copied", first_stop.token());
            first_ended = true;
        },
        asio::detached);
    ctx.poll();
    EXPECT_FALSE(first_ended);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // Nothing requests a stop on this source, so if the place held this job too,
            // second_ended would stay false.
            co_await test_hold("card_copied", base::StopSource().token());
            second_ended = true;
        },
        asio::detached);
    ctx.poll();
    EXPECT_TRUE(second_ended);
    first_stop.request_stop();
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(first_ended);
}

}  // namespace
}  // namespace tavo::engine::util
