/*
 * Counts the bytes held by all open shares against one total and makes a share wait when its next
 * bytes do not fit. The count sits in a state that the budget and its shares own together, changed
 * under a mutex. Giving bytes back lowers the count and then wakes the waiters, which each try
 * again. Growing a share gives up after a fixed wait, while taking a new one waits without a
 * deadline.
 */
#include "cloud/reply_budget.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/event_count.hpp"

namespace tavo::cloud {

// Shares keep this alive through their own pointer, so one may outlive the budget it came from.
// The mutex guards `used`; a share's own byte count is not covered by it in every reader, so one
// share belongs to one user at a time.
struct ReplyBudget::State {
    // A total of 128 MiB gives each share at most 32 MiB; the division rounds down.
    explicit State(std::uint64_t total) : total(total), share_limit(total / 4) {}
    const std::uint64_t total;
    const std::uint64_t share_limit;
    mutable std::mutex mu;
    std::uint64_t used = 0;
    std::shared_ptr<base::detail::EventCount> event = std::make_shared<base::detail::EventCount>();
};

ReplyBudget::Share& ReplyBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // The old bytes must go back before the members are overwritten, or they would stay
        // counted for good.
        release();
        state_ = std::exchange(other.state_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

void ReplyBudget::Share::release() {
    // Clearing the pointer first makes a second release, or one on a moved-from share, do nothing.
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    {
        std::lock_guard lock(state->mu);
        state->used -= bytes_;
    }
    bytes_ = 0;
    state->event->notify_all();
}

void ReplyBudget::Share::shrink_to(std::uint64_t bytes) {
    if (!state_ || bytes >= bytes_) return;
    {
        std::lock_guard lock(state_->mu);
        // A share of 100 shrunk to 30 gives back 70.
        state_->used -= bytes_ - bytes;
    }
    bytes_ = bytes;
    state_->event->notify_all();
}

std::uint64_t ReplyBudget::Share::limit() const { return state_ ? state_->share_limit : 0; }

base::Result<void> ReplyBudget::Share::within_limit(std::uint64_t bytes) const {
    // This also keeps both grow functions from reaching try_add with a null state.
    if (!state_) return base::Error("reply too large: it has no share of the reply budget");
    if (bytes_ + bytes <= state_->share_limit) return base::ok();
    return base::Error(fmt::format(
        "reply too large: it would hold more than {} bytes of the reply budget, a quarter of it",
        state_->share_limit));
}

bool ReplyBudget::Share::try_add(std::uint64_t bytes) {
    // The test and the addition share one lock, so two shares cannot both claim the last free
    // bytes.
    std::lock_guard lock(state_->mu);
    if (state_->used + bytes > state_->total) return false;
    state_->used += bytes;
    bytes_ += bytes;
    return true;
}

namespace {
base::Error no_room() {
    return base::Error(fmt::format(
        "the reply budget had no room for {} s: the replies holding it wait on one another",
        kReplyRoomWait.count()));
}
}  // namespace

boost::asio::awaitable<base::Result<void>> ReplyBudget::Share::grow(std::uint64_t bytes) {
    using namespace boost::asio::experimental::awaitable_operators;  // NOLINT
    if (auto within = within_limit(bytes); !within.ok()) co_return std::move(within).error();
    // Set once, outside the loop, so being woken without finding room does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + kReplyRoomWait;
    for (;;) {
        // The key is taken before the try: a release that lands between a failed try and the wait
        // then ends that wait instead of being missed.
        const auto key = state_->event->prepare();
        if (try_add(bytes)) co_return base::ok();
        if (std::chrono::steady_clock::now() >= deadline) co_return no_room();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        (void)co_await (base::detail::wait_event(state_->event, key) ||
                        timer.async_wait(boost::asio::use_awaitable));
    }
}

base::Result<void> ReplyBudget::Share::grow_blocking(std::uint64_t bytes) {
    TAVO_TRY_VOID(within_limit(bytes));
    const auto deadline = std::chrono::steady_clock::now() + kReplyRoomWait;
    for (;;) {
        const auto key = state_->event->prepare();
        if (try_add(bytes)) return base::ok();
        if (!state_->event->wait_until(key, deadline)) {
            // Room may have come just as the time ran out, so there is one last try.
            if (try_add(bytes)) return base::ok();
            return no_room();
        }
    }
}

ReplyBudget::ReplyBudget(std::uint64_t total) : state_(std::make_shared<State>(total)) {}

ReplyBudget& ReplyBudget::shared() {
    static ReplyBudget budget(kReplyBudgetBytes);
    return budget;
}

ReplyBudget::Share ReplyBudget::open() { return Share(state_, 0); }

boost::asio::awaitable<ReplyBudget::Share> ReplyBudget::take(std::uint64_t bytes) {
    // Without the cap, a request above the total could never fit and would wait forever. With a
    // total of 100, asking for 60 yields a share of 25.
    bytes = std::min(bytes, state_->share_limit);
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

std::uint64_t ReplyBudget::share_limit() const { return state_->share_limit; }

}  // namespace tavo::cloud
