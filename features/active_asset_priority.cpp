/*
 * Keeps the asset on screen, its window and the recently viewed ids, and applies reports to them
 * one at a time. A report holds mutex_ from its staleness test to its end, takes current_mutex_
 * just long enough to replace asset and window together, then recent_mutex_ until the demotion
 * hook has returned. Plain reads take only the mutex of the part they copy, while the permit waits
 * pass through mutex_ first.
 */
#include "features/active_asset_priority.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace tavo::features {
namespace {
constexpr std::string_view kTarget = "tavo_revera_engin::priority";
}

std::chrono::steady_clock::time_point ActiveAssetPriority::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

boost::asio::awaitable<std::optional<base::Uuid>> ActiveAssetPriority::active_asset() {
    auto guard = co_await current_mutex_.lock();
    std::optional<base::Uuid> copy = active_;
    guard.unlock();
    co_return copy;
}

boost::asio::awaitable<std::vector<base::Uuid>> ActiveAssetPriority::window() {
    auto guard = co_await current_mutex_.lock();
    std::vector<base::Uuid> copy = window_;
    guard.unlock();
    co_return copy;
}

boost::asio::awaitable<AsyncMutexGuard> ActiveAssetPriority::acquire_priority_permit() {
    // The permit is the lock an update holds from its staleness test to its end.
    co_return co_await mutex_.lock();
}

boost::asio::awaitable<std::optional<base::Uuid>> ActiveAssetPriority::wait_for_priority_permit() {
    {
        // The permit goes back at the closing brace, before the read, so a report queued behind it
        // may already have replaced the asset by then.
        auto permit = co_await acquire_priority_permit();
    }
    co_return co_await active_asset();
}

boost::asio::awaitable<std::vector<base::Uuid>> ActiveAssetPriority::wait_for_priority_permit(
    WindowForm) {
    {
        auto permit = co_await acquire_priority_permit();
    }
    co_return co_await window();
}

boost::asio::awaitable<std::vector<base::Uuid>> ActiveAssetPriority::recent_assets() {
    auto guard = co_await recent_mutex_.lock();
    std::vector<base::Uuid> copy = recent_;
    guard.unlock();
    co_return copy;
}

boost::asio::awaitable<bool> ActiveAssetPriority::set_active_asset(base::Uuid asset,
                                                                   std::vector<base::Uuid> window,
                                                                   std::uint64_t seq) {
    co_return co_await set_active_asset(asset, std::move(window), seq, Demote{});
}

boost::asio::awaitable<bool> ActiveAssetPriority::set_active_asset(base::Uuid asset,
                                                                   std::vector<base::Uuid> window,
                                                                   std::uint64_t seq,
                                                                   Demote demote) {
    const std::size_t head = std::min(window.size(), kWindowHead);

    auto sequence = co_await mutex_.lock();
    // Read only once the lock is held, so that time spent queueing counts and the reading is
    // compared with the latest accepted report.
    const auto at = now();
    // The optional is tested first, so a first report numbered 0 passes although last_seq_ also
    // starts at 0. With 7 accepted at 0 s, another 7 is dropped at 4.9 s and accepted at exactly 5
    // s.
    if (last_accepted_at_ && seq <= last_seq_ && at < *last_accepted_at_ + kStaleWindow) {
        TAVO_DEBUG(kTarget, "Dropping stale active-asset update for asset {} (seq {} <= {})",
                   asset.to_hyphenated(), seq, last_seq_);
        co_return false;
    }
    // Dropped reports never get here, so repeating a stale number does not prolong the stale
    // period.
    last_seq_ = seq;
    last_accepted_at_ = at;
    TAVO_INFO(kTarget, "Setting active asset {} (window of {})", asset.to_hyphenated(), head);

    {
        auto current = co_await current_mutex_.lock();
        active_ = asset;
        // Copied rather than moved, because the loop and the hook below still read the parameter.
        window_ = window;
    }

    auto recent = co_await recent_mutex_.lock();
    // From the last id of the head to the first, so that the first ends most recent.
    for (std::size_t i = head; i-- > 0;) {
        const base::Uuid& id = window[i];
        // Removing a known id first keeps ids unique, and only a new id can push out the oldest.
        // With 1, 2, 3, 4 stored, a head of 3, 20 gives 20, 1, 2, 3, 4 and then 3, 20, 1, 2, 4.
        auto found = std::find(recent_.begin(), recent_.end(), id);
        if (found != recent_.end()) {
            recent_.erase(found);
        } else if (recent_.size() >= kRecentCapacity) {
            recent_.pop_back();
        }
        recent_.insert(recent_.begin(), id);
    }
    // The three-argument overload passes an empty function, which is skipped here. Later reports
    // wait until the hook returns, and its count is not used.
    if (demote) demote(asset, window);
    recent.unlock();
    sequence.unlock();
    co_return true;
}

}  // namespace tavo::features
