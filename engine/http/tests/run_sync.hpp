#pragma once
// Runs one coroutine to completion on a private io_context.

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/http/filter.hpp"

namespace tavo::engine::http::testing {

template <typename T>
T run_sync(boost::asio::awaitable<T> awaitable) {
    boost::asio::io_context ioc;
    std::optional<T> out;
    auto wrapper = [](boost::asio::awaitable<T> inner,
                      std::optional<T>& slot) -> boost::asio::awaitable<void> {
        slot.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(ioc, wrapper(std::move(awaitable), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ioc.run();
    return std::move(*out);
}

inline Outcome run_filter(const BoxedFilter& filter, Request& request) {
    return run_sync(filter.apply(request));
}

// The reply for an outcome as the server would send it.
inline Reply final_reply(Outcome outcome) {
    return outcome.is_reply() ? std::move(outcome.reply()) : outcome.rejection().standard_reply();
}

}  // namespace tavo::engine::http::testing
