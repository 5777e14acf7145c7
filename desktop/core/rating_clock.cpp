/*
 * Keeps two process-wide millisecond marks in atomics, without a lock. Both move by
 * compare-and-exchange loops, so threads racing on a mark cannot move it backwards.
 */
#include "desktop/core/rating_clock.hpp"

#include <chrono>
#include <limits>

namespace tavo::desktop {

namespace {

std::atomic<std::int64_t> g_last_cull_state_write_ms{0};

}  // namespace

std::int64_t RatingClock::take(std::int64_t now_ms) {
    std::int64_t previous = m_last.load();
    for (;;) {
        const std::int64_t after =
            previous == std::numeric_limits<std::int64_t>::max() ? previous : previous + 1;
        // With a previous stamp of 1000, a clock at 990 gives 1001 and a clock at 1005 gives 1005.
        const std::int64_t next = now_ms > after ? now_ms : after;
        // A failed exchange loads the stored value into `previous`, so the next round works from
        // the other thread's stamp.
        if (m_last.compare_exchange_weak(previous, next)) return next;
    }
}

std::int64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

RatingClock& rating_clock() {
    static RatingClock clock;
    return clock;
}

std::int64_t next_rating_stamp() { return rating_clock().take(wall_clock_ms()); }

std::int64_t last_rating_stamp_ms() { return rating_clock().last(); }

std::int64_t last_cull_state_write_ms() { return g_last_cull_state_write_ms.load(); }

void raise_last_cull_state_write_ms(std::int64_t ms) {
    std::int64_t current = g_last_cull_state_write_ms.load();
    while (current < ms && !g_last_cull_state_write_ms.compare_exchange_weak(current, ms)) {
    }
}

}  // namespace tavo::desktop
