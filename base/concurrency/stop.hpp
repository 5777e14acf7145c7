#pragma once
// The stop signal that long-running loops wait on. A StopSource fires once; every
// StopToken made from it sees the stop and every waiter wakes. Both are cheap to copy
// and share one state.
//
//     while (!token.stop_requested()) {
//         do_one_round();
//         if (token.wait_for(std::chrono::seconds(5))) break;  // woken early by a stop
//     }
//
// Coroutines wait with `co_await async_wait(token)` from base/concurrency/awaitable.hpp.

#include <atomic>
#include <chrono>
#include <memory>

#include "base/concurrency/event_count.hpp"

namespace tavo::base {

namespace detail {
struct StopState {
    std::atomic<bool> stopped{false};
    EventCount event;
};
}  // namespace detail

class StopToken {
  public:
    // A token that never fires (no source holds its state): its waits last until their
    // deadline, or for ever, and an asynchronous wait only ends when it is cancelled.
    StopToken();
    // Moving copies: a moved-from token still holds its state, so it reports and waits as
    // before instead of reaching through a null state.
    StopToken(const StopToken&) = default;
    StopToken(StopToken&& other) noexcept : state_(other.state_) {}
    StopToken& operator=(const StopToken&) = default;
    StopToken& operator=(StopToken&& other) noexcept {
        state_ = other.state_;
        return *this;
    }
    ~StopToken() = default;

    [[nodiscard]] bool stop_requested() const;
    // Blocks until the stop fires.
    void wait() const;
    // Blocks until the stop fires or the timeout passes; true when stopped.
    bool wait_for(std::chrono::steady_clock::duration timeout) const;
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

    // For the asynchronous adapters.
    [[nodiscard]] std::shared_ptr<detail::EventCount> event() const {
        return {state_, &state_->event};
    }

  private:
    friend class StopSource;
    explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StopState> state_;
};

class StopSource {
  public:
    StopSource();

    // Fires the signal; true for the call that fired it, false when already fired.
    bool request_stop();
    [[nodiscard]] bool stop_requested() const;
    [[nodiscard]] StopToken token() const { return StopToken(state_); }

  private:
    std::shared_ptr<detail::StopState> state_;
};

}  // namespace tavo::base
