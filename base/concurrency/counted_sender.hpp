#pragma once
// A sending end's hold on a channel's shared state, for the channel kinds that count their
// senders: every copy counts as one sender more, and the last one to let go wakes the
// receivers waiting on `Wakes`, so that they see every sender gone.

#include <memory>
#include <mutex>
#include <utility>

#include "base/concurrency/event_count.hpp"

namespace tavo::base::detail {

// `State` has a mutex `mu`, the count `senders` it guards and the event `Wakes` its
// receivers wait on. An empty hold (default-made or moved from) counts for nothing.
template <typename State, EventCount State::* Wakes>
class CountedSender {
  public:
    CountedSender() = default;
    explicit CountedSender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    CountedSender(const CountedSender& other) : s_(other.s_) { attach(); }
    CountedSender(CountedSender&& other) noexcept = default;
    CountedSender& operator=(CountedSender other) noexcept {
        std::swap(s_, other.s_);
        return *this;
    }
    ~CountedSender() { reset(); }

    // Lets go of the channel now.
    void reset() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lock(s_->mu);
            last = --s_->senders == 0;
        }
        if (last) ((*s_).*Wakes).notify_all();
        s_.reset();
    }

    explicit operator bool() const { return s_ != nullptr; }
    State* operator->() const { return s_.get(); }
    [[nodiscard]] const std::shared_ptr<State>& shared() const { return s_; }

  private:
    void attach() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        ++s_->senders;
    }
    std::shared_ptr<State> s_;
};

}  // namespace tavo::base::detail
