#pragma once
// The process-wide millisecond marks of the ratings: the stamp every new rating takes, and
// the time of the application's own latest cull-state save.

#include <atomic>
#include <cstdint>

namespace tavo::desktop {

// Hands out strictly increasing millisecond stamps: each take is the larger of the wall
// clock and the previous stamp plus one (saturating), so two ratings of one run never
// share a stamp and a later one is never older, even when the wall clock stands still or
// steps back.
class RatingClock {
  public:
    // The stamp for `now_ms` (milliseconds since the epoch, as read by the caller).
    std::int64_t take(std::int64_t now_ms);
    // The last stamp handed out; 0 before the first.
    [[nodiscard]] std::int64_t last() const { return m_last.load(); }

  private:
    std::atomic<std::int64_t> m_last{0};
};

// The wall clock in milliseconds since the epoch; 0 before the epoch.
std::int64_t wall_clock_ms();

// The clock of this process, and a stamp from it at the wall clock's time.
RatingClock& rating_clock();
std::int64_t next_rating_stamp();
std::int64_t last_rating_stamp_ms();

// Raised after each successful cull-state save of this process, never lowered: readers
// of stored ratings tell the application's own saves from changes made outside it.
std::int64_t last_cull_state_write_ms();
// Raises the mark to `ms` unless it is already there or later.
void raise_last_cull_state_write_ms(std::int64_t ms);

}  // namespace tavo::desktop
