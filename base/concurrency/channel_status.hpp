#pragma once
// Outcomes shared by every channel kind.

#include <cassert>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tavo::base {

enum class RecvStatus {
    Value,     // a value was received (for a watch: the value changed)
    Empty,     // try_recv: nothing there yet
    Closed,    // the channel is closed and drained
    TimedOut,  // a timed receive ran out of time
    Lagged,    // broadcast: the receiver fell behind and lost lagged_by() values
};

enum class SendStatus {
    Sent,
    Full,      // try_send on a full bounded channel
    Closed,    // every receiver is gone or the channel was closed
    TimedOut,  // a timed send ran out of time
};

std::string_view to_string(RecvStatus status);
std::string_view to_string(SendStatus status);

// What a receive returned: a value, or why there is none.
template <typename T>
class [[nodiscard]] Received {
  public:
    Received(T value) : status_(RecvStatus::Value), value_(std::move(value)) {}  // NOLINT
    Received(RecvStatus status) : status_(status) {                              // NOLINT
        assert(status != RecvStatus::Value);
    }
    static Received lagged(std::uint64_t count) {
        Received r(RecvStatus::Lagged);
        r.lagged_by_ = count;
        return r;
    }

    [[nodiscard]] RecvStatus status() const { return status_; }
    [[nodiscard]] bool ok() const { return status_ == RecvStatus::Value; }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] bool closed() const { return status_ == RecvStatus::Closed; }
    // For RecvStatus::Lagged: how many values this receiver missed.
    [[nodiscard]] std::uint64_t lagged_by() const { return lagged_by_; }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

  private:
    RecvStatus status_;
    std::optional<T> value_;
    std::uint64_t lagged_by_ = 0;
};

namespace detail {
// Whether a receive found nothing yet, for the waits that poll until it did.
template <typename T>
bool is_empty(const Received<T>& r) {
    return r.status() == RecvStatus::Empty;
}

using SteadyClock = std::chrono::steady_clock;
// now + timeout, saturating instead of overflowing for very long timeouts.
inline SteadyClock::time_point deadline_after(SteadyClock::duration timeout) {
    auto now = SteadyClock::now();
    if (timeout > SteadyClock::time_point::max() - now) return SteadyClock::time_point::max();
    return now + timeout;
}
}  // namespace detail

}  // namespace tavo::base
