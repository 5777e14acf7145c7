/*
 * Decides which scan models the configuration calls for and primes them ahead of use.
 * ensure_scan_models settles the set under the warm-up's lock, while prewarm_scan_models loops and
 * works the set out again after each configuration change. Both hand their set to
 * warm_scan_models, which marks unattempted models as queued in the engine and primes them in turn
 * on the warm-up's one blocking thread. The two meet only in the engine's per-model outcomes and
 * on that thread: the loop takes no lock and leaves requested, attempts, complete and ready alone.
 */
#include "engine/scan/scan_model_warmup.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/select.hpp"
#include "base/log.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/scan_task.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "ml/inference_engine.hpp"
#include "ml/scan_models.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "tavo_revera_engin::scan::models";

using ModelOutcomes = std::vector<std::pair<ScanModelKind, bool>>;

std::string_view name_of(ScanModelKind kind) { return capabilities::scan_model_name(kind); }

std::int64_t millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Answers "unavailable" for every capability: what a context without a capability set has.
const capabilities::Capabilities& no_capabilities() {
    // A function-local static, so the returned reference outlives the call; requested_scan_models
    // holds it throughout its loop.
    static const capabilities::Capabilities none(
        capabilities::PlatformInfo{}, capabilities::PlatformRequirements::MetByBuild, {});
    return none;
}

// One priming run, as the blocking thread sees it: the answer, or how the run failed.
struct PrimingRun {
    // Each path of prime_on_blocking_pool fills exactly one of the two fields. warm_scan_models
    // relies on that when it dereferences `failure` after finding `usable` empty.
    std::optional<bool> usable;
    std::optional<TaskFailure> failure;
};

asio::awaitable<PrimingRun> prime_on_blocking_pool(ScanModelWarmup& warmup,
                                                   std::shared_ptr<ml::InferenceEngine> engine,
                                                   ScanModelKind kind) {
    // Drawn before the job is made, so a run that threw and a job that was dropped unrun are
    // reported under the same number.
    const std::uint64_t task_id = next_scan_task_id();
    // The job owns a copy of the primer and a share of the engine, so both stay valid on the pool
    // thread even if this coroutine's frame is destroyed meanwhile.
    auto job = [prime = warmup.primer(), engine, kind, task_id]() -> PrimingRun {
        try {
            return PrimingRun{prime(*engine, kind), std::nullopt};
        } catch (...) {
            return PrimingRun{std::nullopt, current_exception_as_failure(task_id)};
        }
    };
    auto ran = co_await base::run_blocking(warmup.blocking(), std::move(job), "prime_scan_model");
    if (!ran.ok()) {
        // The pool dropped the job unrun (it is shutting down).
        co_return PrimingRun{std::nullopt,
                             TaskFailure{task_id, TaskFailure::Kind::Cancelled, std::nullopt}};
    }
    co_return std::move(ran).value();
}

// The warm-up as a task of its own, whose failure is logged and reported here.
asio::awaitable<void> warm_up_in_background(asio::any_io_executor executor,
                                            std::shared_ptr<const ScanContext> context) {
    // The warm-up gets a task and number of its own inside this one, so its exception comes back
    // as a value to join on. The number in the log is the inner task's, not the one
    // spawn_scan_model_warmup drew.
    auto inner = spawn_scan_task(executor, ensure_scan_models(std::move(context)));
    const auto outcome = co_await join_scan_task(std::move(inner));
    if (!outcome) co_return;
    TAVO_WARN(kTarget, "scan model warm-up task failed (panic or cancel): {}", outcome->display());
    sentry_util::capture_error_event(base::Error(outcome->display()));
}

}  // namespace

ScanPlatformSupport scan_platform_support_for(capabilities::PlatformRequirements requirements,
                                              capabilities::OsVersion os_version,
                                              std::optional<std::string_view> hardware_model) {
    // Decided before the version and the model are looked at, so neither matters for such a build.
    if (requirements == capabilities::PlatformRequirements::MetByBuild)
        return {true, true, true, true};
    // For example, version 13.6 gives four times false. Version 14.2 on "VirtualMac2,1" gives
    // {true, false, true, true}, and with no model known all four are true.
    const bool recent = os_version >= capabilities::OsVersion{14, 0};
    const bool virtual_machine = hardware_model && hardware_model->starts_with("VirtualMac");
    return {recent, recent && !virtual_machine, recent, recent};
}

ScanPlatformSupport scan_platform_support() {
    // Only a macOS build checks the version and the machine, and that build is not made
    // here: the hardware model has no reader, so it counts as unreadable.
    static const ScanPlatformSupport support =
        scan_platform_support_for(capabilities::platform_requirements_for_build(),
                                  capabilities::PlatformInfo::current().os_version(), std::nullopt);
    return support;
}

ScanModelWarmup::ScanModelWarmup() : ScanModelWarmup(scan_platform_support(), {}) {}

// An empty `prime`, as the default constructor passes, selects the engine's own priming. The
// single pool thread also queues up runs that ensure_scan_models and prewarm_scan_models ask for
// at the same time.
ScanModelWarmup::ScanModelWarmup(ScanPlatformSupport platform, ScanModelPrimer prime)
    : platform_(platform),
      prime_(prime ? std::move(prime) : ScanModelPrimer(ml::prime_scan_model)),
      blocking_(std::make_unique<base::BlockingPool>("tavo-revera-engin-scan-models", 1)) {}

std::vector<ScanModelKind> requested_scan_models(const ScanPlatformSupport& platform,
                                                 const ScanContext& context) {
    // One snapshot serves the whole loop, so every kind is judged by the same flags. The result
    // follows the order of kScanModelKinds, which lets ensure_scan_models compare two sets with a
    // plain !=.
    const auto flags = context.flags.snapshot();
    const auto& caps = context.capabilities ? *context.capabilities : no_capabilities();
    std::vector<ScanModelKind> out;
    for (const auto kind : capabilities::kScanModelKinds) {
        if (capabilities::scan_model_enabled(flags, caps, platform, kind)) out.push_back(kind);
    }
    return out;
}

asio::awaitable<ModelOutcomes> warm_scan_models(std::shared_ptr<ml::InferenceEngine> engine,
                                                std::vector<ScanModelKind> models,
                                                std::shared_ptr<const ScanContext> context) {
    // The reference stays good across the awaits because the `context` parameter lives in this
    // coroutine's frame.
    auto& warmup = *context->model_warmup;
    // Every model still to be attempted reads "loading" from here on; the engine announces
    // the mark only when this call set it.
    for (const auto kind : models) {
        if (!engine->scan_model_outcome(kind)) engine->try_queue_scan_model(kind);
    }
    ModelOutcomes outcomes;
    for (const auto kind : models) {
        // Read again for each model, since another pass may have settled it while an earlier one
        // was being primed. A settled "unusable" is an outcome too and is not tried again.
        if (auto settled = engine->scan_model_outcome(kind)) {
            outcomes.emplace_back(kind, *settled);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const PrimingRun run = co_await prime_on_blocking_pool(warmup, engine, kind);
        // Tests that there is an answer, not that the answer is yes: a model that ran but is
        // unusable is recorded with false.
        if (run.usable) {
            TAVO_INFO(kTarget, "scan model {} {} in {}ms", name_of(kind),
                      *run.usable ? "ready" : "unavailable", millis_since(start));
            outcomes.emplace_back(kind, *run.usable);
        } else {
            TAVO_WARN(kTarget, "scan model {} warm-up task failed (panic or cancel): {}",
                      name_of(kind), run.failure->display());
            // Takes back the queued mark, so that the model does not go on reading "loading" and a
            // later pass can queue it again. Its absence from `outcomes` is how ensure_scan_models
            // notices the failure.
            engine->clear_scan_model_queued(kind);
        }
    }
    co_return outcomes;
}

asio::awaitable<void> ensure_scan_models(std::shared_ptr<const ScanContext> context) {
    auto& warmup = *context->model_warmup;
    // With no engine configured there is nothing to wait for, so scans are released at once. Only
    // the atomic is touched, hence no lock.
    if (!context->engine) {
        warmup.ready.store(true);
        co_return;
    }
    // Held until the coroutine ends, across the engine wait and the priming. A second caller waits
    // here and then sees the first one's bookkeeping.
    auto guard = co_await warmup.lock.lock();
    auto models = requested_scan_models(warmup.platform(), *context);
    // A different set starts afresh with two tries of its own, and `ready` is withdrawn until it
    // has been dealt with.
    if (!warmup.requested || *warmup.requested != models) {
        warmup.requested = models;
        warmup.complete = false;
        warmup.attempts = 0;
        warmup.ready.store(false);
    } else if (warmup.complete || warmup.attempts >= 2) {
        co_return;
    }
    // Counted before anything can throw, so an engine build that failed uses up one of the two
    // tries.
    ++warmup.attempts;
    // An empty set is complete without waiting for the engine.
    if (models.empty()) {
        warmup.complete = true;
        warmup.ready.store(true);
        co_return;
    }
    auto engine = co_await ml::wait_for(*context->engine);
    if (!engine.ok()) throw std::runtime_error(engine.error().chain());

    const auto start = std::chrono::steady_clock::now();
    const auto outcomes = co_await warm_scan_models(*engine, models, context);
    std::size_t usable = 0;
    for (const auto& [kind, ok] : outcomes) usable += ok ? 1 : 0;
    TAVO_INFO(kTarget, "scan models ready: {}/{} usable in {}ms", usable, models.size(),
              millis_since(start));
    // With three models and one failed priming there are two outcomes: the first try leaves
    // `complete` and `ready` false. If the second try ends the same way, `complete` stays false
    // but `ready` becomes true, so scans stop waiting for the missing model.
    warmup.complete = outcomes.size() == models.size();
    if (warmup.complete || warmup.attempts > 1) warmup.ready.store(true);
}

void spawn_scan_model_warmup(const asio::any_io_executor& executor,
                             std::shared_ptr<const ScanContext> context) {
    auto task = spawn_scan_task(executor, warm_up_in_background(executor, std::move(context)));
    (void)task;  // the caller does not wait
}

struct ConfigurationChanges::Receivers {
    feature_flags::ChangeReceiver flags;
    std::optional<base::broadcast::Receiver<capabilities::CapabilityChange>> capabilities;
};

ConfigurationChanges::ConfigurationChanges(const ScanContext& context)
    : receivers_(std::make_unique<Receivers>(Receivers{context.flags.subscribe(), std::nullopt})) {
    if (context.capabilities) receivers_->capabilities = context.capabilities->subscribe();
}
// Defaulted here and not in the header, because unique_ptr needs the complete Receivers type to
// destroy it.
ConfigurationChanges::~ConfigurationChanges() = default;
ConfigurationChanges::ConfigurationChanges(ConfigurationChanges&&) noexcept = default;
ConfigurationChanges& ConfigurationChanges::operator=(ConfigurationChanges&&) noexcept = default;

asio::awaitable<bool> ConfigurationChanges::next() {
    auto& r = *receivers_;
    for (;;) {
        // The order is keys, then polls, then the wait. Polling first would leave a gap in which a
        // change could arrive before there was a key to wait on. The wait consumes the vector, so
        // each round builds a new one.
        std::vector<base::EventKey> keys;
        keys.emplace_back(r.flags.event());
        if (r.capabilities) {
            keys.emplace_back(r.capabilities->event());
            // Polled before the flags, so closed capabilities end the watch even when a flag
            // change is also pending.
            const auto got = r.capabilities->try_recv();
            if (got.status() == base::RecvStatus::Closed) co_return false;
            if (got.status() != base::RecvStatus::Empty)
                co_return true;  // a change, or missed ones
        }
        const auto flags = r.flags.try_changed();
        if (flags == base::RecvStatus::Closed) co_return false;
        if (flags == base::RecvStatus::Value) co_return true;
        co_await base::async_wait_any(std::move(keys));
    }
}

asio::awaitable<void> prewarm_scan_models(std::shared_ptr<const ScanContext> context) {
    if (!context->engine) co_return;
    const auto platform = context->model_warmup->platform();
    auto engine = co_await ml::wait_for(*context->engine);
    if (!engine.ok()) throw std::runtime_error(engine.error().chain());
    // Subscribed before the set is first worked out: an earlier change is already in that set, and
    // a later one wakes next().
    ConfigurationChanges changes(*context);

    std::vector<ScanModelKind> warmed;
    for (;;) {
        std::vector<ScanModelKind> remaining;
        for (const auto kind : requested_scan_models(platform, *context)) {
            if (std::find(warmed.begin(), warmed.end(), kind) == warmed.end())
                remaining.push_back(kind);
        }
        if (!remaining.empty()) {
            TAVO_INFO(kTarget, "pre-warming {} scan model(s)", remaining.size());
            const auto outcomes = co_await warm_scan_models(*engine, remaining, context);
            // Unusable models count as warmed. One whose priming failed is not in `outcomes`, so
            // it is tried again, but only after the next configuration change.
            for (const auto& [kind, usable] : outcomes) warmed.push_back(kind);
        }
        // Comparing sizes is enough, since `remaining` leaves out warmed kinds and no kind is
        // added twice. While the configuration withholds even one kind, the task stays and waits.
        if (warmed.size() == capabilities::kScanModelKinds.size()) {
            TAVO_INFO(kTarget, "scan model pre-warm complete");
            co_return;
        }
        // Awaited before the test: some optimising compilers mishandle a co_await inside a
        // condition.
        const auto changed = co_await changes.next();
        if (!changed) co_return;
    }
}

}  // namespace tavo::engine::scan
