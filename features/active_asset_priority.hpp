#pragma once
// Which photo the user is looking at and which photos surround it, so that scanning and
// pre-editing serve those first. One engine-wide object with three parts, each behind its
// own fair asynchronous mutex: the sequence of the last accepted report, the current
// asset (with the window it came with), and the recently viewed assets. A report takes
// them in that order (sequence, current, recent); any other holder keeps the same order.
// Readers copy a part out and release its mutex before returning.
//
// The priority permit is the sequence lock: a report holds it while it is applied, and the
// scan's priority cursor waits for it (taking it and giving it back at once) before it
// reads the active asset, so that a choice never sees a report half applied.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/uuid.hpp"
#include "features/async_mutex.hpp"

namespace tavo::features {

class ActiveAssetPriority {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Told, on an accepted report and while the sequence and recent-assets locks are held,
    // the active asset and the whole window; answers how many queued requests it changed.
    using Demote =
        std::function<std::size_t(const base::Uuid& asset, const std::vector<base::Uuid>& window)>;

    // How many ids the recent-assets set keeps.
    static constexpr std::size_t kRecentCapacity = 30;
    // How many ids from the front of a window count as recently viewed.
    static constexpr std::size_t kWindowHead = 4;
    // A report whose sequence number is not larger than the last accepted one is dropped
    // while less than this has passed since that one was accepted (a client that started
    // counting again gets through after it).
    static constexpr std::chrono::seconds kStaleWindow{5};

    ActiveAssetPriority() = default;
    // Reads the monotonic time from `clock` instead of the steady clock.
    explicit ActiveAssetPriority(Clock clock) : clock_(std::move(clock)) {}
    ActiveAssetPriority(const ActiveAssetPriority&) = delete;
    ActiveAssetPriority& operator=(const ActiveAssetPriority&) = delete;

    // The asset on screen, none until the client names one.
    boost::asio::awaitable<std::optional<base::Uuid>> active_asset();
    // A fresh copy of the window of the last accepted report, in the order the client gave.
    boost::asio::awaitable<std::vector<base::Uuid>> window();
    // The recently viewed assets, most recent first (at most kRecentCapacity).
    boost::asio::awaitable<std::vector<base::Uuid>> recent_assets();

    // Selects the second form of wait_for_priority_permit.
    struct WindowForm {};

    // Holds the priority permit until the guard is dropped; waits while an update (or
    // another holder) has it.
    boost::asio::awaitable<AsyncMutexGuard> acquire_priority_permit();
    // Waits until the permit is free (taken and given back at once), then the active
    // asset; none when the client has named none. Never fails.
    boost::asio::awaitable<std::optional<base::Uuid>> wait_for_priority_permit();
    // The same wait, then a copy of the window (empty when none).
    boost::asio::awaitable<std::vector<base::Uuid>> wait_for_priority_permit(WindowForm);

    // Records the active asset with its window and sequence number. A report is stale when
    // one was accepted before, `seq` is not larger than its number, and less than
    // kStaleWindow has passed since it (a clock reading before it counts as less); a stale
    // report is dropped ("Dropping stale active-asset update for asset {} (seq {} <= {})")
    // and changes nothing. An accepted one is logged as "Setting active asset {} (window
    // of {})" with the size of the window head, becomes the current asset, puts the head
    // into the recent assets (its first id ends most recent) and, still holding the
    // sequence and recent locks, calls `demote`. True when accepted.
    boost::asio::awaitable<bool> set_active_asset(base::Uuid asset, std::vector<base::Uuid> window,
                                                  std::uint64_t seq);
    boost::asio::awaitable<bool> set_active_asset(base::Uuid asset, std::vector<base::Uuid> window,
                                                  std::uint64_t seq, Demote demote);

  private:
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;

    Clock clock_;

    // The sequence lock: the number and time of the last accepted report.
    AsyncMutex mutex_;
    std::uint64_t last_seq_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_accepted_at_;

    // The current asset and the window it came with.
    AsyncMutex current_mutex_;
    std::optional<base::Uuid> active_;
    std::vector<base::Uuid> window_;

    // Recently viewed ids, most recent first.
    AsyncMutex recent_mutex_;
    std::vector<base::Uuid> recent_;
};

}  // namespace tavo::features
