#pragma once
// Latest-value channel: the sender replaces one shared value; each receiver reads the
// newest value and can wait until it changes. A receiver that misses several updates
// sees only the last one. When every sender is gone, waiting for a change returns
// RecvStatus::Closed. Both ends are copyable.
//
// Coroutines use async_changed from base/concurrency/awaitable.hpp.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/concurrency/channel_status.hpp"
#include "base/concurrency/counted_sender.hpp"
#include "base/concurrency/event_count.hpp"

namespace tavo::base::watch {

namespace detail {
template <typename T>
struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    mutable std::mutex mu;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    base::detail::EventCount event;
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

    // Replaces the value and wakes every receiver waiting for a change.
    void send(T value) {
        {
            std::lock_guard lock(s_->mu);
            std::swap(s_->value, value);  // the old value is destroyed outside the lock
            ++s_->version;
        }
        s_->event.notify_all();
    }

    [[nodiscard]] T borrow() const {
        std::lock_guard lock(s_->mu);
        return s_->value;
    }

    // A new receiver that has seen the current value.
    [[nodiscard]] Receiver<T> subscribe() const { return Receiver<T>(s_.shared()); }

    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(s_->mu);
        return s_->receivers;
    }

  private:
    // The last sender to go wakes the receivers.
    base::detail::CountedSender<detail::State<T>, &detail::State<T>::event> s_;
};

template <typename T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mu);
        ++s_->receivers;
        seen_ = s_->version;
    }
    Receiver(const Receiver& other) : s_(other.s_), seen_(other.seen_) {
        std::lock_guard lock(s_->mu);
        ++s_->receivers;
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(s_, other.s_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~Receiver() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        --s_->receivers;
    }

    // The newest value; does not mark it seen.
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(s_->mu);
        return s_->value;
    }
    // What `f` makes of the newest value, read in place under the channel's lock (so `f`
    // must be quick and must not touch the channel); does not mark it seen.
    template <typename F>
    auto with_value(F&& f) const {
        std::lock_guard lock(s_->mu);
        return std::forward<F>(f)(static_cast<const T&>(s_->value));
    }
    // The newest value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(s_->mu);
        seen_ = s_->version;
        return s_->value;
    }
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lock(s_->mu);
        return s_->version != seen_;
    }

    // Value (and marks the change seen) when the value changed since last seen,
    // Closed when it did not and every sender is gone, else Empty.
    RecvStatus try_changed() {
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_) {
            seen_ = s_->version;
            return RecvStatus::Value;
        }
        return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    }

    // Blocks until the value changes (Value) or every sender is gone (Closed).
    RecvStatus changed() {
        return s_->event.wait_ready([this] { return try_changed(); }, unchanged);
    }

    RecvStatus changed_for(std::chrono::steady_clock::duration timeout) {
        return s_->event.wait_ready_until(
            base::detail::deadline_after(timeout), [this] { return try_changed(); }, unchanged,
            RecvStatus::TimedOut);
    }

    // For the asynchronous adapters.
    [[nodiscard]] std::shared_ptr<base::detail::EventCount> event() const {
        return {s_, &s_->event};
    }

  private:
    static bool unchanged(RecvStatus status) { return status == RecvStatus::Empty; }
    std::shared_ptr<detail::State<T>> s_;
    std::uint64_t seen_ = 0;
};

// A channel whose receivers start out having seen `initial`.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto s = std::make_shared<detail::State<T>>(std::move(initial));
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tavo::base::watch
