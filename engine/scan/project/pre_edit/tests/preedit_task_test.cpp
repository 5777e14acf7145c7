#include "engine/scan/project/pre_edit/preedit_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavo::engine::pre_edit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the io_context until nothing is left to do right now.
void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

TEST(PreEditReadyTest, APermitIsStoredOnceAndTakenByOneWait) {
    asio::io_context io;
    PreEditReady ready;
    ready.notify();
    ready.notify();  // a second permit is not stored
    int woken = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await ready.wait();
        ++woken;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    asio::co_spawn(io, waiter(), asio::detached);
    settle(io);
    EXPECT_EQ(woken, 1);
    ready.notify();
    settle(io);
    EXPECT_EQ(woken, 2);
}

TEST(PreEditTaskTest, ThePassEndsOnlyOnceTheProjectIsReadyAndReportsNoStage) {
    asio::io_context io;
    auto ready = std::make_shared<PreEditReady>();
    std::optional<base::Result<scan::SharedPhaseProgress>> result;
    auto run = [&]() -> asio::awaitable<void> {
        PreEditTaskInputs inputs{nullptr, nullptr, nullptr, nullptr, ready};
        result = co_await preedit_task(std::move(inputs));
    };
    asio::co_spawn(io, run(), asio::detached);
    settle(io);
    EXPECT_FALSE(result.has_value());
    ready->notify();
    settle(io);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().chain();
    EXPECT_EQ(result->value(), nullptr);
}

}  // namespace
}  // namespace tavo::engine::pre_edit
