#pragma once
// Broadcast channel: every receiver gets every value sent after it subscribed. The
// channel keeps at most the last `capacity` values, and none that every receiver has read:
// the engine's event stream, read as it comes, holds no long scan's events. Sending never
// waits. A receiver that falls more than `capacity` values behind gets RecvStatus::Lagged
// with the number it missed (lagged_by()) and then continues from the oldest value kept.
//
// When every sender is gone (or close() was called), receivers get the values they
// have not read yet and then RecvStatus::Closed. Both ends are copyable; a copied
// receiver continues from the same position.
//
// Coroutines use async_recv from base/concurrency/awaitable.hpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/concurrency/channel_status.hpp"
#include "base/concurrency/counted_sender.hpp"
#include "base/concurrency/event_count.hpp"

namespace tavo::base::broadcast {

namespace detail {
template <typename T>
struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    // A value and how many receivers are still to read it.
    struct Item {
        T value;
        std::size_t unread;
    };
    std::mutex mu;
    std::deque<Item> ring;
    const std::size_t capacity;
    std::uint64_t head = 0;  // sequence number of ring.front()
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;
    base::detail::EventCount event;

    std::uint64_t next() const { return head + ring.size(); }

    // Counts one receiver more (`by` 1) or less (-1) for the kept values from `cursor` on.
    void count_readers_from(std::uint64_t cursor, int by) {
        for (std::uint64_t seq = std::max(cursor, head); seq < next(); ++seq) {
            auto& unread = ring[static_cast<std::size_t>(seq - head)].unread;
            unread = by > 0 ? unread + 1 : unread - 1;
        }
    }
    // Moves the values no receiver is still to read from the front into `dropped`.
    void drop_read(std::deque<Item>& dropped) {
        while (!ring.empty() && ring.front().unread == 0) {
            dropped.push_back(std::move(ring.front()));
            ring.pop_front();
            ++head;
        }
    }

    void close() {
        {
            std::lock_guard lock(mu);
            if (closed) return;
            closed = true;
        }
        event.notify_all();
    }
};
}  // namespace detail

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    // Prefer Sender::subscribe(); this joins at the newest position.
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mu);
        ++s_->receivers;
        cursor_ = s_->next();
    }
    Receiver(const Receiver& other) : s_(other.s_), cursor_(other.cursor_) {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        ++s_->receivers;
        s_->count_readers_from(cursor_, 1);
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(s_, other.s_);
        std::swap(cursor_, other.cursor_);
        return *this;
    }
    ~Receiver() {
        if (!s_) return;
        std::deque<typename detail::State<T>::Item> dropped;  // destroyed outside the lock
        std::lock_guard lock(s_->mu);
        if (--s_->receivers == 0) {
            // No one can read the kept values any more.
            s_->head = s_->next();
            dropped.swap(s_->ring);
            return;
        }
        s_->count_readers_from(cursor_, -1);
        s_->drop_read(dropped);
    }

    // The next value, Lagged, Empty, or Closed once closed and fully read.
    Received<T> try_recv() {
        if (!s_) return RecvStatus::Closed;
        std::deque<typename detail::State<T>::Item> dropped;  // destroyed outside the lock
        std::lock_guard lock(s_->mu);
        if (cursor_ < s_->head) {
            auto missed = s_->head - cursor_;
            cursor_ = s_->head;
            return Received<T>::lagged(missed);
        }
        if (cursor_ < s_->next()) {
            auto& item = s_->ring[static_cast<std::size_t>(cursor_ - s_->head)];
            ++cursor_;
            // The last reader takes the value itself; no one reads it after.
            Received<T> got = --item.unread == 0 ? Received<T>(std::move(item.value))
                                                 : Received<T>(T(item.value));
            s_->drop_read(dropped);
            return got;
        }
        return (s_->closed || s_->senders == 0) ? RecvStatus::Closed : RecvStatus::Empty;
    }

    // Blocks until a value arrives (or Lagged, or Closed).
    Received<T> recv() {
        if (!s_) return RecvStatus::Closed;
        return s_->event.wait_ready([this] { return try_recv(); }, base::detail::is_empty<T>);
    }

    Received<T> recv_for(std::chrono::steady_clock::duration timeout) {
        if (!s_) return RecvStatus::Closed;
        return s_->event.wait_ready_until(
            base::detail::deadline_after(timeout), [this] { return try_recv(); },
            base::detail::is_empty<T>, RecvStatus::TimedOut);
    }

    // For the asynchronous adapters.
    [[nodiscard]] std::shared_ptr<base::detail::EventCount> event() const {
        return {s_, &s_->event};
    }

  private:
    std::shared_ptr<detail::State<T>> s_;
    std::uint64_t cursor_ = 0;
};

template <typename T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

    // Sends to every current receiver and returns how many there are; with none, or
    // after close(), the value is dropped and 0 is returned.
    std::size_t send(T value) {
        std::size_t receivers;
        std::deque<typename detail::State<T>::Item> overflow;  // destroyed outside the lock
        {
            std::lock_guard lock(s_->mu);
            receivers = s_->receivers;
            if (receivers == 0 || s_->closed) return 0;
            s_->ring.push_back({std::move(value), receivers});
            if (s_->ring.size() > s_->capacity) {
                overflow.push_back(std::move(s_->ring.front()));
                s_->ring.pop_front();
                ++s_->head;
            }
        }
        s_->event.notify_all();
        return receivers;
    }

    // A receiver that gets the values sent from now on.
    [[nodiscard]] Receiver<T> subscribe() const { return Receiver<T>(s_.shared()); }

    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(s_->mu);
        return s_->receivers;
    }

    // Closes the channel for every sender; receivers read what is left, then Closed.
    void close() { s_->close(); }

  private:
    // The last sender to go wakes the receivers.
    base::detail::CountedSender<detail::State<T>, &detail::State<T>::event> s_;
};

// A channel keeping the last `capacity` values (a capacity of 0 counts as 1), with one
// receiver subscribed.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto s = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
    Sender<T> tx(s);
    Receiver<T> rx(s);
    return {std::move(tx), std::move(rx)};
}

}  // namespace tavo::base::broadcast
