#pragma once
// Which photo the user is looking at and which photos surround it, so that scanning and
// pre-editing serve those first. One engine-wide value behind a fair asynchronous
// mutex: readers copy it out and release the mutex before returning; the writer
// changes asset, window and sequence number together.
//
// The priority permit: an update holds it while it is applied, and the scan's priority
// cursor waits for it (taking it and giving it back at once) before it reads the active
// asset, so that a choice never sees a report half applied.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/uuid.hpp"
#include "features/async_mutex.hpp"

namespace tavo::features {

class ActiveAssetPriority {
  public:
    ActiveAssetPriority() = default;
    ActiveAssetPriority(const ActiveAssetPriority&) = delete;
    ActiveAssetPriority& operator=(const ActiveAssetPriority&) = delete;

    // The asset on screen, none until the client names one.
    boost::asio::awaitable<std::optional<base::Uuid>> active_asset();
    // A fresh copy of the window, in the order the client gave it.
    boost::asio::awaitable<std::vector<base::Uuid>> window();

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

    // Records the active asset with its window and sequence number. An update whose
    // sequence number is not greater than the last accepted one is dropped ("Dropping
    // stale active-asset update for asset {} (seq {} <= {})"); an accepted one is logged
    // as "Setting active asset {} (window of {})". True when accepted.
    boost::asio::awaitable<bool> set_active_asset(base::Uuid asset, std::vector<base::Uuid> window,
                                                  std::uint64_t seq);

  private:
    AsyncMutex mutex_;
    std::optional<base::Uuid> active_;
    std::vector<base::Uuid> window_;
    std::optional<std::uint64_t> last_seq_;  // none before the first accepted update
};

}  // namespace tavo::features
