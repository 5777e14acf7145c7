#pragma once
// Coroutine forms of the blocking file and network services: the blocking work runs
// on the given pool while the calling coroutine is suspended.

#include <utility>  // before Asio

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "os/fs.hpp"
#include "os/network.hpp"

namespace tavo::os {

// Moves one file as move_file does, on `pool`.
boost::asio::awaitable<base::Result<void>> move_file_async(base::BlockingPool& pool,
                                                           std::filesystem::path source,
                                                           std::filesystem::path destination);

// The data-saving check on `pool`. A job that ends abnormally gives
// "Failed to execute network status check" over its cause.
boost::asio::awaitable<base::Result<bool>> is_low_data_mode_async(
    base::BlockingPool& pool,
    NetworkPathMonitorFactory factory = default_network_path_monitor_factory());

}  // namespace tavo::os
