#include "os/async.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavo::os {
namespace {
namespace fs = std::filesystem;

template <typename T>
T run_on_context(boost::asio::awaitable<T> body) {
    boost::asio::io_context ctx;
    std::optional<T> out;
    // Result has no empty state, so the value is stored from inside a wrapper coroutine.
    auto wrapper = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(body)); };
    boost::asio::co_spawn(ctx, wrapper(), boost::asio::detached);
    ctx.run();
    return std::move(*out);
}

TEST(AsyncOsTest, MovesFilesOnTheBlockingPool) {
    const fs::path dir = fs::temp_directory_path() / ("tavo-async-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "a.jpg") << "photo";
    base::BlockingPool pool("test-blocking");
    auto ok = run_on_context(move_file_async(pool, dir / "a.jpg", dir / "b.jpg"));
    EXPECT_TRUE(ok.ok());
    EXPECT_TRUE(fs::exists(dir / "b.jpg"));
    auto missing = run_on_context(move_file_async(pool, dir / "a.jpg", dir / "c.jpg"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message().rfind("Failed to move file from '", 0), 0u);
    fs::remove_all(dir);
}

TEST(AsyncOsTest, LowDataModeCheckAndItsAbnormalEnd) {
    base::BlockingPool pool("test-blocking");
    auto linux_default = run_on_context(is_low_data_mode_async(pool));
    ASSERT_TRUE(linux_default.ok());
    EXPECT_FALSE(*linux_default);
    auto none = run_on_context(
        is_low_data_mode_async(pool, [] { return std::unique_ptr<NetworkPathMonitor>(); }));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().chain(),
              "Failed to execute network status check: failed to create nw_path_monitor");
}

}  // namespace
}  // namespace tavo::os
