#include "engine/scan/duplicates.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/select.hpp"
#include "base/log.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/scan/scan_model_warmup.hpp"
#include "feature-flags/feature_flag.hpp"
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

asio::awaitable<void> run_duplicate_detection(
    base::mpsc::Receiver<DuplicateDetectionRequest> requests) {
    // Counting reads the project for its report: blocking work, one request at a time.
    base::BlockingPool blocking("tavo-revera-engin-duplicates", 1);
    for (;;) {
        auto received = co_await base::async_recv(requests);
        if (!received.ok()) co_return;
        DuplicateDetectionRequest request = std::move(received).value();
        auto reply = std::move(request.reply);
        switch (request.kind) {
            case DuplicateDetectionRequest::Kind::Count: {
                auto job = [request = std::move(request)] {
                    count_duplicate_progress(request.interrupted, request.progress,
                                             request.asset_ids);
                };
                const auto counted =
                    co_await base::run_blocking(blocking, std::move(job), "duplicates");
                (void)counted;  // a failure was logged by the pool; the next request goes on
                break;
            }
            case DuplicateDetectionRequest::Kind::Reset:
            case DuplicateDetectionRequest::Kind::Finish:
                // The task keeps no per-project state between requests yet: there is
                // nothing to drop.
                break;
            case DuplicateDetectionRequest::Kind::Incremental:
                // No per-photo duplicate search is built into this engine yet; the scan
                // goes on without one.
                break;
        }
        (void)reply.send(std::nullopt);  // a requester that stopped waiting is no fault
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
        if (!co_await changes.next()) co_return;
    }
}

}  // namespace tavo::engine::scan
