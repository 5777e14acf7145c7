#pragma once
// Coroutines on an io_context the test runs itself: started to land their result where the
// test reads it while it turns the context, or run until the context has nothing left. An
// exception a coroutine ends with is thrown from the run of the context.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace tavo::base::testing {

inline void rethrow_failure(const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
}

// Starts `body` on `ioc`; its result lands in `out`.
template <typename T>
void spawn_into(boost::asio::io_context& ioc, boost::asio::awaitable<T> body,
                std::optional<T>& out) {
    auto wrapper = [](boost::asio::awaitable<T> inner,
                      std::optional<T>& slot) -> boost::asio::awaitable<void> {
        slot.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(ioc, wrapper(std::move(body), out), rethrow_failure);
}

// Runs `body` on `ioc` (made ready to run again first) until the context has no work left,
// and returns its result.
template <typename T>
T run_on(boost::asio::io_context& ioc, boost::asio::awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(ioc, std::move(body), rethrow_failure);
        ioc.restart();
        ioc.run();
    } else {
        std::optional<T> out;
        spawn_into(ioc, std::move(body), out);
        ioc.restart();
        ioc.run();
        return std::move(*out);
    }
}

}  // namespace tavo::base::testing
