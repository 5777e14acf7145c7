#include "cloud/reply_budget.hpp"

#include <algorithm>
#include <mutex>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/event_count.hpp"

namespace tavo::cloud {

struct ReplyBudget::State {
    explicit State(std::uint64_t total) : total(total) {}
    const std::uint64_t total;
    mutable std::mutex mu;
    std::uint64_t used = 0;
    std::shared_ptr<base::detail::EventCount> event = std::make_shared<base::detail::EventCount>();
};

ReplyBudget::Share& ReplyBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

void ReplyBudget::Share::release() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    {
        std::lock_guard lock(state->mu);
        state->used -= bytes_;
    }
    state->event->notify_all();
}

void ReplyBudget::Share::shrink_to(std::uint64_t bytes) {
    if (!state_ || bytes >= bytes_) return;
    {
        std::lock_guard lock(state_->mu);
        state_->used -= bytes_ - bytes;
    }
    bytes_ = bytes;
    state_->event->notify_all();
}

ReplyBudget::ReplyBudget(std::uint64_t total) : state_(std::make_shared<State>(total)) {}

ReplyBudget& ReplyBudget::shared() {
    static ReplyBudget budget(kReplyBudgetBytes);
    return budget;
}

boost::asio::awaitable<ReplyBudget::Share> ReplyBudget::take(std::uint64_t bytes) {
    bytes = std::min(bytes, state_->total);
    for (;;) {
        const auto key = state_->event->prepare();
        {
            std::lock_guard lock(state_->mu);
            if (state_->used + bytes <= state_->total) {
                state_->used += bytes;
                co_return Share(state_, bytes);
            }
        }
        co_await base::detail::wait_event(state_->event, key);
    }
}

std::uint64_t ReplyBudget::in_use() const {
    std::lock_guard lock(state_->mu);
    return state_->used;
}

std::uint64_t ReplyBudget::total() const { return state_->total; }

}  // namespace tavo::cloud
