#include "engine/scan/duplicates.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/select.hpp"
#include "base/log.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/duplicates/group_events.hpp"
#include "engine/duplicates/inference_cache.hpp"
#include "engine/duplicates/passes.hpp"
#include "engine/duplicates/segmentation.hpp"
#include "engine/duplicates/storage.hpp"
#include "engine/scan/disk_full.hpp"
#include "engine/scan/scan_model_warmup.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "engine/sse/system_events.hpp"
#include "feature-flags/feature_flag.hpp"
#include "image/scratch_pool.hpp"
#include "ml/duplicate_models.hpp"
#include "ml/inference_engine.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;

// Model builds take seconds and must not hold an asynchronous worker. The pool lives as
// long as the process: a build still running at exit is not waited for.
base::BlockingPool& model_load_pool() {
    static auto* pool = new base::BlockingPool("tavo-revera-engin-duplicate-models", 1);
    return *pool;
}

}  // namespace

bool duplicate_detection_enabled(const ScanContext& context) {
    return context.capabilities &&
           context.flags.snapshot().has_kind(feature_flags::FeatureFlagKind::DuplicateDetection) &&
           context.capabilities->has(capabilities::capability::kDuplicateDetection);
}

void count_duplicate_progress(const std::shared_ptr<std::atomic<bool>>& preempted,
                              const std::shared_ptr<DuplicateProgress>& progress,
                              std::span<const base::Uuid> asset_ids) {
    if (preempted && preempted->load(std::memory_order_acquire)) {
        TAVO_DEBUG(kDuplicatesTarget, "Not counting {} asset(s) of a pre-empted scan",
                   asset_ids.size());
        return;
    }
    if (!progress) return;
    std::lock_guard lock(progress->mu);
    if (!progress->stage) return;  // the duplicates stage has not started
    auto& stage = *progress->stage;
    stage.counted.insert(asset_ids.begin(), asset_ids.end());
    stage.counter.update(std::min<std::uint64_t>(stage.counted.size(), stage.counter.total));
}

namespace {

using duplicates::GroupChange;
using duplicates::ProjectMemo;

// The three gates of every request but Reset: the platform, the flag and the capability
// (asking for it reports it as wanted when it is unavailable).
bool duplicate_gates_pass(const ScanContext& context, const base::Uuid& project_id) {
    if (!context.capabilities || !duplicate_detection_supported(*context.capabilities)) {
        return false;
    }
    if (!context.flags.snapshot().has_kind(feature_flags::FeatureFlagKind::DuplicateDetection)) {
        return false;
    }
    const bool available =
        context.events ? sse::require_capability(*context.capabilities,
                                                 capabilities::capability::kDuplicateDetection,
                                                 *context.events)
                       : context.capabilities->has(capabilities::capability::kDuplicateDetection);
    if (!available) {
        TAVO_DEBUG(kDuplicatesTarget,
                   "DuplicateDetection capability not available; skipping request for project {}",
                   project_id.to_hyphenated());
    }
    return available;
}

duplicates::PassEnvironment pass_environment(const ScanContext& context,
                                             const std::shared_ptr<ml::InferenceEngine>& engine,
                                             const base::StopToken& shutdown) {
    const ml::DuplicateDetectionModels* models = engine ? &engine->duplicate_models() : nullptr;
    return duplicates::PassEnvironment{.pool = context.pool,
                                       .flags = &context.flags,
                                       .models = models,
                                       .config_path = {},
                                       .workers = &context.blocking_pool(),
                                       .stop = shutdown,
                                       .timings = nullptr};
}

// The passes handed to a blocking thread and not yet ended, across the process.
struct PassesInFlight {
    std::mutex mu;
    std::condition_variable ended;
    std::size_t count = 0;  // guarded by mu
};

PassesInFlight& passes_in_flight() {
    // Never destroyed: a pass may still end while the process exits.
    static auto* passes = new PassesInFlight;
    return *passes;
}

// Counts one pass from its hand-over until its job (which holds the guard) is gone, so a
// pass queued behind others counts as well as one running.
class PassInFlight {
  public:
    PassInFlight() {
        auto& passes = passes_in_flight();
        const std::lock_guard lock(passes.mu);
        ++passes.count;
    }
    PassInFlight(PassInFlight&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    PassInFlight(const PassInFlight&) = delete;
    PassInFlight& operator=(const PassInFlight&) = delete;
    PassInFlight& operator=(PassInFlight&&) = delete;
    ~PassInFlight() {
        if (!held_) return;
        auto& passes = passes_in_flight();
        const std::lock_guard lock(passes.mu);
        if (--passes.count == 0) passes.ended.notify_all();
    }

  private:
    bool held_ = true;
};

// What a pass's job holds beside the pass's own inputs. At the engine's stop the runner's
// frame goes without waiting for the job, and with it the scan context it held, which may
// be the last reference: the environment points into that context (its flags, its blocking
// pool, on which the stages start their lanes), so the job holds the context, and the
// engine whose models the pass runs. Members go in reverse order: the pass counts as in
// flight until the rest has gone.
struct PassHold {
    PassInFlight in_flight;
    std::shared_ptr<const ScanContext> context;
    std::shared_ptr<ml::InferenceEngine> engine;
    duplicates::PassEnvironment environment;
};

PassHold hold_pass(const std::shared_ptr<const ScanContext>& context,
                   const std::shared_ptr<ml::InferenceEngine>& engine,
                   const base::StopToken& shutdown) {
    return PassHold{PassInFlight(), context, engine, pass_environment(*context, engine, shutdown)};
}

// True when a later request in `pending` is the same scan's pass over the same scene as
// `request`, with only that scan's passes over other scenes and counts before it: the
// scene's photos as they are now, whose pass stores for each of them what the pass of
// `request` would, since a photo's rows are those of the last pass of its scene. Anything
// else in between (a reset, an end of scenes, a rotated photo, another scan) keeps the pass.
bool superseded(const DuplicateDetectionRequest& request,
                const std::deque<DuplicateDetectionRequest>& pending) {
    using Kind = DuplicateDetectionRequest::Kind;
    for (const auto& later : pending) {
        if (later.project_id != request.project_id || later.interrupted != request.interrupted) {
            return false;
        }
        if (later.kind == Kind::Count) continue;
        if (later.kind != Kind::PerScene) return false;
        if (later.scene == request.scene) return true;
    }
    return false;
}

}  // namespace

bool duplicate_detection_supported(const capabilities::Capabilities& capabilities) {
    for (const auto& definition : capabilities::capability_registry()) {
        if (definition.name != capabilities::capability::kDuplicateDetection) continue;
        if (definition.alternatives.empty()) return false;
        // Only the platform facts count here; whether the models are there is the
        // capability's own status.
        const auto unmet = capabilities::evaluate_requirement(
            definition.alternatives.front(), nullptr, capabilities.platform(), {},
            capabilities::platform_requirements_for_build());
        return std::ranges::all_of(unmet, [](const capabilities::UnmetRequirement& reason) {
            return std::holds_alternative<capabilities::NotDownloadedReason>(reason);
        });
    }
    return false;
}

bool wait_for_duplicate_passes(std::chrono::steady_clock::duration timeout) {
    auto& passes = passes_in_flight();
    std::unique_lock lock(passes.mu);
    return passes.ended.wait_for(lock, timeout, [&] { return passes.count == 0; });
}

asio::awaitable<void> duplicate_runner(base::mpsc::Receiver<DuplicateDetectionRequest> requests,
                                       std::shared_ptr<const ScanContext> context,
                                       base::StopToken shutdown) {
    // Nothing is served before the inference engine is published; a start-up that never
    // builds one leaves every stage model absent.
    std::shared_ptr<ml::InferenceEngine> engine;
    if (context->engine) {
        auto built = co_await ml::wait_for(*context->engine);
        if (built.ok()) engine = std::move(built).value();
    }
    // Passes and counting block (database, inference): off the async workers, on the scans'
    // shared pool. The loop awaits each request before taking the next, so they still run
    // one at a time.
    base::BlockingPool& blocking = context->blocking_pool();
    if (context->library_disk) {
        duplicates::inference_cache::report_write_failures_to(
            [disk = std::weak_ptr<LibraryDisk>(context->library_disk)](const base::Error& error) {
                if (auto held = disk.lock()) held->note_failure(error);
            });
    }
    std::unordered_map<base::Uuid, ProjectMemo> project_memos;
    // Projects with a per-scene pass that failed or was cut short since their scan began: the
    // end of their scenes answers with an error, so the stage is not stored as done with holes.
    std::unordered_map<base::Uuid, std::size_t> failed_passes;
    const auto executor = co_await asio::this_coro::executor;
    const auto count = [&](const DuplicateDetectionRequest& request) -> asio::awaitable<void> {
        auto job = [preempted = request.interrupted, progress = request.progress,
                    ids = request.asset_ids] {
            count_duplicate_progress(preempted, progress, ids);
        };
        (void)co_await base::run_blocking(blocking, std::move(job), "duplicates count");
    };

    // The requests taken off the channel and not yet served, in arrival order: they show
    // whether the pass at hand is superseded.
    std::deque<DuplicateDetectionRequest> pending;

    for (;;) {
        if (pending.empty()) {
            auto received = co_await base::async_recv(requests);
            if (!received.ok()) co_return;
            pending.push_back(std::move(received).value());
        }
        for (auto more = requests.try_recv(); more.ok(); more = requests.try_recv()) {
            pending.push_back(std::move(more).value());
        }
        DuplicateDetectionRequest request = std::move(pending.front());
        pending.pop_front();
        auto reply = std::move(request.reply);
        const auto& project_id = request.project_id;
        DuplicateReply answer;

        if (request.kind == DuplicateDetectionRequest::Kind::Reset) {
            if (request.clear) project_memos.erase(project_id);
            failed_passes.erase(project_id);
        } else if (request.kind == DuplicateDetectionRequest::Kind::Finish) {
            project_memos.erase(project_id);
            // The scan's scenes are done: the lanes' memory, kept from pass to pass (the
            // segmentation's maps and inputs, the gaze and body-detector inputs), goes until
            // the next scan needs it.
            duplicates::release_segmentation_memory();
            image::release_scratch_pools();
            const bool ran = duplicate_gates_pass(*context, project_id);
            if (ran && !failed_passes.contains(project_id)) {
                // Every scene had its last pass: a group the scenes' growth kept across two
                // of them goes now.
                auto [changes_tx, changes_rx] = base::mpsc::unbounded<GroupChange>();
                auto forwarder =
                    base::spawn_task(executor,
                                     duplicates::forward_group_changes(std::move(changes_rx),
                                                                       project_id, context->events),
                                     "duplicate group changes");
                auto job = [pool = context->pool, project_id,
                            changes = std::move(changes_tx)]() mutable -> base::Result<void> {
                    auto conn = pool.get();
                    if (!conn.ok()) return std::move(conn).error();
                    return duplicates::remove_groups_across_scenes(**conn, project_id, changes);
                };
                auto removed =
                    co_await base::run_blocking(blocking, std::move(job), "duplicate groups");
                (void)co_await base::async_join(forwarder);
                if (!removed.ok()) {
                    TAVO_WARN(kDuplicatesTarget,
                              "Failed to remove the duplicate groups across scenes of project "
                              "{}: {}",
                              project_id.to_hyphenated(), removed.error().long_form());
                    answer = std::move(removed).error();
                }
            }
            if (auto it = failed_passes.find(project_id); it != failed_passes.end()) {
                answer = base::Error(
                    fmt::format("Duplicate detection of {} scene(s) in project {} did not finish",
                                it->second, project_id.to_hyphenated()));
                failed_passes.erase(it);
            }
        } else if (!duplicate_gates_pass(*context, project_id)) {
            // Skipped requests are answered as done and not counted.
        } else if (request.kind == DuplicateDetectionRequest::Kind::Count) {
            co_await count(request);
        } else if (request.kind == DuplicateDetectionRequest::Kind::PerScene &&
                   superseded(request, pending)) {
            // The scene changed again before its pass began, and a later request holds its
            // photos as they are now: only the count is left of this one.
            TAVO_DEBUG(kDuplicatesTarget,
                       "Per-scene duplicate detection for scene {} ({} assets) in project {} is "
                       "superseded by a later request of the scene",
                       request.scene, request.asset_ids.size(), project_id.to_hyphenated());
            co_await count(request);
        } else if (request.kind == DuplicateDetectionRequest::Kind::PerScene) {
            if (engine) co_await load_duplicate_models(engine);
            ProjectMemo memo;
            if (auto it = project_memos.find(project_id); it != project_memos.end()) {
                memo = std::move(it->second);
                project_memos.erase(it);
            }
            if (request.asset_ids.empty()) {
                TAVO_DEBUG(kDuplicatesTarget,
                           "handle_scene: scene {} in project {} has no assets; skipping",
                           request.scene, project_id.to_hyphenated());
                project_memos[project_id] = std::move(memo);
                co_await count(request);
            } else {
                TAVO_DEBUG(kDuplicatesTarget,
                           "Starting per-scene duplicate detection for scene {} ({} assets) in "
                           "project {}",
                           request.scene, request.asset_ids.size(), project_id.to_hyphenated());
                auto [changes_tx, changes_rx] = base::mpsc::unbounded<GroupChange>();
                auto forwarder =
                    base::spawn_task(executor,
                                     duplicates::forward_group_changes(std::move(changes_rx),
                                                                       project_id, context->events),
                                     "duplicate group changes");
                // The job outlives this coroutine when the engine's stop cancels it.
                auto job = [hold = hold_pass(context, engine, shutdown), ids = request.asset_ids,
                            scene = request.scene, project_id, memo = std::move(memo),
                            changes = std::move(changes_tx)]() mutable {
                    auto result = duplicates::run_per_scene_pass(
                        scene, ids, project_id, memo, hold.environment, std::move(changes));
                    return std::pair{std::move(memo), std::move(result)};
                };
                auto ran = co_await base::run_blocking(blocking, std::move(job), "per-scene pass");
                (void)co_await base::async_join(forwarder);
                base::Result<void> result = base::Result<void>{};
                if (ran.ok()) {
                    project_memos[project_id] = std::move(ran.value().first);
                    result = std::move(ran.value().second);
                } else {
                    project_memos[project_id] = ProjectMemo{};
                    result = std::move(ran).error();
                }
                co_await count(request);
                if (!result.ok()) {
                    (void)sentry_util::capture_error_event(result.error());
                    TAVO_WARN(kDuplicatesTarget,
                              "Per-scene duplicate detection failed for scene {} in project {}: {}",
                              request.scene, project_id.to_hyphenated(),
                              result.error().long_form());
                    answer = std::move(result).error();
                    ++failed_passes[project_id];
                }
            }
        } else if (request.kind == DuplicateDetectionRequest::Kind::Incremental &&
                   request.asset_id) {
            if (engine) co_await load_duplicate_models(engine);
            const auto asset_id = *request.asset_id;
            TAVO_INFO(kDuplicatesTarget,
                      "Starting incremental duplicate detection for asset {} in project {}",
                      asset_id.to_hyphenated(), project_id.to_hyphenated());
            auto [changes_tx, changes_rx] = base::mpsc::unbounded<GroupChange>();
            auto forwarder =
                base::spawn_task(executor,
                                 duplicates::forward_group_changes(std::move(changes_rx),
                                                                   project_id, context->events),
                                 "duplicate group changes");
            auto job = [hold = hold_pass(context, engine, shutdown), asset_id, project_id,
                        changes = std::move(changes_tx)]() mutable {
                return duplicates::run_incremental_pass(asset_id, project_id, hold.environment,
                                                        std::move(changes));
            };
            auto result = co_await base::run_blocking(blocking, std::move(job), "incremental pass");
            (void)co_await base::async_join(forwarder);
            if (!result.ok()) {
                TAVO_WARN(kDuplicatesTarget,
                          "Scoped rotation duplicate detection failed for asset {} in project {}: "
                          "{}",
                          asset_id.to_hyphenated(), project_id.to_hyphenated(),
                          result.error().long_form());
                answer = std::move(result).error();
            }
        }
        // A write the disk had no room for is the library's full disk, as in every other stage.
        if (answer && context->library_disk) context->library_disk->note_failure(*answer);
        (void)reply.send(std::move(answer));  // a requester that stopped waiting is no fault
    }
}

bool duplicate_models_loaded(const ml::InferenceEngine& engine) {
    const auto& models = engine.duplicate_models();
    return models.gaze() != nullptr && models.body_detection() != nullptr &&
           models.pose_estimation() != nullptr && models.foreground_segmenter() != nullptr;
}

asio::awaitable<void> load_duplicate_models(std::shared_ptr<ml::InferenceEngine> engine) {
    if (duplicate_models_loaded(*engine)) co_return;
    auto job = [engine] { ml::load_duplicate_detection_models(engine->duplicate_models()); };
    const auto loaded =
        co_await base::run_blocking(model_load_pool(), std::move(job), "load_duplicate_models");
    if (!loaded.ok()) {
        TAVO_WARN(kDuplicatesTarget,
                  "duplicate-detection model load task failed (panic or cancel): {}",
                  loaded.error().chain());
    }
}

asio::awaitable<void> prewarm_duplicate_models(std::shared_ptr<const ScanContext> context) {
    if (!context->engine || !context->capabilities) co_return;
    // A platform that can never run duplicate detection warms nothing, quietly.
    if (!duplicate_detection_supported(*context->capabilities)) co_return;
    auto engine = co_await ml::wait_for(*context->engine);
    if (!engine.ok()) co_return;  // start-up never built an engine: nothing to warm
    ConfigurationChanges changes(*context);

    for (;;) {
        if (duplicate_detection_enabled(*context)) {
            TAVO_INFO(kDuplicatesTarget,
                      "pre-warming duplicate-detection models (feature flag and capability "
                      "satisfied)");
            co_await load_duplicate_models(*engine);
            if (duplicate_models_loaded(**engine)) {
                TAVO_INFO(kDuplicatesTarget, "duplicate-detection model pre-warm complete");
                co_return;
            }
        }
        // Awaited before the test: some optimising compilers mishandle a co_await inside a
        // condition.
        const auto changed = co_await changes.next();
        if (!changed) co_return;
    }
}

}  // namespace tavo::engine::scan
