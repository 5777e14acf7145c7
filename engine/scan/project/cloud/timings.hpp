#pragma once
// The waits of a cloud scan. The defaults are the service's pace; tests shrink them to
// run the retry and stall cases in a moment.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "cloud/errors.hpp"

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
    // The shortest first pause before a call that makes something on the service is sent
    // again (see MakingRetries).
    std::chrono::milliseconds making_retry_floor{250};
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

// The tries of a call that makes something on the service (a project, a photo's
// registration, the seal). Each try sends the request once; another try follows a failure
// that shows the service did not take it, up to kNotTakenRetries times, and a failure that
// leaves it unknown only once, since each such try may leave one more thing on the service.
inline constexpr int kNotTakenRetries = 5;
inline constexpr int kUnknownRetries = 1;
class MakingRetries {
  public:
    MakingRetries(std::chrono::milliseconds first_pause, const CloudTimings& timings)
        : next_pause_(std::max(first_pause, timings.making_retry_floor)) {}
    // Whether another try is due after a failure of this outcome; counts it.
    bool another(::tavo::cloud::CallOutcome outcome) {
        switch (outcome) {
            case ::tavo::cloud::CallOutcome::NotTaken:
                return ++not_taken_ <= kNotTakenRetries;
            case ::tavo::cloud::CallOutcome::Unknown:
                return ++unknown_ <= kUnknownRetries;
            case ::tavo::cloud::CallOutcome::Refused:
                return false;
        }
        return false;
    }
    // The pause before the try now due: doubling from the first, or the service's
    // Retry-After within its limit when that asks for longer.
    std::chrono::milliseconds pause(std::optional<std::chrono::seconds> retry_after,
                                    const CloudTimings& timings) {
        const auto growing = next_pause_;
        next_pause_ = std::min(next_pause_ * 2, std::max(growing, timings.retry_after_limit));
        if (!retry_after) return growing;
        const std::chrono::milliseconds asked = *retry_after;
        return std::clamp(asked, growing, std::max(growing, timings.retry_after_limit));
    }
    [[nodiscard]] int tries() const { return 1 + not_taken_ + unknown_; }

  private:
    std::chrono::milliseconds next_pause_;
    int not_taken_ = 0;
    int unknown_ = 0;
};

}  // namespace tavo::engine::scan::project::cloud
