#include "features/active_asset_priority.hpp"

#include "base/log.hpp"

namespace tavo::features {
namespace {
constexpr std::string_view kTarget = "tavo_revera_engin::priority";
}

boost::asio::awaitable<std::optional<base::Uuid>> ActiveAssetPriority::active_asset() {
    auto guard = co_await mutex_.lock();
    std::optional<base::Uuid> copy = active_;
    guard.unlock();
    co_return copy;
}

boost::asio::awaitable<std::vector<base::Uuid>> ActiveAssetPriority::window() {
    auto guard = co_await mutex_.lock();
    std::vector<base::Uuid> copy = window_;
    guard.unlock();
    co_return copy;
}

boost::asio::awaitable<AsyncMutexGuard> ActiveAssetPriority::acquire_priority_permit() {
    // The permit is the lock an update holds from its staleness test to its end.
    co_return co_await mutex_.lock();
}

boost::asio::awaitable<std::optional<base::Uuid>> ActiveAssetPriority::wait_for_priority_permit() {
    { auto permit = co_await acquire_priority_permit(); }
    co_return co_await active_asset();
}

boost::asio::awaitable<std::vector<base::Uuid>> ActiveAssetPriority::wait_for_priority_permit(
    WindowForm) {
    { auto permit = co_await acquire_priority_permit(); }
    co_return co_await window();
}

boost::asio::awaitable<bool> ActiveAssetPriority::set_active_asset(base::Uuid asset,
                                                                   std::vector<base::Uuid> window,
                                                                   std::uint64_t seq) {
    auto guard = co_await mutex_.lock();
    if (last_seq_ && seq <= *last_seq_) {
        TAVO_DEBUG(kTarget, "Dropping stale active-asset update for asset {} (seq {} <= {})",
                   asset.to_hyphenated(), seq, *last_seq_);
        co_return false;
    }
    TAVO_INFO(kTarget, "Setting active asset {} (window of {})", asset.to_hyphenated(),
              window.size());
    active_ = asset;
    window_ = std::move(window);
    last_seq_ = seq;
    co_return true;
}

}  // namespace tavo::features
