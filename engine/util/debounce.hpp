#pragma once
// Delays the automatic pre-edit sweep until a quiet period has passed without a newer
// request. One generation counter serves every project: each request supersedes every
// request still waiting, whichever project it named, so after a burst only the last
// request's sweep runs, one delay after it. A superseded sweep is not queued again, and a
// sweep still waiting when the program stops is dropped (the next start sweeps anyway).

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/concurrency/stop.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::util {

// Runs the sweep, leaving the given project untouched. It carries the sweep's own
// context (database pool, edit environment, styled-render service).
using SweepFn = std::function<boost::asio::awaitable<void>(base::Uuid excluded_project)>;

class Debouncer {
  public:
    // `executor` runs the delayed tasks, which end at once when `stop` fires.
    Debouncer(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration delay,
              SweepFn sweep, base::StopToken stop = {});

    // Requests a sweep that leaves `project` untouched, once `delay` has passed without
    // another request.
    void trigger(const base::Uuid& project) const;

    // The request count so far (the generation of the newest request).
    [[nodiscard]] std::uint64_t generation() const;

  private:
    boost::asio::any_io_executor executor_;
    std::chrono::steady_clock::duration delay_;
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
    std::shared_ptr<const SweepFn> sweep_;
    base::StopToken stop_;
};

// The delayed task of one request: sleeps for `delay`, then runs the sweep only if
// `generation` is still the newest; ends without sweeping when `stop` fires first.
boost::asio::awaitable<void> debounced_sweep_task(
    std::chrono::steady_clock::duration delay, std::shared_ptr<std::atomic<std::uint64_t>> counter,
    std::shared_ptr<const SweepFn> sweep, std::uint64_t generation, base::Uuid project,
    base::StopToken stop);

}  // namespace tavo::engine::util
