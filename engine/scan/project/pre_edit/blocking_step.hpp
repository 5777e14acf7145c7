#pragma once
// Runs a blocking step of the styled-render service on its blocking pool when it has one,
// else on the calling thread, with the same result either way.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"

namespace tavo::engine::scan::project::pre_edit {

template <typename F>
auto run_blocking_step(const std::shared_ptr<base::BlockingPool>& pool, F f, std::string name)
    -> boost::asio::awaitable<base::task_result_t<std::invoke_result_t<F&>>> {
    if (pool) co_return co_await base::run_blocking(*pool, std::move(f), std::move(name));
    co_return base::invoke_guarded(name, f);
}

}  // namespace tavo::engine::scan::project::pre_edit
