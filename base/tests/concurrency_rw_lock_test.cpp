/*
 * Checks the order in which a coroutine read/write lock grants, refuses and hands on its holds.
 * The scripted tests send requests, releases and cancellations through LockScript, which stores
 * each granted guard in a map under the request's id, so the map's keys are the holders. A request
 * that must wait is a suspended coroutine, resumed by a later run of the context. The contention
 * test uses pool threads on one shared lock instead, with atomic counters as witnesses of any
 * overlap.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/rw_lock.hpp"
#include "base/concurrency/thread_pool.hpp"

namespace tavo::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Drives requests for one lock on a single-threaded context: every step runs the context
// until nothing is ready, so what holds the lock afterwards is fully determined.
class LockScript {
  public:
    void request(int id, RwLock::Mode mode) {
        auto& signal = m_signals[id];
        // co_spawn keeps its own copy of this lambda, so the captures outlive the local `body`
        // while the request waits.
        auto body = [this, id, mode]() -> asio::awaitable<void> {
            try {
                if (mode == RwLock::Mode::Read) {
                    auto reading = m_lock.read();
                    // The right side of the assignment is evaluated first, so the map entry
                    // appears only once the lock is granted. A request still queued or cancelled
                    // leaves no id for holders() to report.
                    m_guards[id] = co_await std::move(reading);
                } else {
                    auto writing = m_lock.write();
                    m_guards[id] = co_await std::move(writing);
                }
            } catch (const boost::system::system_error&) {
                m_cancelled.push_back(id);
            }
        };
        asio::co_spawn(m_io, body, asio::bind_cancellation_slot(signal.slot(), asio::detached));
        run();
    }
    void release(int id) {
        // Destroying the guard gives the hold back; run() then resumes whoever is granted the lock
        // next, so the new id shows before this returns.
        m_guards.erase(id);
        run();
    }
    void cancel(int id) {
        // Once the request's coroutine has ended, the slot has no handler and the emit does
        // nothing, so a holder keeps its guard.
        m_signals[id].emit(asio::cancellation_type::terminal);
        run();
    }

    // The ids holding the lock, in increasing order, e.g. "1 3".
    std::string holders() const {
        std::string out;
        for (const auto& [id, guard] : m_guards) {
            if (!out.empty()) out += ' ';
            out += std::to_string(id);
        }
        return out;
    }
    RwLock& lock() { return m_lock; }
    const std::vector<int>& cancelled() const { return m_cancelled; }

  private:
    void run() {
        // A context that has run out of work stays stopped, and poll() would then return without
        // running new handlers.
        m_io.restart();
        m_io.poll();
    }

    asio::io_context m_io;
    RwLock m_lock;
    // Map nodes stay in place, so a slot bound to a waiting coroutine remains valid while other
    // ids are added.
    std::map<int, asio::cancellation_signal> m_signals;
    // Declared after m_lock, so guards still held when a script ends are destroyed before the
    // lock.
    std::map<int, std::variant<RwLock::ReadGuard, RwLock::WriteGuard>> m_guards;
    std::vector<int> m_cancelled;
};

struct Step {
    char op;  // 'r' read request, 'w' write request, 'x' release, 'c' cancel
    int id;
    const char* holders;  // who holds the lock after the step
};

struct ScriptCase {
    const char* name;
    std::vector<Step> steps;
};

// In the third case, releasing writer 1 lets in readers 2 and 3 but not writer 4 behind them.
// Releasing 3 leaves "2", and only when 2 goes too does 4 get its turn.
TEST(RwLockTest, GrantsFollowArrivalOrder) {
    const std::vector<ScriptCase> cases = {
        {"readers share the lock", {{'r', 1, "1"}, {'r', 2, "1 2"}, {'r', 3, "1 2 3"}}},
        {"a writer waits for the readers and holds back later readers",
         {{'r', 1, "1"}, {'w', 2, "1"}, {'r', 3, "1"}, {'x', 1, "2"}, {'x', 2, "3"}, {'x', 3, ""}}},
        {"readers queued behind a writer are let in together",
         {{'w', 1, "1"},
          {'r', 2, "1"},
          {'r', 3, "1"},
          {'w', 4, "1"},
          {'x', 1, "2 3"},
          {'x', 3, "2"},
          {'x', 2, "4"}}},
        {"writers take turns in arrival order",
         {{'w', 1, "1"}, {'w', 2, "1"}, {'w', 3, "1"}, {'x', 1, "2"}, {'x', 2, "3"}}},
        {"a cancelled writer at the front lets the readers behind it in",
         {{'r', 1, "1"}, {'w', 2, "1"}, {'r', 3, "1"}, {'c', 2, "1 3"}, {'x', 1, "3"}}},
        {"a cancelled reader in the queue is skipped",
         {{'w', 1, "1"}, {'r', 2, "1"}, {'w', 3, "1"}, {'c', 2, "1"}, {'x', 1, "3"}}},
        {"cancelling a holder after its grant changes nothing",
         {{'w', 1, "1"}, {'c', 1, "1"}, {'r', 2, "1"}, {'x', 1, "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LockScript script;
        for (const auto& step : c.steps) {
            switch (step.op) {
                case 'r':
                    script.request(step.id, RwLock::Mode::Read);
                    break;
                case 'w':
                    script.request(step.id, RwLock::Mode::Write);
                    break;
                case 'x':
                    script.release(step.id);
                    break;
                case 'c':
                    script.cancel(step.id);
                    break;
            }
            // Checked after each step, so a grant that comes too early fails as well as one that
            // never comes; the message ends like "after x1".
            EXPECT_EQ(script.holders(), step.holders) << "after " << step.op << step.id;
        }
    }
}

TEST(RwLockTest, CancelledWaitsEndWithoutHoldingAndLeaveTheLockFree) {
    LockScript script;
    script.request(1, RwLock::Mode::Write);
    script.request(2, RwLock::Mode::Read);
    script.request(3, RwLock::Mode::Write);
    EXPECT_EQ(script.lock().waiting(), 2u);
    script.cancel(2);
    script.cancel(3);
    EXPECT_EQ(script.cancelled(), (std::vector<int>{2, 3}));
    EXPECT_EQ(script.lock().waiting(), 0u);
    script.release(1);
    EXPECT_FALSE(script.lock().writer());
    EXPECT_EQ(script.lock().readers(), 0u);
    // A hold or queue entry left behind by 2 or 3 would make this fail.
    EXPECT_TRUE(script.lock().try_write().has_value());
}

TEST(RwLockTest, TryHoldsNeverJumpTheQueue) {
    RwLock lock;
    {
        auto r1 = lock.try_read();
        ASSERT_TRUE(r1.has_value());
        EXPECT_TRUE(lock.try_read().has_value());
        // The second reader's guard was a temporary and is already gone, so r1 alone keeps the
        // writer out.
        EXPECT_FALSE(lock.try_write().has_value());
    }
    auto w = lock.try_write();
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(lock.try_read().has_value());
    w->release();
    EXPECT_FALSE(lock.writer());

    LockScript script;
    script.request(1, RwLock::Mode::Read);
    script.request(2, RwLock::Mode::Write);  // queued
    // The only holder is a reader, so it is the queued writer that makes this try fail.
    EXPECT_FALSE(script.lock().try_read().has_value());
}

// Many coroutines on several threads: a writer is always alone, readers overlap freely,
// and every write lands.
TEST(RwLockTest, WritersAreExclusiveUnderContention) {
    ThreadPool pool("rw-lock", 4);
    RwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> overlap{false};
    // Not atomic: the lock is its only protection, so two writers inside at once could lose an
    // increment.
    long counter = 0;
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 64; ++i) {
        auto body = [&, i]() -> asio::awaitable<void> {
            for (int round = 0; round < 50; ++round) {
                if ((i + round) % 4 == 0) {
                    auto writing = lock.write();
                    auto guard = co_await std::move(writing);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
                    ++counter;
                    // Counted out before `guard` is destroyed at the end of the block, so the next
                    // holder cannot see this writer's count.
                    writers.fetch_sub(1);
                } else {
                    auto reading = lock.read();
                    auto guard = co_await std::move(reading);
                    readers.fetch_add(1);
                    if (writers.load() != 0) overlap = true;
                    readers.fetch_sub(1);
                }
            }
        };
        tasks.push_back(spawn_task(pool.executor(), body, "rw-user"));
    }
    for (auto& t : tasks) ASSERT_TRUE(t.wait_for(60s).has_value());
    EXPECT_FALSE(overlap.load());
    // Rounds 0 to 49 give tasks 0 to 3 13, 12, 12 and 13 writes, which is 50 for every four tasks
    // and 800 for all 64.
    EXPECT_EQ(counter, 64 * 50 / 4);
    EXPECT_EQ(lock.readers(), 0u);
    EXPECT_FALSE(lock.writer());
}

}  // namespace
}  // namespace tavo::base
