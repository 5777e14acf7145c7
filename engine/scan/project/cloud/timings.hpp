#pragma once
// The waits of a cloud scan. The defaults are the service's pace; tests shrink them to
// run the retry and stall cases in a moment.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tavo::engine::scan::project::cloud {

struct CloudTimings {
    // The pause after a failed registration, upload or confirmation that will be tried again.
    std::chrono::milliseconds retry_delay{500};
    // An upload of one preview that has not completed in the time its size takes at the
    // slowest rate worth waiting for (but never less than the floor, nor more than the
    // limit) counts as a dropped connection: a store that answers a trickle under the idle
    // timeout does not hold the scan for the whole limit.
    std::chrono::milliseconds put_limit{std::chrono::seconds(600)};
    std::chrono::milliseconds put_floor{std::chrono::seconds(30)};
    std::uint64_t put_bytes_per_second = 16 * 1024;
    // The pause after a failed seal that will be tried again.
    std::chrono::milliseconds seal_pause{std::chrono::seconds(2)};
    // The longest pause a busy service's Retry-After buys before a registration or seal is
    // tried again; the number of tries stays the same.
    std::chrono::milliseconds retry_after_limit{std::chrono::seconds(60)};
    // How often the results are asked for.
    std::chrono::milliseconds poll_tick{std::chrono::seconds(1)};
    // How long the results may stand still before the scan gives up.
    std::chrono::milliseconds no_progress_limit{std::chrono::seconds(1800)};
    // The pause between two asks of the final results drain.
    std::chrono::milliseconds drain_pause{std::chrono::seconds(1)};
};

// How long the PUT of `bytes` may take.
inline std::chrono::milliseconds put_deadline(std::uint64_t bytes, const CloudTimings& timings) {
    const std::uint64_t rate = std::max<std::uint64_t>(timings.put_bytes_per_second, 1);
    const auto by_size = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(bytes / rate, 1u << 30) * 1000));
    return std::min(timings.put_limit, std::max(timings.put_floor, by_size));
}

// The pause before the next try: the service's Retry-After when it gave one, within the
// usual pause and the limit, else the usual pause.
inline std::chrono::milliseconds retry_pause(std::optional<std::chrono::seconds> retry_after,
                                             std::chrono::milliseconds usual,
                                             const CloudTimings& timings) {
    if (!retry_after) return usual;
    const std::chrono::milliseconds asked = *retry_after;
    return std::clamp(asked, usual, std::max(usual, timings.retry_after_limit));
}

}  // namespace tavo::engine::scan::project::cloud
