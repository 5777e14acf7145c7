#pragma once
// A coroutine started on an io_context the caller runs itself, for tests and benchmarks that
// turn the context while the coroutine waits on something they do in between.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tavo::engine::handlers::testing {

// Starts `body` on `ioc`; its result lands in `out`, and an exception it ends with is thrown
// from the run of `ioc`.
template <typename T>
void spawn_into(boost::asio::io_context& ioc, boost::asio::awaitable<T> body,
                std::optional<T>& out) {
    auto wrapper = [](boost::asio::awaitable<T> inner,
                      std::optional<T>& slot) -> boost::asio::awaitable<void> {
        slot.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(ioc, wrapper(std::move(body), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

}  // namespace tavo::engine::handlers::testing
