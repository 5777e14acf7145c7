#pragma once
// An instant shared between tasks: the last time something happened (for instance the
// last asset an upload loaded), read by whoever watches for inactivity.

#include <chrono>
#include <mutex>
#include <optional>

namespace tavo::engine::util {

class SharedTimer {
  public:
    using Clock = std::chrono::steady_clock;

    // Stores the current instant.
    void reset() {
        std::lock_guard lock(m_mu);
        m_last = Clock::now();
    }
    // The last stored instant; none before the first reset.
    [[nodiscard]] std::optional<Clock::time_point> last() const {
        std::lock_guard lock(m_mu);
        return m_last;
    }

  private:
    mutable std::mutex m_mu;
    std::optional<Clock::time_point> m_last;
};

}  // namespace tavo::engine::util
