#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/once_cell.hpp"
#include "base/concurrency/semaphore.hpp"

namespace tavo::base {
namespace {

namespace asio = boost::asio;

// An initialiser that waits for the test to let it finish with a value or an error.
struct Gate {
    std::optional<oneshot::Sender<Result<std::string>>> tx;
    std::optional<oneshot::Receiver<Result<std::string>>> rx;
    Gate() {
        auto [s, r] = oneshot::channel<Result<std::string>>();
        tx.emplace(std::move(s));
        rx.emplace(std::move(r));
    }
};

class OnceCellScript {
  public:
    // Starts a caller; its initialiser (if it runs) waits on gate `id`.
    void call(int id) {
        auto body = [this, id]() -> asio::awaitable<void> {
            try {
                auto init = [this, id]() -> asio::awaitable<Result<std::string>> {
                    m_inits.push_back(id);
                    auto got = co_await async_recv(*m_gates[id].rx);
                    if (!got.ok()) co_return Error("gate dropped");
                    co_return std::move(*got);
                };
                auto r = co_await m_cell.get_or_try_init(init);
                m_results[id] = r.ok() ? *r : "error: " + r.error().message();
            } catch (const boost::system::system_error&) {
                m_results[id] = "cancelled";
            }
        };
        m_gates.try_emplace(id);
        asio::co_spawn(m_io, body,
                       asio::bind_cancellation_slot(m_signals[id].slot(), asio::detached));
        run();
    }
    void finish(int id, Result<std::string> r) {
        m_gates[id].tx->send(std::move(r));
        run();
    }
    void cancel(int id) {
        m_signals[id].emit(asio::cancellation_type::terminal);
        run();
    }
    void run() {
        m_io.restart();
        m_io.poll();
    }

    std::map<int, Gate> m_gates;
    std::map<int, asio::cancellation_signal> m_signals;
    std::vector<int> m_inits;
    std::map<int, std::string> m_results;
    OnceCell<std::string> m_cell;
    asio::io_context m_io;
};

TEST(OnceCell, OneInitialiserRunsAndEveryWaiterGetsItsValue) {
    OnceCellScript s;
    s.call(1);
    s.call(2);
    s.call(3);
    EXPECT_EQ(s.m_inits, std::vector<int>{1});
    EXPECT_TRUE(s.m_results.empty());
    s.finish(1, std::string("dng"));
    EXPECT_EQ(s.m_results, (std::map<int, std::string>{{1, "dng"}, {2, "dng"}, {3, "dng"}}));
    s.call(4);  // a later caller reads the stored value without initialising
    EXPECT_EQ(s.m_inits, std::vector<int>{1});
    EXPECT_EQ(s.m_results[4], "dng");
    EXPECT_EQ(s.m_cell.get(), std::optional<std::string>("dng"));
}

TEST(OnceCell, AFailedOrCancelledInitialiserHandsTheTurnOn) {
    OnceCellScript s;
    s.call(1);
    s.call(2);
    s.call(3);
    s.finish(1, Error("converter failed"));
    EXPECT_EQ(s.m_results[1], "error: converter failed");
    EXPECT_EQ(s.m_inits, (std::vector<int>{1, 2}));  // the next waiter tries on its own
    EXPECT_FALSE(s.m_cell.initialized());

    s.cancel(2);  // dropped mid-initialisation: the turn goes to the last waiter
    EXPECT_EQ(s.m_results[2], "cancelled");
    EXPECT_EQ(s.m_inits, (std::vector<int>{1, 2, 3}));
    s.finish(3, std::string("second try"));
    EXPECT_EQ(s.m_results[3], "second try");
    EXPECT_EQ(s.m_cell.get(), std::optional<std::string>("second try"));
}

TEST(KeyedOnceCells, CellsByKeyWithStaleReplacementAndIdleRetention) {
    KeyedOnceCells<int, std::string> table;
    auto a = table.get_or_create(1);
    EXPECT_EQ(table.get_or_create(1), a);
    EXPECT_NE(table.get_or_create(2), a);
    EXPECT_EQ(table.size(), 2u);

    // Replacing a stale cell swaps it once; a caller still holding the stale one keeps it.
    auto fresh = table.reset_stale(1, a);
    EXPECT_NE(fresh, a);
    EXPECT_EQ(table.reset_stale(1, a), fresh);    // no longer registered: left alone
    EXPECT_NE(table.reset_stale(3, a), nullptr);  // an absent key gets a new cell
    EXPECT_EQ(table.size(), 3u);

    // Entries nobody holds go unless kept; a held one stays.
    table.retain_if([](int key) { return key == 3; });
    EXPECT_EQ(table.find(1), fresh);
    EXPECT_EQ(table.find(2), nullptr);
    EXPECT_NE(table.find(3), nullptr);

    // A release removes only the very cell given, and only when `keep` lets it.
    const auto busy = [](long holders) { return holders > 2; };
    EXPECT_FALSE(table.release(1, a, busy));
    auto third_holder = fresh;
    EXPECT_FALSE(table.release(1, fresh, busy));
    third_holder.reset();
    EXPECT_TRUE(table.release(1, fresh, busy));
    EXPECT_EQ(table.find(1), nullptr);
}

TEST(AsyncSemaphore, PermitsComeBackAndClosingWakesWaitersEmptyHanded) {
    asio::io_context io;
    auto sem = AsyncSemaphore::make(1);
    auto first = sem->try_acquire();
    ASSERT_TRUE(first);
    EXPECT_FALSE(sem->try_acquire());
    std::vector<std::string> seen;
    auto waiter = [&]() -> asio::awaitable<void> {
        auto p = co_await sem->acquire();
        seen.push_back(p ? "permit" : "closed");
    };
    asio::co_spawn(io, waiter, asio::detached);
    io.poll();
    EXPECT_TRUE(seen.empty());
    first->release();
    io.restart();
    io.poll();
    EXPECT_EQ(seen, std::vector<std::string>{"permit"});
    EXPECT_EQ(sem->available(), 1u);  // the waiter's permit went back when it ended

    auto held = sem->try_acquire();
    asio::co_spawn(io, waiter, asio::detached);
    io.restart();
    io.poll();
    sem->close();
    io.restart();
    io.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"permit", "closed"}));
    held.reset();
    EXPECT_FALSE(sem->try_acquire());
}

}  // namespace
}  // namespace tavo::base
