#pragma once
// Queue channels: bounded (senders wait while it is full) and unbounded (send never
// waits). Both ends are copyable; every copy counts as one sender or receiver, and a
// value goes to exactly one receiver.
//
// Closing: when the last sender is dropped, or close() is called on either end, no
// more values are accepted; receivers still get the values already queued and then
// RecvStatus::Closed. When the last receiver is dropped, sends fail with
// SendStatus::Closed and blocked senders wake.
//
// Reserving: a sender may first reserve a place in a bounded channel (try_reserve, or
// async_reserve from base/concurrency/awaitable.hpp). The place counts as taken for every
// sender until the permit sends its one value or is dropped unused, which frees it.
//
// Coroutines use async_recv / async_send from base/concurrency/awaitable.hpp.

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "base/concurrency/channel_status.hpp"
#include "base/concurrency/counted_sender.hpp"
#include "base/concurrency/event_count.hpp"

namespace tavo::base::mpsc {

namespace detail {
template <typename T>
struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::size_t reserved = 0;  // places held by permits
    bool closed = false;
    base::detail::EventCount readable;  // a value arrived or the channel closed
    base::detail::EventCount writable;  // room appeared or every receiver left

    void close() {
        {
            std::lock_guard lock(mu);
            if (closed) return;
            closed = true;
        }
        readable.notify_all();
        writable.notify_all();
    }

    // Moves from `value` only when it was queued.
    SendStatus try_push(T& value) {
        {
            std::lock_guard lock(mu);
            if (closed || receivers == 0) return SendStatus::Closed;
            if (queue.size() + reserved >= capacity) return SendStatus::Full;
            queue.push_back(std::move(value));
        }
        readable.notify_all();
        return SendStatus::Sent;
    }

    // Holds one place for a later push_reserved: Sent, Full or Closed.
    SendStatus try_reserve() {
        std::lock_guard lock(mu);
        if (closed || receivers == 0) return SendStatus::Closed;
        if (queue.size() + reserved >= capacity) return SendStatus::Full;
        ++reserved;
        return SendStatus::Sent;
    }

    // Fills a held place; Closed (and the value dropped) when no receiver can take it.
    SendStatus push_reserved(T&& value) {
        bool pushed = false;
        {
            std::lock_guard lock(mu);
            --reserved;
            if (!closed && receivers != 0) {
                queue.push_back(std::move(value));
                pushed = true;
            }
        }
        if (!pushed) {
            writable.notify_all();
            return SendStatus::Closed;
        }
        readable.notify_all();
        return SendStatus::Sent;
    }

    // Gives a held place back unused.
    void unreserve() {
        {
            std::lock_guard lock(mu);
            --reserved;
        }
        writable.notify_all();
    }

    Received<T> try_pop() {
        Received<T> r(RecvStatus::Empty);
        {
            std::lock_guard lock(mu);
            if (!queue.empty()) {
                r = Received<T>(std::move(queue.front()));
                queue.pop_front();
            } else if (closed || senders == 0) {
                return RecvStatus::Closed;
            } else {
                return RecvStatus::Empty;
            }
        }
        if (capacity != std::numeric_limits<std::size_t>::max()) writable.notify_all();
        return r;
    }
};

// A sender's hold on the state; the last one to go wakes the receivers.
template <typename T>
using Hold = base::detail::CountedSender<State<T>, &State<T>::readable>;
}  // namespace detail

template <typename T>
class Sender;

// One place reserved in a bounded channel by Sender::try_reserve or async_reserve. It
// sends exactly one value, or, dropped (or released) unused, frees the place. While it
// holds the place it counts as a sender, so the channel does not close under it.
template <typename T>
class Permit {
  public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            release();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // True while the permit holds a place.
    [[nodiscard]] bool holds_place() const { return static_cast<bool>(s_); }

    // Queues the value in the held place: Sent, or Closed when every receiver left (the
    // value is then dropped) or the permit holds no place.
    SendStatus send(T value) {
        if (!s_) return SendStatus::Closed;
        const auto held = std::move(s_);
        return held->push_reserved(std::move(value));
    }

    // Frees the place without sending.
    void release() {
        if (!s_) return;
        const auto held = std::move(s_);
        held->unreserve();
    }

  private:
    friend class Sender<T>;
    explicit Permit(detail::Hold<T> held) : s_(std::move(held)) {}
    detail::Hold<T> s_;
};

// What a reservation gave: a permit holding a place (status Sent), or why there is none
// (Full, Closed).
template <typename T>
struct Reservation {
    SendStatus status = SendStatus::Closed;
    Permit<T> permit;
};

template <typename T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

    // Queues the value without waiting: Sent, Full (bounded only) or Closed.
    SendStatus try_send(T value) { return s_ ? s_->try_push(value) : SendStatus::Closed; }

    // Reserves one place without waiting: a permit (Sent), Full or Closed.
    Reservation<T> try_reserve() {
        if (!s_) return {SendStatus::Closed, {}};
        const auto status = s_->try_reserve();
        if (status != SendStatus::Sent) return {status, {}};
        return {SendStatus::Sent, Permit<T>(s_)};
    }

    // Queues the value, waiting for room while a bounded channel is full.
    SendStatus send(T value) {
        if (!s_) return SendStatus::Closed;
        return s_->writable.wait_ready([&] { return s_->try_push(value); }, full);
    }

    SendStatus send_for(T value, std::chrono::steady_clock::duration timeout) {
        if (!s_) return SendStatus::Closed;
        return s_->writable.wait_ready_until(
            base::detail::deadline_after(timeout), [&] { return s_->try_push(value); }, full,
            SendStatus::TimedOut);
    }

    // Stops the channel accepting values, for every sender.
    void close() {
        if (s_) s_->close();
    }
    [[nodiscard]] bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mu);
        return s_->closed || s_->receivers == 0;
    }

    // For the asynchronous adapters.
    [[nodiscard]] std::shared_ptr<base::detail::EventCount> writable_event() const {
        return {s_.shared(), &s_->writable};
    }
    SendStatus try_push(T& value) { return s_ ? s_->try_push(value) : SendStatus::Closed; }

  private:
    static bool full(SendStatus status) { return status == SendStatus::Full; }
    detail::Hold<T> s_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
    Receiver(const Receiver& other) : s_(other.s_) { attach(); }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(s_, other.s_);
        return *this;
    }
    ~Receiver() { detach(); }

    // A queued value, RecvStatus::Empty, or RecvStatus::Closed once closed and drained.
    Received<T> try_recv() { return s_ ? s_->try_pop() : Received<T>(RecvStatus::Closed); }

    // Blocks until a value arrives or the channel is closed and drained.
    Received<T> recv() {
        if (!s_) return RecvStatus::Closed;
        return s_->readable.wait_ready([this] { return s_->try_pop(); }, base::detail::is_empty<T>);
    }

    Received<T> recv_for(std::chrono::steady_clock::duration timeout) {
        if (!s_) return RecvStatus::Closed;
        return s_->readable.wait_ready_until(
            base::detail::deadline_after(timeout), [this] { return s_->try_pop(); },
            base::detail::is_empty<T>, RecvStatus::TimedOut);
    }

    // Stops the channel accepting values; queued values can still be received.
    void close() {
        if (s_) s_->close();
    }

    // True once the channel accepts no more values (every sender gone, or closed); values
    // already queued may still be waiting.
    [[nodiscard]] bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mu);
        return s_->closed || s_->senders == 0;
    }

    // True when a receive would not wait: a value is queued or the channel is closed.
    [[nodiscard]] bool ready() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mu);
        return !s_->queue.empty() || s_->closed || s_->senders == 0;
    }

    [[nodiscard]] std::size_t size() const {
        if (!s_) return 0;
        std::lock_guard lock(s_->mu);
        return s_->queue.size();
    }

    // For the asynchronous adapters.
    // A receiver with no channel reads as closed at once, so its event never needs to fire.
    [[nodiscard]] std::shared_ptr<base::detail::EventCount> readable_event() const {
        if (!s_) return std::make_shared<base::detail::EventCount>();
        return {s_, &s_->readable};
    }

  private:
    void attach() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        ++s_->receivers;
    }
    void detach() {
        if (!s_) return;
        bool last;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(s_->mu);
            last = --s_->receivers == 0;
            // Nobody can take the queued values any more.
            if (last) dropped.swap(s_->queue);
        }
        if (last) s_->writable.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::State<T>> s_;
};

// A channel holding at most `capacity` queued values (a capacity of 0 counts as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto s = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto s = std::make_shared<detail::State<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tavo::base::mpsc
