#pragma once
// The API hit rate: hits arrive as instants over a bounded channel (recorded with
// try_send, so a request never waits), and a loop publishes the number of hits in the
// last second.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/watch.hpp"

namespace tavo::engine::util {

using Instant = std::chrono::steady_clock::time_point;

// The one-second sliding window of hits, newest first, never more than 30 entries.
// Ages count in whole milliseconds (1000.9 ms counts as 1000, which is still inside).
class HitWindow {
  public:
    static constexpr std::size_t kCapacity = 30;
    static constexpr std::chrono::milliseconds kSpan{1000};

    HitWindow();

    // Records a hit at `t` and returns the new rate.
    float on_hit(Instant t);
    // A second passed without hits: drops what is older than the window and returns the
    // new rate, or nothing when nothing was dropped.
    std::optional<float> on_quiet(Instant now);

    [[nodiscard]] std::size_t size() const { return window_.size(); }

  private:
    [[nodiscard]] bool older_than_span(Instant entry, Instant t) const;
    [[nodiscard]] float rate() const;

    std::deque<Instant> window_;  // front newest, back oldest
};

// How long the loop lets hits gather after taking some, before it looks again.
inline constexpr std::chrono::milliseconds kHitBatching{10};

// Publishes the hit rate to `rate` (when it changes) until every sender of `hits` is gone.
boost::asio::awaitable<void> run_api_rate_counter(base::mpsc::Receiver<Instant> hits,
                                                  base::watch::Sender<float> rate);

struct ApiRateCounter {
    base::mpsc::Sender<Instant> hits;  // record a hit with hits.try_send(now)
    base::watch::Receiver<float> rate;
};

// Creates the hit channel (30 slots) and the rate value, and spawns the loop on
// `executor`. The loop ends once every copy of `hits` is dropped.
ApiRateCounter spawn_api_rate_counter(const boost::asio::any_io_executor& executor);

}  // namespace tavo::engine::util
