#pragma once
// An event count: the waiting primitive under every channel and the stop signal.
//
// A waiter first takes a key with prepare(), then checks its condition (for example
// "is the queue empty?"), and only then waits with that key. A notify() between the
// check and the wait changes the key, so the wait returns at once: no wake-up is lost.
// Blocking waiters sleep on a condition variable; asynchronous waiters register a
// Waker that notify() calls once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace tavo::base::detail {

class Waker {
  public:
    virtual ~Waker() = default;
    // Called at most once per registration, from the notifying thread, without locks held.
    virtual void wake() = 0;
};

class EventCount {
  public:
    using Clock = std::chrono::steady_clock;

    EventCount() = default;
    EventCount(const EventCount&) = delete;
    EventCount& operator=(const EventCount&) = delete;

    [[nodiscard]] std::uint64_t prepare() const;

    // Wakes every waiter, blocking and asynchronous.
    void notify_all();

    // Blocks until a notify() after prepare() returned `key`.
    void wait(std::uint64_t key);
    // Like wait(); false when the deadline passed first.
    bool wait_until(std::uint64_t key, Clock::time_point deadline);

    // What `poll` returns once `is_pending` no longer holds for it, blocking between polls
    // until a notify() after the poll before.
    template <typename Poll, typename Pending>
    std::invoke_result_t<Poll&> wait_ready(Poll poll, Pending is_pending) {
        for (;;) {
            const auto key = prepare();
            auto r = poll();
            if (!is_pending(r)) return r;
            wait(key);
        }
    }
    // Like wait_ready; `timed_out` when the deadline passes first and a last poll is still
    // pending.
    template <typename Poll, typename Pending, typename TimedOut>
    std::invoke_result_t<Poll&> wait_ready_until(Clock::time_point deadline, Poll poll,
                                                 Pending is_pending, TimedOut timed_out) {
        using R = std::invoke_result_t<Poll&>;
        for (;;) {
            const auto key = prepare();
            auto r = poll();
            if (!is_pending(r)) return r;
            if (!wait_until(key, deadline)) {
                auto last = poll();
                if (is_pending(last)) return R(timed_out);
                return last;
            }
        }
    }

    // Registers `waker` to be woken by the next notify(). Returns false (and keeps
    // nothing) when a notify() already happened since `key` was prepared.
    bool enqueue(std::uint64_t key, std::shared_ptr<Waker> waker);
    // Forgets a registered waker (a cancelled wait); false when it was not registered.
    bool remove(const Waker* waker);

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t epoch_ = 0;
    std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace tavo::base::detail
