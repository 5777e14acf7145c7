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
