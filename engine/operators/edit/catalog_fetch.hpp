#pragma once
// Fetching from several catalogs at once: one fetch per catalog path, at most 10 running at a
// time, each result kept as its fetch finishes (so a fast catalog listed after a slow one
// comes first). The per-catalog fetch decides what a result is and reports its own failure
// in it; a fetch that throws or whose task is lost still yields one result, from `lost`.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"

namespace tavo::engine::operators::edit {

inline constexpr std::size_t kCatalogFetchesInFlight = 10;

// `fetch(path)` returns an awaitable of R; `lost(path)` makes the R of a fetch that never
// returned one.
template <typename R, typename Path = std::filesystem::path, typename Fetch, typename Lost>
boost::asio::awaitable<std::vector<R>> run_bulk_catalog_fetch(
    std::vector<Path> paths, Fetch fetch, Lost lost,
    std::size_t in_flight = kCatalogFetchesInFlight) {
    std::vector<R> results;
    if (paths.empty()) co_return results;
    results.reserve(paths.size());
    if (in_flight == 0) in_flight = 1;
    struct Done {
        std::size_t index;
        R result;
    };
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = base::mpsc::unbounded<Done>();
    std::size_t next = 0;
    std::size_t running = 0;
    std::vector<bool> reported(paths.size(), false);
    auto start_next = [&] {
        auto body = [fetch, lost, path = paths[next], index = next,
                     tx]() mutable -> boost::asio::awaitable<void> {
            // Every fetch reports, so the driver never waits for one that threw.
            std::optional<R> result;
            try {
                result.emplace(co_await fetch(path));
            } catch (const std::exception&) {
                result.emplace(lost(path));
            }
            tx.try_send(Done{index, std::move(*result)});
        };
        (void)base::spawn_task(ex, std::move(body), "catalog fetch");
        ++next;
        ++running;
    };
    while (next < paths.size() && running < in_flight) start_next();
    while (running != 0) {
        auto got = co_await base::async_recv(rx);
        if (!got.ok()) break;
        --running;
        auto done = std::move(got).value();
        reported[done.index] = true;
        results.push_back(std::move(done.result));
        if (next < paths.size()) start_next();
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!reported[i]) results.push_back(lost(paths[i]));
    }
    co_return results;
}

}  // namespace tavo::engine::operators::edit
