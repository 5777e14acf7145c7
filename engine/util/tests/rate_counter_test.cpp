#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "engine/util/rate_counter.hpp"

namespace tavo::engine::util {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = Instant{} + 1h;

TEST(HitWindowTest, HitsRaiseTheRateAndQuietSecondsLowerIt) {
    HitWindow window;
    EXPECT_EQ(window.on_hit(kT0), 1.0f);
    EXPECT_EQ(window.on_hit(kT0 + 200ms), 2.0f);
    EXPECT_EQ(window.on_hit(kT0 + 450ms), 3.0f);
    // A quiet second with nothing older than the window publishes nothing.
    EXPECT_EQ(window.on_quiet(kT0 + 900ms), std::nullopt);
    // Whole milliseconds: 1000.9 ms is still inside, 1001 ms is not.
    EXPECT_EQ(window.on_quiet(kT0 + 1000ms + 900us), std::nullopt);
    EXPECT_EQ(window.on_quiet(kT0 + 1001ms), 2.0f);
    EXPECT_EQ(window.on_quiet(kT0 + 2000ms), 0.0f);
    // Once empty, quiet seconds publish nothing.
    EXPECT_EQ(window.on_quiet(kT0 + 3000ms), std::nullopt);
}

TEST(HitWindowTest, ABurstOfFortyHitsNeverCountsMoreThanThirty) {
    HitWindow window;
    std::vector<float> published;
    for (int i = 0; i < 40; ++i) published.push_back(window.on_hit(kT0 + i * 20ms));
    EXPECT_EQ(published[29], 30.0f);
    for (float rate : published) EXPECT_LE(rate, 30.0f);
    EXPECT_EQ(published.back(), 30.0f);
    EXPECT_EQ(window.size(), 30u);
}

TEST(HitWindowTest, OldHitsLeaveWhenANewOneArrivesAndNewerOnesStopThePruning) {
    HitWindow window;
    window.on_hit(kT0);
    window.on_hit(kT0 + 500ms);
    EXPECT_EQ(window.on_hit(kT0 + 1400ms), 2.0f);  // kT0 is 1400 ms old
    // An entry newer than the arriving instant (late delivery) stops the pruning.
    EXPECT_EQ(window.on_hit(kT0 + 1300ms), 3.0f);
}

TEST(ApiRateCounterTest, PublishesHitsThenDecaysAndClosesWithItsSenders) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    boost::asio::io_context ctx;
    auto counter = spawn_api_rate_counter(ctx.get_executor());
    std::thread runner([&ctx] { ctx.run_for(30s); });

    auto rate = counter.rate;
    auto wait_for_rate = [&](float expected) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (rate.borrow() != expected && std::chrono::steady_clock::now() < deadline) {
            (void)rate.changed_for(100ms);
        }
        return rate.borrow();
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(counter.hits.try_send(std::chrono::steady_clock::now()), base::SendStatus::Sent);
    }
    EXPECT_EQ(wait_for_rate(3.0f), 3.0f);
    // Quiet seconds drop the hits once they are more than a second old.
    EXPECT_EQ(wait_for_rate(0.0f), 0.0f);

    {
        auto drop = std::move(counter.hits);
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!capture->contains("Closing API rate counter loop") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ctx.stop();
    runner.join();
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "Spawning API rate counter loop"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug, "Updating API hit rate 3"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug, "Updating API hit rate 0"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "Closing API rate counter loop"));
}

TEST(ApiRateCounterTest, ASteadyStreamOfHitsWritesTheSameRateOnlyOnce) {
    boost::asio::io_context ctx;
    auto counter = spawn_api_rate_counter(ctx.get_executor());
    std::thread runner([&ctx] { ctx.run_for(30s); });
    auto rate = counter.rate;
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i) (void)counter.hits.try_send(std::chrono::steady_clock::now());
    };
    // A full window: the rate is its capacity.
    send(30);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rate.borrow() != 30.0f && std::chrono::steady_clock::now() < deadline) {
        (void)rate.changed_for(100ms);
    }
    ASSERT_EQ(rate.borrow(), 30.0f);
    (void)rate.borrow_and_update();
    // More hits within the second leave the rate where it is: the readers are not woken.
    for (int round = 0; round < 5; ++round) {
        send(10);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(rate.changed_for(100ms), base::RecvStatus::TimedOut);
    EXPECT_EQ(rate.borrow(), 30.0f);
    {
        auto drop = std::move(counter.hits);
    }
    ctx.stop();
    runner.join();
}

}  // namespace
}  // namespace tavo::engine::util
