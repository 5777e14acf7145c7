#pragma once
// A fair asynchronous mutex for Boost.Asio: waiters are served in the order they began
// waiting, a waiting coroutine is suspended rather than blocking its thread, and a wait
// that is cancelled (through the handler's cancellation slot, e.g. the loser of an
// awaitable `||`) leaves the queue without ever taking the lock.

#include <utility>  // before Asio

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <type_traits>

namespace tavo::features {

class AsyncMutex;

// Holds the lock until destroyed or `unlock` is called.
class AsyncMutexGuard {
  public:
    AsyncMutexGuard() = default;
    explicit AsyncMutexGuard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            mutex_ = std::exchange(other.mutex_, nullptr);
        }
        return *this;
    }
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { unlock(); }

    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

  private:
    AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
  public:
    AsyncMutex() : state_(std::make_shared<State>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes with success once the caller holds the lock, or with operation_aborted
    // when the wait was cancelled (the lock is then not held).
    template <typename CompletionToken>
    auto async_lock(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
            [state = state_](auto handler) { start(state, std::move(handler)); }, token);
    }

    // Waits for the lock in a coroutine; throws system_error(operation_aborted) when
    // cancelled.
    boost::asio::awaitable<AsyncMutexGuard> lock() {
        co_await async_lock(boost::asio::use_awaitable);
        co_return AsyncMutexGuard(this);
    }

    // Takes the lock only when it is free and no one is waiting.
    bool try_lock();
    // Hands the lock to the first waiter, or frees it.
    void unlock();

  private:
    // A waiting handler with its executor, kept busy (work tracked) while it waits.
    class Completion {
      public:
        virtual ~Completion() = default;
        // Posts the handler to its own executor, never running it inside the caller.
        virtual void complete(boost::system::error_code ec) = 0;
    };
    template <typename H>
    class CompletionFor final : public Completion {
      public:
        explicit CompletionFor(H handler)
            : handler_(std::move(handler)),
              work_(boost::asio::prefer(
                  boost::asio::get_associated_executor(handler_, boost::asio::system_executor()),
                  boost::asio::execution::outstanding_work.tracked)) {}
        void complete(boost::system::error_code ec) override {
            auto work = std::move(work_);
            boost::asio::post(
                work, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
        }

      private:
        H handler_;
        std::decay_t<decltype(boost::asio::prefer(
            boost::asio::get_associated_executor(std::declval<H&>(),
                                                 boost::asio::system_executor()),
            boost::asio::execution::outstanding_work.tracked))>
            work_;
    };
    using Handler = std::unique_ptr<Completion>;
    struct Waiter {
        Handler handler;
    };
    struct State {
        std::mutex mu;
        bool locked = false;
        std::list<std::shared_ptr<Waiter>> queue;
    };

    static void complete(Handler handler, boost::system::error_code ec) { handler->complete(ec); }
    template <typename H>
    static Handler erase(H handler) {
        return std::make_unique<CompletionFor<H>>(std::move(handler));
    }

    template <typename H>
    static void start(const std::shared_ptr<State>& state, H handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state->mu);
        if (!state->locked && state->queue.empty()) {
            state->locked = true;
            lock.unlock();
            complete(erase(std::move(handler)), {});
            return;
        }
        auto waiter = std::make_shared<Waiter>(Waiter{erase(std::move(handler))});
        state->queue.push_back(waiter);
        lock.unlock();
        if (slot.is_connected()) {
            // The slot may outlive both the wait and this mutex: it keeps only shared and
            // weak pointers, and a cancellation after the lock was granted does nothing.
            slot.assign(
                [weak_state = std::weak_ptr<State>(state),
                 weak_waiter = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type) {
                    auto s = weak_state.lock();
                    auto w = weak_waiter.lock();
                    if (!s || !w) return;
                    Handler aborted;
                    {
                        std::lock_guard guard(s->mu);
                        for (auto it = s->queue.begin(); it != s->queue.end(); ++it) {
                            if (*it != w) continue;
                            aborted = std::move(w->handler);
                            s->queue.erase(it);
                            break;
                        }
                    }
                    if (aborted)
                        complete(std::move(aborted), boost::asio::error::operation_aborted);
                });
        }
    }

    std::shared_ptr<State> state_;
};

inline void AsyncMutexGuard::unlock() {
    if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

}  // namespace tavo::features
