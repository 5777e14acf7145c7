// The priority permit of the active-asset state: readers that wait for it pause while
// a holder has it, and then see what the holder left.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "features/active_asset_priority.hpp"

namespace tavo::features {
namespace {

namespace asio = boost::asio;
using base::Uuid;

Uuid id(int n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)); }

TEST(PriorityPermit, BothFormsWaitWhileThePermitIsHeldThenReadTheNewState) {
    asio::io_context ioc;
    ActiveAssetPriority priority;
    std::optional<AsyncMutexGuard> held;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { held = co_await priority.acquire_priority_permit(); },
        asio::detached);
    ioc.run();
    ASSERT_TRUE(held && held->owns_lock());

    // A report waits for the permit first (fair order): the readers that come after it
    // see it applied whole, never the state from before.
    ioc.restart();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            std::vector<Uuid> around{id(7), id(8)};
            co_await priority.set_active_asset(id(7), std::move(around), 1);
        },
        asio::detached);
    std::optional<std::optional<Uuid>> active;
    std::optional<std::vector<Uuid>> window;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> { active = co_await priority.wait_for_priority_permit(); },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            window = co_await priority.wait_for_priority_permit(ActiveAssetPriority::WindowForm{});
        },
        asio::detached);
    ioc.poll();
    EXPECT_FALSE(active.has_value());
    EXPECT_FALSE(window.has_value());
    held.reset();
    ioc.restart();
    ioc.run();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(*active, id(7));
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(*window, (std::vector<Uuid>{id(7), id(8)}));
}

TEST(PriorityPermit, NothingSetReadsAsNoneAndAnEmptyWindowWithoutWaiting) {
    asio::io_context ioc;
    ActiveAssetPriority priority;
    std::optional<std::optional<Uuid>> active;
    std::optional<std::vector<Uuid>> window;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            active = co_await priority.wait_for_priority_permit();
            window = co_await priority.wait_for_priority_permit(ActiveAssetPriority::WindowForm{});
        },
        asio::detached);
    ioc.run();
    ASSERT_TRUE(active.has_value());
    EXPECT_FALSE(active->has_value());
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(window->empty());
}

}  // namespace
}  // namespace tavo::features
