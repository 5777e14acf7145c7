#pragma once
// One-shot channel: one value from one sender to one receiver. Dropping the sender
// without sending closes the channel, so a waiting receiver learns that no value will
// come. Both ends are move-only.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/concurrency/channel_status.hpp"
#include "base/concurrency/event_count.hpp"

namespace tavo::base::oneshot {

namespace detail {
template <typename T>
struct State {
    std::mutex mu;
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped without sending
    bool receiver_gone = false;
    base::detail::EventCount event;
};
}  // namespace detail

template <typename T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            finish();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~Sender() { finish(); }

    // Delivers the value; false when the receiver is gone or a value was already sent.
    bool send(T value) {
        if (!s_) return false;
        {
            std::lock_guard lock(s_->mu);
            if (s_->sender_done || s_->receiver_gone) return false;
            s_->value.emplace(std::move(value));
            s_->sender_done = true;
        }
        s_->event.notify_all();
        s_.reset();
        return true;
    }

    [[nodiscard]] bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mu);
        return s_->receiver_gone;
    }

    // For the asynchronous adapters: notified when the receiver goes away.
    [[nodiscard]] std::shared_ptr<base::detail::EventCount> event() const {
        if (!s_) return nullptr;
        return {s_, &s_->event};
    }

  private:
    void finish() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mu);
            s_->sender_done = true;
        }
        s_->event.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The value, RecvStatus::Empty while none was sent, RecvStatus::Closed when the
    // sender was dropped without sending or the value was already taken.
    Received<T> try_recv() {
        if (!s_) return RecvStatus::Closed;
        std::lock_guard lock(s_->mu);
        if (s_->value) {
            // some compilers at -O2, inlining the move of a std::variant-holding value (a Result)
            // through Received's by-value constructor, warns that the moved-from temporary
            // "may be used uninitialized"; it is initialised on the line itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
            Received<T> r(std::move(*s_->value));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
            s_->value.reset();
            return r;
        }
        return s_->sender_done ? RecvStatus::Closed : RecvStatus::Empty;
    }

    // Blocks until the value arrives or the sender is dropped.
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

    [[nodiscard]] bool valid() const { return s_ != nullptr; }
    // For the asynchronous adapters.
    [[nodiscard]] std::shared_ptr<base::detail::EventCount> event() const {
        return {s_, &s_->event};
    }

  private:
    void release() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mu);
            s_->receiver_gone = true;
            s_->value.reset();
        }
        // A sender may be waiting to learn that nobody listens any more.
        s_->event.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tavo::base::oneshot
