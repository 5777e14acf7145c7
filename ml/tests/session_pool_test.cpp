// The pool of session sets: its settings from the environment, growth up to the
// capacity, the reaper, the upgrade of a provisional set, and failures of the factory
// and of thread starts. Sets here are plain tokens; building one can be held up by a
// gate, so every interleaving below is forced, not hoped for.

#include "ml/edit/session_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace tavo::ml {
namespace {

using namespace std::chrono_literals;

struct Token {
    int id = 0;
    bool provisional = false;
    std::shared_ptr<int> alive = std::make_shared<int>(0);  // expires when the set is dropped
};

using Pool = SessionPool<Token>;

class Gate {
  public:
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Waits for a state that background threads reach; false when it never comes.
bool pool_eventually(const std::function<bool()>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!reached()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A factory that counts its calls, the most it ran at once, and waits for its gate.
struct Factory {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> most = std::make_shared<std::atomic<int>>(0);
    bool fail = false;
    int first_id = 100;

    Pool::Factory make() const {
        return [*this]() -> base::Result<Token> {
            const int n = ++*calls;
            const int now = ++*running;
            int seen = most->load();
            while (now > seen && !most->compare_exchange_weak(seen, now)) {
            }
            gate->wait();
            --*running;
            if (fail) return base::Error("the model file is gone");
            return Token{first_id + n - 1, false};
        };
    }
};

Pool::Options options(std::uint64_t capacity, std::chrono::seconds idle,
                      Pool::Factory factory = nullptr) {
    Pool::Options o;
    o.capacity = capacity;
    o.idle_timeout = idle;
    o.factory = std::move(factory);
    o.is_provisional = [](const Token& t) { return t.provisional; };
    return o;
}

// A set taken on the calling thread; reset() gives it back.
std::optional<Pool::Guard> take(Pool& pool) {
    auto g = pool.acquire();
    if (!g.ok()) return std::nullopt;
    return std::optional<Pool::Guard>(std::move(*g));
}

// Acquires on a thread of its own and keeps the set until told to give it back.
class Holder {
  public:
    explicit Holder(std::shared_ptr<Pool> pool)
        : thread_([this, pool = std::move(pool)] {
              auto guard = pool->acquire();
              if (!guard.ok()) {
                  error_ = guard.error().message();
                  got_ = true;
                  return;
              }
              id_ = guard->set().id;
              got_ = true;
              give_back_.wait();
          }) {}
    ~Holder() {
        give_back_.open();
        thread_.join();
    }
    [[nodiscard]] bool got() const { return got_.load(); }
    [[nodiscard]] int id() const { return id_.load(); }
    void give_back() { give_back_.open(); }

  private:
    std::atomic<bool> got_{false};
    std::atomic<int> id_{-1};
    std::string error_;
    Gate give_back_;
    std::thread thread_;
};

TEST(SessionPoolSettingsTest, EnvironmentValues) {
    struct Case {
        std::optional<std::string_view> value;
        std::uint64_t capacity;
    } capacity_cases[] = {
        {std::nullopt, 2},
        {"+3", 3},
        {"1", 1},
        {"16", 16},
        {"17", 16},
        {"1000", 16},
        {"0", 2},
        {"", 2},
        {" 3", 2},
        {"3 ", 2},
        {"-1", 2},
        {"abc", 2},
        {"+", 2},
        {"++3", 2},
        {"18446744073709551615", 16},
        {"18446744073709551616", 2},
    };
    for (const auto& c : capacity_cases) {
        EXPECT_EQ(pool_capacity_from(c.value), c.capacity) << c.value.value_or("(unset)");
    }
    struct IdleCase {
        std::optional<std::string_view> value;
        std::chrono::seconds idle;
        std::chrono::milliseconds tick;
    } idle_cases[] = {
        {std::nullopt, 120s, 30s},
        {"0", 0s, 10ms},
        {"abc", 120s, 30s},
        {"600", 600s, 30s},
        {"+1", 1s, 250ms},
        {"20", 20s, 5s},
        {" 1", 120s, 30s},
        {"-5", 120s, 30s},
        {"18446744073709551615", std::chrono::seconds::max(), 30s},
    };
    for (const auto& c : idle_cases) {
        EXPECT_EQ(pool_idle_timeout_from(c.value), c.idle) << c.value.value_or("(unset)");
        EXPECT_EQ(reaper_tick(c.idle), c.tick) << c.value.value_or("(unset)");
    }

    ::setenv(kPoolCapacityVariable, "+4", 1);
    ::setenv(kPoolIdleSecsVariable, "7", 1);
    EXPECT_EQ(pool_capacity_from_env(), 4u);
    EXPECT_EQ(pool_idle_timeout_from_env(), 7s);
    ::unsetenv(kPoolCapacityVariable);
    ::unsetenv(kPoolIdleSecsVariable);
    EXPECT_EQ(pool_capacity_from_env(), 2u);
    EXPECT_EQ(pool_idle_timeout_from_env(), 120s);
}

TEST(SessionPoolTest, CapacityOneNeverGrowsAndServesInTurn) {
    Factory factory;
    factory.gate->open();
    auto pool = Pool::create(Token{0}, options(1, 120s, factory.make()));
    std::optional<Pool::Guard> first;
    {
        auto g = pool->acquire();
        ASSERT_TRUE(g.ok());
        first.emplace(std::move(*g));
    }
    Holder second(pool);
    ASSERT_TRUE(pool_eventually([&] { return pool->state().waiters == 1; }));
    EXPECT_EQ(pool->state().live_sets, 1u);
    EXPECT_FALSE(second.got());
    first.reset();  // gives the set back: the waiter takes it
    ASSERT_TRUE(pool_eventually([&] { return second.got(); }));
    EXPECT_EQ(second.id(), 0);
    EXPECT_EQ(*factory.calls, 0);
    EXPECT_FALSE(pool->state().reaper_running);
}

TEST(SessionPoolTest, OneGrowthAtATimeUpToTheCapacity) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    Factory factory;
    auto pool = Pool::create(Token{0}, options(3, 120s, factory.make()));
    auto first = take(*pool);
    ASSERT_TRUE(first);

    // The second caller starts a growth and waits; the third finds a growth running.
    Holder second(pool);
    ASSERT_TRUE(pool_eventually([&] { return *factory.calls == 1; }));
    Holder third(pool);
    ASSERT_TRUE(pool_eventually([&] { return pool->state().waiters == 2; }));
    auto s = pool->state();
    EXPECT_TRUE(s.growing);
    EXPECT_EQ(s.live_sets, 2u);
    EXPECT_EQ(*factory.calls, 1);

    // The grown set serves one waiter; the other keeps waiting for a set to come back.
    factory.gate->open();
    ASSERT_TRUE(pool_eventually([&] { return second.got() || third.got(); }));
    ASSERT_TRUE(pool_eventually([&] { return !pool->state().growing; }));
    EXPECT_EQ(pool->state().waiters, 1u);

    // A fourth caller may grow once more (to 3); nothing grows beyond the capacity.
    Holder fourth(pool);
    ASSERT_TRUE(pool_eventually([&] { return *factory.calls == 2 && !pool->state().growing; }));
    ASSERT_TRUE(pool_eventually([&] { return pool->state().waiters == 1; }));
    EXPECT_EQ(pool->state().live_sets, 3u);
    Holder fifth(pool);
    ASSERT_TRUE(pool_eventually([&] { return pool->state().waiters == 2; }));
    EXPECT_EQ(*factory.calls, 2);
    EXPECT_EQ(*factory.most, 1);

    // Sets given back serve the waiters.
    first.reset();
    second.give_back();
    third.give_back();
    ASSERT_TRUE(pool_eventually([&] { return fourth.got() && fifth.got(); }));
    EXPECT_EQ(pool->state().live_sets, 3u);
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "edit session pool grew in "));
    EXPECT_TRUE(pool_eventually([&] { return pool->state().reaper_running; }));
}

TEST(SessionPoolTest, FailedGrowthRestoresTheCountAndWaitersAreServedLater) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    Factory factory;
    factory.fail = true;
    factory.gate->open();
    auto pool = Pool::create(Token{0}, options(2, 120s, factory.make()));
    auto first = take(*pool);
    ASSERT_TRUE(first);

    Holder waiter(pool);
    // The growth thread logs its failure last.
    ASSERT_TRUE(pool_eventually([&] {
        return capture->contains(base::log::Level::Warn,
                                 "edit session pool failed to grow: the model file is gone");
    }));
    EXPECT_EQ(*factory.calls, 1);
    EXPECT_FALSE(pool->state().growing);
    EXPECT_EQ(pool->state().live_sets, 1u);
    EXPECT_FALSE(waiter.got());

    first.reset();
    ASSERT_TRUE(pool_eventually([&] { return waiter.got(); }));
    EXPECT_EQ(waiter.id(), 0);
    EXPECT_FALSE(pool->state().reaper_running);
}

TEST(SessionPoolTest, ThreadsThatCannotStartAreLoggedAndUndone) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    Factory factory;
    factory.gate->open();
    auto o = options(2, 120s, factory.make());
    o.start_thread = [](const std::string&, std::function<void()>) -> base::Result<void> {
        return base::Error("Resource temporarily unavailable");
    };
    auto pool = Pool::create(Token{0, true}, o);

    // The upgrade's end runs at once: nothing is pending, and nobody waits for it.
    pool->start_upgrade([] { return base::Result<Token>(Token{50}); });
    EXPECT_FALSE(pool->state().upgrade_pending);
    pool->wait_for_upgrade();
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "could not spawn edit session pool upgrade: Resource temporarily unavailable"));

    auto first = take(*pool);
    ASSERT_TRUE(first);
    Holder waiter(pool);
    ASSERT_TRUE(pool_eventually([&] { return pool->state().waiters == 1; }));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "could not spawn edit session pool growth: Resource temporarily unavailable"));
    auto s = pool->state();
    EXPECT_EQ(s.live_sets, 1u);
    EXPECT_FALSE(s.growing);
    first.reset();
    ASSERT_TRUE(pool_eventually([&] { return waiter.got(); }));
    // The provisional set keeps serving: it is never retired without an upgrade.
    EXPECT_EQ(waiter.id(), 0);
}

TEST(SessionPoolTest, UpgradeReplacesTheProvisionalSet) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    Factory growth;
    growth.gate->open();
    auto pool = Pool::create(Token{0, true}, options(2, 120s, growth.make()));
    Factory upgrade;
    upgrade.first_id = 500;
    pool->start_upgrade(upgrade.make());
    EXPECT_TRUE(pool->state().upgrade_pending);

    std::atomic<bool> upgraded{false};
    std::thread full([&] {
        pool->wait_for_upgrade();
        upgraded = true;
    });

    // The provisional set serves while the upgrade runs, and nothing grows meanwhile.
    auto provisional = take(*pool);
    ASSERT_TRUE(provisional);
    EXPECT_EQ(provisional->set().id, 0);
    std::weak_ptr<int> provisional_alive = provisional->set().alive;
    Holder waiter(pool);
    ASSERT_TRUE(pool_eventually([&] { return pool->state().waiters == 1; }));
    EXPECT_EQ(*growth.calls, 0);
    EXPECT_FALSE(upgraded);

    upgrade.gate->open();
    ASSERT_TRUE(pool_eventually([&] { return waiter.got(); }));
    EXPECT_EQ(waiter.id(), 500);
    full.join();
    EXPECT_TRUE(upgraded);
    EXPECT_TRUE(pool->state().retire_provisional);
    EXPECT_EQ(pool->state().live_sets, 2u);

    // The provisional set in use is retired when given back, not put back.
    provisional.reset();
    EXPECT_TRUE(provisional_alive.expired());
    auto s = pool->state();
    EXPECT_EQ(s.live_sets, 1u);
    EXPECT_EQ(s.idle, 0u);
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "edit session pool retired its provisional session set"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "edit session pool upgraded in "));
}

TEST(SessionPoolTest, IdleProvisionalSetIsRetiredAtOnceAfterTheUpgrade) {
    auto pool = Pool::create(Token{0, true}, options(2, 120s, nullptr));
    pool->start_upgrade([] { return base::Result<Token>(Token{7}); });
    pool->wait_for_upgrade();
    auto s = pool->state();
    EXPECT_EQ(s.live_sets, 1u);
    EXPECT_EQ(s.idle, 1u);
    auto g = take(*pool);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->set().id, 7);
}

TEST(SessionPoolTest, FailedUpgradeKeepsTheProvisionalSetAndGrowthResumes) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    Factory growth;
    growth.gate->open();
    auto pool = Pool::create(Token{0, true}, options(2, 120s, growth.make()));
    pool->start_upgrade([] { return base::Result<Token>(base::Error("no Core ML here")); });
    pool->wait_for_upgrade();
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "edit session pool failed to upgrade: no Core ML here"));
    EXPECT_FALSE(pool->state().retire_provisional);

    auto first = take(*pool);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->set().id, 0);
    auto second = take(*pool);  // grows with the factory
    ASSERT_TRUE(second);
    EXPECT_EQ(second->set().id, 100);
    first.reset();
    second.reset();
    EXPECT_EQ(pool->state().live_sets, 2u);
    EXPECT_EQ(pool->state().idle, 2u);
}

TEST(SessionPoolTest, ReaperReleasesIdleSetsButKeepsOne) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    Factory factory;
    factory.gate->open();
    // One second idle, a tick of 250 ms.
    auto pool = Pool::create(Token{0}, options(2, 1s, factory.make()));
    auto first = take(*pool);
    ASSERT_TRUE(first);
    auto second = take(*pool);
    ASSERT_TRUE(second);
    EXPECT_EQ(pool->state().live_sets, 2u);
    std::weak_ptr<int> first_alive = first->set().alive;
    std::weak_ptr<int> second_alive = second->set().alive;
    first.reset();
    second.reset();

    ASSERT_TRUE(pool_eventually([&] { return pool->state().live_sets == 1; }));
    ASSERT_TRUE(pool_eventually([&] { return !pool->state().reaper_running; }));
    auto s = pool->state();
    EXPECT_EQ(s.live_sets, 1u);
    EXPECT_EQ(s.idle, 1u);
    // The set idle longest goes first.
    EXPECT_TRUE(first_alive.expired());
    EXPECT_FALSE(second_alive.expired());
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "edit session pool released 1 idle session set(s), 1 left"));
}

TEST(SessionPoolTest, ZeroIdleTimeoutCountsSetsInUseAsLive) {
    Factory factory;
    factory.gate->open();
    auto o = options(3, 0s, factory.make());
    auto pool = Pool::create(Token{0}, o);
    auto first = take(*pool);
    ASSERT_TRUE(first);
    {
        // Grows; the reaper starts after that growth. The reaper may even take the grown
        // set before the waiter does; either way one set in use is all that stays live.
        Holder second(pool);
        second.give_back();
        ASSERT_TRUE(pool_eventually([&] {
            auto s = pool->state();
            return !s.reaper_running && s.live_sets == 1 && s.idle == 0;
        }));
        first.reset();
        ASSERT_TRUE(pool_eventually([&] { return second.got(); }));
    }
    ASSERT_TRUE(pool_eventually([&] { return pool->state().idle == 1; }));
    EXPECT_EQ(pool->state().live_sets, 1u);
}

TEST(SessionPoolTest, DroppedPoolEndsTheReaperWithoutKeepingSetsAlive) {
    Factory factory;
    factory.gate->open();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto o = options(2, 120s, factory.make());
    o.start_thread = [ended](const std::string& name, std::function<void()> work) {
        if (name != kReaperThread) return start_named_thread(name, std::move(work));
        return start_named_thread(name, [ended, work = std::move(work)] {
            work();
            *ended = true;
        });
    };
    // With 120 s idle the reaper ticks every 30 s: the test does not wait for it, it only
    // checks that the sleeping reaper keeps nothing alive.
    auto pool = Pool::create(Token{0}, o);
    std::weak_ptr<int> a, b;
    {
        auto first = take(*pool);
        auto second = take(*pool);
        ASSERT_TRUE(first && second);
        a = first->set().alive;
        b = second->set().alive;
    }
    // The growth thread holds the pool until it has started the reaper.
    ASSERT_TRUE(
        pool_eventually([&] { return pool->state().reaper_running && pool.use_count() == 1; }));
    std::weak_ptr<Pool> weak = pool;
    pool.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(a.expired());
    EXPECT_TRUE(b.expired());
    EXPECT_FALSE(*ended);  // still asleep; it ends at its next tick
}

TEST(SessionPoolTest, WaitingTimeIsAddedToTheCallersTotal) {
    auto pool = Pool::create(Token{0}, options(1, 120s));
    auto held = take(*pool);
    ASSERT_TRUE(held);
    std::atomic<bool> waiting{false};
    std::chrono::nanoseconds waited{0};
    std::thread caller([&] {
        reset_lock_wait_total();
        waiting = true;
        auto g = pool->acquire();
        waited = lock_wait_total();
    });
    ASSERT_TRUE(pool_eventually([&] { return pool->state().waiters == 1; }));
    // The caller waits at least as long as the set stays taken from here on.
    const auto taken_since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30ms);
    const auto held_for = std::chrono::steady_clock::now() - taken_since;
    held.reset();
    caller.join();
    EXPECT_GE(waited, held_for);
}

}  // namespace
}  // namespace tavo::ml
