#pragma once
// A read-write lock for coroutines, granted in arrival order: any number of readers share
// it, a writer holds it alone, and a waiting writer keeps back the readers that arrive after
// it (so a stream of readers never starves a writer). A waiting coroutine yields its worker.
// A wait that is cancelled (or whose coroutine is destroyed) gives up its place, and a grant
// it had already received is passed on, so cancellation never leaves the lock held.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/concurrency/oneshot.hpp"

namespace tavo::base {

class RwLock {
  public:
    enum class Mode { Read, Write };

    // Gives up its hold when destroyed or released (unless moved from).
    template <Mode M>
    class Guard {
      public:
        Guard() = default;
        explicit Guard(RwLock* lock) : m_lock(lock) {}
        Guard(Guard&& other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                m_lock = std::exchange(other.m_lock, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release() {
            if (m_lock != nullptr) std::exchange(m_lock, nullptr)->release(M);
        }
        [[nodiscard]] bool owns_lock() const { return m_lock != nullptr; }

      private:
        RwLock* m_lock = nullptr;
    };
    using ReadGuard = Guard<Mode::Read>;
    using WriteGuard = Guard<Mode::Write>;

    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // A shared hold. Cancelled, throws system_error(operation_aborted) without holding.
    boost::asio::awaitable<ReadGuard> read();
    // The exclusive hold. Cancelled, throws system_error(operation_aborted) without holding.
    boost::asio::awaitable<WriteGuard> write();
    // The hold at once when it would not wait (nothing queued, no conflicting holder).
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

    // Inspection, for tests: readers holding, whether a writer holds, waiters queued.
    [[nodiscard]] std::size_t readers() const;
    [[nodiscard]] bool writer() const;
    [[nodiscard]] std::size_t waiting() const;

  private:
    struct Waiter {
        Mode mode = Mode::Read;
        oneshot::Sender<bool> grant;
        bool granted = false;
    };
    using Grants = std::vector<std::shared_ptr<Waiter>>;

    // Takes the hold or queues a waiter; returns the waiter to wait on, if any.
    std::shared_ptr<Waiter> acquire_or_enqueue(Mode mode, oneshot::Receiver<bool>& rx);
    boost::asio::awaitable<void> acquire(Mode mode);
    // Whether `mode` could be granted now, ignoring the queue. Needs m_mu.
    [[nodiscard]] bool compatible(Mode mode) const;
    // Grants the waiters at the front of the queue that are compatible, in order. Needs m_mu.
    void grant_front(Grants& granted);
    static void deliver(Grants& granted);
    // Gives up a queued waiter; releases its hold when it had been granted already.
    void abandon(const std::shared_ptr<Waiter>& waiter);
    void release(Mode mode);

    mutable std::mutex m_mu;
    std::size_t m_readers = 0;
    bool m_writer = false;
    std::deque<std::shared_ptr<Waiter>> m_queue;
};

}  // namespace tavo::base
