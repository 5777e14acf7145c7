#include "os/async.hpp"

#include "base/concurrency/awaitable.hpp"

namespace tavo::os {

boost::asio::awaitable<base::Result<void>> move_file_async(base::BlockingPool& pool,
                                                           std::filesystem::path source,
                                                           std::filesystem::path destination) {
    // The job is built in a named variable: a capturing lambda written inside the
    // co_await expression is destroyed twice by some optimising compilers.
    auto job = [source = std::move(source), destination = std::move(destination)] {
        return move_file(source, destination);
    };
    auto r = co_await base::run_blocking(pool, std::move(job), "move_file");
    co_return r;
}

boost::asio::awaitable<base::Result<bool>> is_low_data_mode_async(
    base::BlockingPool& pool, NetworkPathMonitorFactory factory) {
    auto job = [factory = std::move(factory)]() -> base::Result<bool> {
        try {
            return is_low_data_mode_blocking(factory);
        } catch (const std::exception& e) {
            return base::Error(e.what()).context("Failed to execute network status check");
        }
    };
    auto r = co_await base::run_blocking(pool, std::move(job), "low_data_mode");
    co_return r;
}

}  // namespace tavo::os
