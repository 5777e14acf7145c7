// The FIFO mutex shared by coroutines and threads: arrival order, and cancelled waits.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "rodazoz/fifo_mutex.hpp"

namespace tavo::rodazoz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls about every millisecond for at least two seconds, then tests once more after the last
// sleep. The result must be checked, as running out of time only returns false.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

TEST(FifoMutexTest, WaitersAreServedInArrivalOrder) {
    base::ThreadPool pool("fifo", 2);
    FifoMutex mutex;
    // The mutex is taken first so that everyone who follows has to queue.
    auto held = mutex.lock_blocking();
    std::mutex order_mu;
    std::vector<int> order;
    std::vector<base::TaskHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(base::spawn_task(
            pool.executor(),
            [&, i]() -> asio::awaitable<void> {
                auto lock = mutex.lock();
                auto guard = co_await std::move(lock);
                std::lock_guard g(order_mu);
                order.push_back(i);
            },
            "waiter"));
        // Each waiter must be queued before the next is spawned; with two workers, the coroutines
        // could otherwise arrive in either order.
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    // A blocked thread queues behind the coroutines.
    std::thread thread([&] {
        auto guard = mutex.lock_blocking();
        std::lock_guard g(order_mu);
        order.push_back(9);
    });
    // Four coroutines plus the thread make five waiters, and only then is the mutex let go.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 5; }));
    held.release();
    for (auto& t : tasks) ASSERT_TRUE(t.wait_for(10s).has_value());
    thread.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 9}));
    EXPECT_FALSE(mutex.locked());
}

TEST(FifoMutexTest, CancelledWaiterLeavesTheQueueAndNeverKeepsTheMutex) {
    // With one worker, the signal posted below runs on the same thread as the coroutine and so
    // cannot overlap with it.
    base::ThreadPool pool("fifo-cancel", 1);
    FifoMutex mutex;
    auto held = mutex.lock_blocking();
    asio::cancellation_signal signal;
    std::atomic<int> outcome{0};  // 1 acquired, 2 cancelled
    asio::co_spawn(
        pool.executor(),
        [&]() -> asio::awaitable<void> {
            try {
                auto lock = mutex.lock();
                auto guard = co_await std::move(lock);
                outcome = 1;
            } catch (const boost::system::system_error&) {
                outcome = 2;
            }
        },
        asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    asio::post(pool.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(eventually([&] { return outcome != 0; }));
    EXPECT_EQ(outcome, 2);
    // The place in the queue is given up while the mutex is still held, before any grant could
    // reach the waiter.
    EXPECT_EQ(mutex.waiting(), 0u);
    // Nobody is queued now, so the release has to leave the mutex free instead of handing it on.
    held.release();
    EXPECT_FALSE(mutex.locked());
    auto again = mutex.lock_blocking();  // free, not held by the cancelled waiter
    EXPECT_TRUE(mutex.locked());
}

}  // namespace
}  // namespace tavo::rodazoz
