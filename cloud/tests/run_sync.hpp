#pragma once
// Runs a coroutine to its end on a private io_context, for tests.

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tavo::cloud::testing {

namespace detail {
template <typename T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> body, std::optional<T>& out) {
    out.emplace(co_await std::move(body));
}
}  // namespace detail

template <typename T>
T run_sync(boost::asio::awaitable<T> body) {
    boost::asio::io_context ioc;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(ioc, detail::store(std::move(body), out),
                          [&failure](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace tavo::cloud::testing
