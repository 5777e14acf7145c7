/*
 * Source and tokens share an atomic flag and an event. A stop sets the flag before notifying, and
 * waiters prepare a key before reading the flag, so a stop that lands between the check and the
 * sleep still wakes them.
 */
#include "base/concurrency/stop.hpp"

#include "base/concurrency/channel_status.hpp"

namespace tavo::base {

StopToken::StopToken() : state_(std::make_shared<detail::StopState>()) {}

bool StopToken::stop_requested() const { return state_->stopped.load(std::memory_order_acquire); }

void StopToken::wait() const {
    for (;;) {
        auto key = state_->event.prepare();
        if (stop_requested()) return;
        state_->event.wait(key);
    }
}

bool StopToken::wait_for(std::chrono::steady_clock::duration timeout) const {
    return wait_until(detail::deadline_after(timeout));
}

bool StopToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        auto key = state_->event.prepare();
        if (stop_requested()) return true;
        // Reads the flag once more on timeout, so a stop that coincides with the deadline is still
        // reported as true.
        if (!state_->event.wait_until(key, deadline)) return stop_requested();
    }
}

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

bool StopSource::request_stop() {
    // The exchange lets exactly one of several concurrent callers see false and go on to notify.
    if (state_->stopped.exchange(true, std::memory_order_acq_rel)) return false;
    state_->event.notify_all();
    return true;
}

bool StopSource::stop_requested() const { return state_->stopped.load(std::memory_order_acquire); }

}  // namespace tavo::base
