/*
 * Turns waiting into comparing a caller's key with an epoch that each notification raises. One
 * mutex guards both epoch and waker list, so no notification slips between comparing and sleeping
 * or registering.
 */
#include "base/concurrency/event_count.hpp"

#include <algorithm>
#include <utility>

namespace tavo::base::detail {

std::uint64_t EventCount::prepare() const {
    std::lock_guard lock(mu_);
    return epoch_;
}

void EventCount::notify_all() {
    std::vector<std::shared_ptr<Waker>> wakers;
    {
        std::lock_guard lock(mu_);
        ++epoch_;
        // Taking the whole list under the lock wakes each registration once, and lets wake()
        // enqueue again without deadlock.
        wakers.swap(wakers_);
    }
    cv_.notify_all();
    for (auto& w : wakers) w->wake();
}

void EventCount::wait(std::uint64_t key) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return epoch_ != key; });
}

bool EventCount::wait_until(std::uint64_t key, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return epoch_ != key; });
}

bool EventCount::enqueue(std::uint64_t key, std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mu_);
    // With key 4 and epoch 5, the waker would miss the notification already sent.
    if (epoch_ != key) return false;
    wakers_.push_back(std::move(waker));
    return true;
}

bool EventCount::remove(const Waker* waker) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(wakers_.begin(), wakers_.end(),
                           [&](const auto& w) { return w.get() == waker; });
    if (it == wakers_.end()) return false;
    wakers_.erase(it);
    return true;
}

}  // namespace tavo::base::detail
