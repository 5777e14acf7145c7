/*
 * Runs a coroutine on the caller's io_context until no work is left, returning its value or
 * rethrowing its exception, and builds a completed style with given ids and creation time.
 */
#pragma once
// Helpers of the style tests: running a coroutine to its end, and a style record.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "edit/style/index.hpp"

namespace tavo::edit::style::style_testing {

template <typename T>
T run_sync(boost::asio::io_context& ioc, boost::asio::awaitable<T> awaitable) {
    std::optional<T> out;
    auto wrapper = [](boost::asio::awaitable<T> inner,
                      std::optional<T>& slot) -> boost::asio::awaitable<void> {
        slot.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(ioc, wrapper(std::move(awaitable), out), [](std::exception_ptr e) {
        // Thrown here, the exception leaves ioc.run() and reaches the caller before `out` is read.
        if (e) std::rethrow_exception(e);
    });
    // After running out of work the context stays stopped, and run() would return at once;
    // restarting lets one context serve several calls.
    ioc.restart();
    ioc.run();
    return std::move(*out);
}

inline StyleInfo style_record(base::Uuid id, base::Uuid version, std::int64_t created_seconds) {
    StyleInfo s;
    s.id = id;
    s.version_id = version;
    s.created_at = base::Timestamp(std::chrono::seconds(created_seconds));
    s.name = "style";
    s.status = StyleStatus::Complete;
    return s;
}

}  // namespace tavo::edit::style::style_testing
