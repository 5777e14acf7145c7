#pragma once
// A pool of session sets of one loaded edit model. A session is never shared by two runs
// at once: every run takes a whole set out of the pool, runs on it alone and gives it
// back. The pool starts with one set, builds more on demand in a background thread (one
// growth at a time, up to its capacity), releases sets that stayed idle too long (the
// reaper keeps at least one), and can replace a provisional stand-by set by a better one
// built in the background (the upgrade): runs use the stand-by set meanwhile.
//
//   auto pool = SessionPool<Set>::create(std::move(first), options);
//   {
//       TAVO_TRY(auto guard, pool->acquire());   // waits while every set is in use
//       run(guard.set());
//   }                                            // the set goes back here
//
// Locks: the idle lock (idle list, with the idle condition), the growth lock (live count,
// growing, reaper running) and the upgrade lock (upgrade pending, with the upgrade
// condition). Only the reaper nests them, idle lock first; sets are built, run and
// dropped outside every lock. The growth thread keeps the pool alive while it builds; the
// reaper and the upgrade thread hold it weakly and end once it is gone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "ml/onnx_model_slot.hpp"

namespace tavo::ml {

inline constexpr const char* kEditTarget = "tavo_ai_ml::inference::onnx::edit";

inline constexpr const char* kPoolCapacityVariable = "TAVO_AI_EDIT_SESSION_POOL";
inline constexpr const char* kPoolIdleSecsVariable = "TAVO_AI_EDIT_SESSION_POOL_IDLE_SECS";
inline constexpr std::uint64_t kDefaultPoolCapacity = 2;
// Each set holds a full copy of an edit model's sessions; more than this many only spends
// memory that the machine's cores cannot use at once.
inline constexpr std::uint64_t kMaxPoolCapacity = 16;
inline constexpr std::chrono::seconds kDefaultPoolIdleTimeout{120};

inline constexpr const char* kGrowthThread = "edit-session-pool-growth";
inline constexpr const char* kReaperThread = "edit-session-pool-reaper";
inline constexpr const char* kUpgradeThread = "edit-session-pool-upgrade";

// Decimal digits with an optional leading "+", fitting 64 bits; nothing otherwise (signs,
// spaces, empty text).
std::optional<std::uint64_t> parse_pool_number(std::string_view text);
// The capacity a variable's value gives: a number above 0, at most 16 (a larger one is cut to
// 16 with a warning), else 2 (also when unset).
std::uint64_t pool_capacity_from(std::optional<std::string_view> value);
// The idle timeout a variable's value gives: any number of seconds, 0 included, else 120.
std::chrono::seconds pool_idle_timeout_from(std::optional<std::string_view> value);
// The environment's values, read at each call.
std::uint64_t pool_capacity_from_env();
std::chrono::seconds pool_idle_timeout_from_env();
// How often the reaper looks: a quarter of the idle timeout, between 10 ms and 30 s.
std::chrono::milliseconds reaper_tick(std::chrono::seconds idle_timeout);

// Starts a detached thread named `name` running `work`. When the thread cannot be started
// the error carries the system's text, and `work` has been dropped unrun.
using ThreadStarter =
    std::function<base::Result<void>(const std::string& name, std::function<void()> work)>;
base::Result<void> start_named_thread(const std::string& name, std::function<void()> work);

// What the pool holds right now, for logs and tests.
struct SessionPoolState {
    std::size_t idle = 0;
    std::size_t waiters = 0;  // callers waiting for a set to come back
    std::uint64_t live_sets = 0;
    bool growing = false;
    bool reaper_running = false;
    bool upgrade_pending = false;
    bool retire_provisional = false;
};

template <typename Set>
class SessionPool : public std::enable_shared_from_this<SessionPool<Set>> {
  public:
    using Clock = std::chrono::steady_clock;
    using Factory = std::function<base::Result<Set>()>;

    struct Options {
        std::chrono::seconds idle_timeout = kDefaultPoolIdleTimeout;
        std::uint64_t capacity = kDefaultPoolCapacity;  // at least 1
        Factory factory;                                // none: the pool never grows
        std::function<bool(const Set&)> is_provisional;
        ThreadStarter start_thread = start_named_thread;
    };

    // The set taken out of the pool; it goes back when the guard is dropped.
    class Guard {
      public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (pool_ && set_) pool_->release(std::move(*set_));
        }
        Set& set() { return *set_; }

      private:
        friend class SessionPool;
        Guard(std::shared_ptr<SessionPool> pool, Set set)
            : pool_(std::move(pool)), set_(std::move(set)) {}
        std::shared_ptr<SessionPool> pool_;
        std::optional<Set> set_;
    };

    static std::shared_ptr<SessionPool> create(Set first, Options options) {
        return std::shared_ptr<SessionPool>(new SessionPool(std::move(first), std::move(options)));
    }

    // Starts building the set that replaces the provisional one with `upgrade`, in a
    // thread of its own. No growth happens until the upgrade has ended.
    void start_upgrade(Factory upgrade);

    // A set for one run: an idle one, else (growing the pool when it may) the next one
    // given back. The time spent until a set was had is added to the calling thread's
    // running total of lock waiting time.
    base::Result<Guard> acquire();

    // Blocks until no upgrade is pending.
    void wait_for_upgrade();

    [[nodiscard]] SessionPoolState state() const;
    [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
    [[nodiscard]] std::chrono::seconds idle_timeout() const { return idle_timeout_; }

  private:
    struct Pooled {
        Set set;
        Clock::time_point since;
    };

    // Marks the idle lock unusable when its holder is unwound by an exception.
    class PoisonOnUnwind {
      public:
        explicit PoisonOnUnwind(std::atomic<bool>& flag)
            : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
        ~PoisonOnUnwind() {
            if (std::uncaught_exceptions() > exceptions_) flag_.store(true);
        }

      private:
        std::atomic<bool>& flag_;
        int exceptions_;
    };

    SessionPool(Set first, Options options)
        : idle_timeout_(options.idle_timeout),
          capacity_(std::max<std::uint64_t>(options.capacity, 1)),
          factory_(std::move(options.factory)),
          is_provisional_(std::move(options.is_provisional)),
          start_thread_(std::move(options.start_thread)) {
        idle_.push_back(Pooled{std::move(first), Clock::now()});
    }

    bool provisional(const Set& set) const { return is_provisional_ && is_provisional_(set); }
    void release(Set set);
    void retire_provisional_set(Set set);
    void finish_growth(bool succeeded);
    void maybe_grow();
    static void grow_pool(const std::shared_ptr<SessionPool>& pool);
    static void reap_idle_sets(const std::weak_ptr<SessionPool>& weak,
                               std::chrono::milliseconds tick);
    static void upgrade_pool(const std::weak_ptr<SessionPool>& weak, const Factory& upgrade);
    void end_upgrade();

    const std::chrono::seconds idle_timeout_;
    const std::uint64_t capacity_;
    const Factory factory_;
    const std::function<bool(const Set&)> is_provisional_;
    const ThreadStarter start_thread_;

    mutable std::mutex idle_mu_;
    std::condition_variable idle_cv_;
    std::vector<Pooled> idle_;  // a stack: put at the end, taken from the end
    std::size_t waiters_ = 0;
    std::atomic<bool> idle_poisoned_{false};

    mutable std::mutex growth_mu_;
    std::uint64_t live_sets_ = 1;
    bool growing_ = false;
    bool reaper_running_ = false;

    mutable std::mutex upgrade_mu_;
    std::condition_variable upgrade_cv_;
    bool upgrade_pending_ = false;

    std::atomic<bool> retire_provisional_{false};
};

template <typename Set>
base::Result<typename SessionPool<Set>::Guard> SessionPool<Set>::acquire() {
    const auto start = Clock::now();
    auto done = [&](Set set) {
        add_lock_wait_total(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
        return Guard(this->shared_from_this(), std::move(set));
    };
    for (;;) {
        std::optional<Set> taken;
        {
            std::unique_lock lock(idle_mu_);
            if (idle_poisoned_.load())
                return base::Error(std::string("pool lock: ") + kPoisonedLock);
            if (!idle_.empty()) {
                taken.emplace(std::move(idle_.back().set));
                idle_.pop_back();
            }
        }
        if (taken) {
            if (retire_provisional_.load() && provisional(*taken)) {
                retire_provisional_set(std::move(*taken));
                continue;
            }
            return done(std::move(*taken));
        }
        maybe_grow();
        {
            std::unique_lock lock(idle_mu_);
            if (idle_poisoned_.load())
                return base::Error(std::string("pool lock: ") + kPoisonedLock);
            ++waiters_;
            idle_cv_.wait(lock, [&] { return !idle_.empty() || idle_poisoned_.load(); });
            --waiters_;
            if (idle_poisoned_.load())
                return base::Error(std::string("pool wait: ") + kPoisonedLock);
            taken.emplace(std::move(idle_.back().set));
            idle_.pop_back();
        }
        if (retire_provisional_.load() && provisional(*taken)) {
            retire_provisional_set(std::move(*taken));
            continue;
        }
        return done(std::move(*taken));
    }
}

template <typename Set>
void SessionPool<Set>::maybe_grow() {
    if (!factory_) return;
    {
        std::lock_guard lock(upgrade_mu_);
        if (upgrade_pending_) return;
    }
    {
        std::lock_guard lock(growth_mu_);
        if (growing_ || live_sets_ >= capacity_) return;
        growing_ = true;
        ++live_sets_;
    }
    auto self = this->shared_from_this();
    auto started = start_thread_(kGrowthThread, [self] { grow_pool(self); });
    if (!started.ok()) {
        TAVO_WARN(kEditTarget, "could not spawn edit session pool growth: {}",
                  started.error().message());
        finish_growth(false);
    }
}

template <typename Set>
void SessionPool<Set>::release(Set set) {
    if (retire_provisional_.load() && provisional(set)) {
        retire_provisional_set(std::move(set));
        return;
    }
    {
        std::lock_guard lock(idle_mu_);
        PoisonOnUnwind poison(idle_poisoned_);
        idle_.push_back(Pooled{std::move(set), Clock::now()});
    }
    idle_cv_.notify_one();
}

template <typename Set>
void SessionPool<Set>::retire_provisional_set(Set set) {
    {
        std::lock_guard lock(growth_mu_);
        if (live_sets_ > 0) --live_sets_;
    }
    {
        [[maybe_unused]] Set dropped = std::move(set);
    }
    TAVO_INFO(kEditTarget, "edit session pool retired its provisional session set");
}

template <typename Set>
void SessionPool<Set>::finish_growth(bool succeeded) {
    std::lock_guard lock(growth_mu_);
    growing_ = false;
    if (!succeeded && live_sets_ > 0) --live_sets_;
}

template <typename Set>
void SessionPool<Set>::grow_pool(const std::shared_ptr<SessionPool>& pool) {
    const auto start = Clock::now();
    auto built = pool->factory_();
    if (!built.ok()) {
        pool->finish_growth(false);
        TAVO_WARN(kEditTarget, "edit session pool failed to grow: {}", built.error().chain());
        return;
    }
    {
        std::lock_guard lock(pool->idle_mu_);
        PoisonOnUnwind poison(pool->idle_poisoned_);
        pool->idle_.push_back(Pooled{std::move(*built), Clock::now()});
    }
    pool->finish_growth(true);
    pool->idle_cv_.notify_one();

    bool start_reaper = false;
    {
        std::lock_guard lock(pool->growth_mu_);
        if (!pool->reaper_running_ && pool->live_sets_ > 1) {
            pool->reaper_running_ = true;
            start_reaper = true;
        }
    }
    if (start_reaper) {
        std::weak_ptr<SessionPool> weak = pool;
        const auto tick = reaper_tick(pool->idle_timeout_);
        auto started =
            pool->start_thread_(kReaperThread, [weak, tick] { reap_idle_sets(weak, tick); });
        if (!started.ok()) {
            TAVO_WARN(kEditTarget, "could not spawn edit session pool reaper: {}",
                      started.error().message());
            std::lock_guard lock(pool->growth_mu_);
            pool->reaper_running_ = false;
        }
    }
    TAVO_INFO(kEditTarget, "edit session pool grew in {}ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

template <typename Set>
void SessionPool<Set>::reap_idle_sets(const std::weak_ptr<SessionPool>& weak,
                                      std::chrono::milliseconds tick) {
    for (;;) {
        // sleep_for resumes after a signal until the whole tick has passed.
        std::this_thread::sleep_for(tick);
        auto pool = weak.lock();
        if (!pool) return;

        std::vector<Set> removed_sets;
        std::uint64_t left = 0;
        {
            std::lock_guard idle_lock(pool->idle_mu_);
            std::lock_guard growth_lock(pool->growth_mu_);
            const auto now = Clock::now();
            const std::uint64_t building = pool->growing_ ? 1 : 0;
            std::uint64_t removed = 0;
            while (removed + 1 + building < pool->live_sets_) {
                auto it = std::find_if(pool->idle_.begin(), pool->idle_.end(), [&](const auto& p) {
                    const auto idle_for = std::max(now - p.since, Clock::duration::zero());
                    return idle_for >= pool->idle_timeout_;
                });
                if (it == pool->idle_.end()) break;
                removed_sets.push_back(std::move(it->set));
                pool->idle_.erase(it);
                ++removed;
            }
            pool->live_sets_ -= removed;
            left = pool->live_sets_;
        }
        if (!removed_sets.empty()) {
            TAVO_INFO(kEditTarget, "edit session pool released {} idle session set(s), {} left",
                      removed_sets.size(), left);
            removed_sets.clear();
        }
        {
            std::lock_guard lock(pool->growth_mu_);
            if (pool->live_sets_ < 2) {
                pool->reaper_running_ = false;
                return;
            }
        }
    }
}

template <typename Set>
void SessionPool<Set>::start_upgrade(Factory upgrade) {
    {
        std::lock_guard lock(upgrade_mu_);
        upgrade_pending_ = true;
    }
    // The work item carries the duty to end the upgrade: whether the thread runs it to
    // its end or it is dropped unrun because no thread could be started.
    class EndUpgrade {
      public:
        explicit EndUpgrade(std::weak_ptr<SessionPool> pool) : pool_(std::move(pool)) {}
        EndUpgrade(const EndUpgrade&) = delete;
        EndUpgrade& operator=(const EndUpgrade&) = delete;
        ~EndUpgrade() {
            if (auto p = pool_.lock()) p->end_upgrade();
        }

      private:
        std::weak_ptr<SessionPool> pool_;
    };
    std::weak_ptr<SessionPool> weak = this->shared_from_this();
    auto duty = std::make_shared<EndUpgrade>(weak);
    auto started = start_thread_(kUpgradeThread, [weak, upgrade = std::move(upgrade), duty] {
        upgrade_pool(weak, upgrade);
    });
    duty.reset();
    if (!started.ok()) {
        TAVO_WARN(kEditTarget, "could not spawn edit session pool upgrade: {}",
                  started.error().message());
    }
}

template <typename Set>
void SessionPool<Set>::upgrade_pool(const std::weak_ptr<SessionPool>& weak,
                                    const Factory& upgrade) {
    if (weak.expired()) return;
    const auto start = Clock::now();
    auto built = upgrade();
    auto pool = weak.lock();
    if (!pool) return;
    if (!built.ok()) {
        TAVO_WARN(kEditTarget, "edit session pool failed to upgrade: {}", built.error().chain());
        return;
    }
    {
        std::lock_guard lock(pool->growth_mu_);
        ++pool->live_sets_;
    }
    {
        std::lock_guard lock(pool->idle_mu_);
        PoisonOnUnwind poison(pool->idle_poisoned_);
        pool->idle_.push_back(Pooled{std::move(*built), Clock::now()});
    }
    pool->retire_provisional_.store(true);

    std::vector<Pooled> provisional;
    {
        std::lock_guard lock(pool->idle_mu_);
        PoisonOnUnwind poison(pool->idle_poisoned_);
        std::vector<Pooled> kept;
        for (auto& p : pool->idle_) {
            (pool->provisional(p.set) ? provisional : kept).push_back(std::move(p));
        }
        pool->idle_ = std::move(kept);
    }
    for (auto& p : provisional) pool->retire_provisional_set(std::move(p.set));
    pool->idle_cv_.notify_one();
    TAVO_INFO(kEditTarget, "edit session pool upgraded in {}ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

template <typename Set>
void SessionPool<Set>::end_upgrade() {
    {
        std::lock_guard lock(upgrade_mu_);
        upgrade_pending_ = false;
    }
    upgrade_cv_.notify_all();
}

template <typename Set>
void SessionPool<Set>::wait_for_upgrade() {
    std::unique_lock lock(upgrade_mu_);
    upgrade_cv_.wait(lock, [&] { return !upgrade_pending_; });
}

template <typename Set>
SessionPoolState SessionPool<Set>::state() const {
    SessionPoolState s;
    {
        std::lock_guard lock(idle_mu_);
        s.idle = idle_.size();
        s.waiters = waiters_;
    }
    {
        std::lock_guard lock(growth_mu_);
        s.live_sets = live_sets_;
        s.growing = growing_;
        s.reaper_running = reaper_running_;
    }
    {
        std::lock_guard lock(upgrade_mu_);
        s.upgrade_pending = upgrade_pending_;
    }
    s.retire_provisional = retire_provisional_.load();
    return s;
}

}  // namespace tavo::ml
