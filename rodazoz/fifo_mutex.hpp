#pragma once
// A mutex that coroutines and plain threads share, granted in arrival order. A coroutine
// waiting for it yields its worker; a thread blocks. A wait that is cancelled (or whose
// coroutine is destroyed) gives up its place, and a grant it had already received is
// passed on, so cancellation never leaves the mutex held.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

#include "base/concurrency/oneshot.hpp"

namespace tavo::rodazoz {

class FifoMutex {
  public:
    // Releases the mutex when destroyed (unless moved from).
    class Guard {
      public:
        Guard() = default;
        explicit Guard(FifoMutex* m) : m_mutex(m) {}
        Guard(Guard&& other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                m_mutex = std::exchange(other.m_mutex, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release() {
            if (m_mutex != nullptr) std::exchange(m_mutex, nullptr)->unlock();
        }

      private:
        FifoMutex* m_mutex = nullptr;
    };

    boost::asio::awaitable<Guard> lock();
    Guard lock_blocking();
    // Inspection, for tests: waiters queued, whether held, and grants made so far.
    std::size_t waiting() const;
    bool locked() const;
    std::size_t acquisitions() const;

  private:
    struct Waiter {
        base::oneshot::Sender<bool> grant;
        bool granted = false;
    };
    // Takes the mutex or queues a waiter; returns the waiter to wait on, if any.
    std::shared_ptr<Waiter> acquire_or_enqueue(base::oneshot::Receiver<bool>& rx);
    // Gives up a queued waiter; passes the mutex on when it had been granted already.
    void abandon(const std::shared_ptr<Waiter>& waiter);
    void unlock();

    mutable std::mutex m_mu;
    bool m_locked = false;
    std::size_t m_acquisitions = 0;
    std::deque<std::shared_ptr<Waiter>> m_queue;
};

}  // namespace tavo::rodazoz
