#pragma once
// The scan engine's duplicate-detection task and the pre-warm of its models. The task
// serves the duplicate requests that a scan sends, one at a time in arrival order, and
// counts their photos towards the scan's duplicates stage; the pre-warm loads the
// duplicate-detection models in the background once the feature flag and the capability
// allow duplicate detection at all.

#include <atomic>
#include <chrono>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/stop.hpp"
#include "base/uuid.hpp"
#include "engine/scan/context.hpp"

namespace tavo::ml {
class InferenceEngine;
}
namespace tavo::capabilities {
class Capabilities;
}

namespace tavo::engine::scan {

inline constexpr const char* kDuplicatesTarget = "tavo_revera_engin::scan::duplicates";

// Adds photos to a scan's duplicates count. Nothing is counted for a pre-empted scan
// (logged at debug level) or before the scan's duplicates stage started. The number of
// distinct photos, at most the stage's total, goes to the stage's counter, which reports
// about once per percent and only over an idle database connection. Blocking: a report
// reads the project.
void count_duplicate_progress(const std::shared_ptr<std::atomic<bool>>& preempted,
                              const std::shared_ptr<DuplicateProgress>& progress,
                              std::span<const base::Uuid> asset_ids);

// Serves the duplicate requests one at a time in arrival order, across projects, once the
// context's inference engine is published, answering each on its reply channel, until every
// sender is gone and the channel is empty. A per-scene pass whose scene is already queued
// again behind it, with only the same scan's passes of other scenes and counts between, is
// left to that later request: its photos are only counted. Keeps each project's assessments
// between its per-scene passes until a Finish or a clearing Reset. Requests the platform,
// the flag or the capability rule out are answered as done. Once `shutdown` fires, a pass
// under way stops before its next photo and writes nothing.
boost::asio::awaitable<void> duplicate_runner(
    base::mpsc::Receiver<DuplicateDetectionRequest> requests,
    std::shared_ptr<const ScanContext> context, base::StopToken shutdown = {});

// Waits until no duplicate pass runs on a blocking thread any more (a runner's cancellation
// leaves its pass running there until it sees the stop), at most `timeout`; true when none
// is left. The engine's stop waits here before the models and the database go.
bool wait_for_duplicate_passes(std::chrono::steady_clock::duration timeout);

// True when this platform meets the first requirement set of the duplicate_detection
// capability (the models aside).
bool duplicate_detection_supported(const capabilities::Capabilities& capabilities);

// True when the duplicateDetection flag is on and the duplicate_detection capability is
// usable.
bool duplicate_detection_enabled(const ScanContext& context);

// True when the four duplicate-detection models are built.
bool duplicate_models_loaded(const ml::InferenceEngine& engine);

// Builds the duplicate-detection models that are still missing, on a blocking thread.
// Never fails: a model that cannot be built stays missing (the loader logs it), and a
// load that ends abnormally is logged here.
boost::asio::awaitable<void> load_duplicate_models(std::shared_ptr<ml::InferenceEngine> engine);

// Once the inference engine is built, loads the duplicate-detection models whenever the
// duplicateDetection flag is on and the duplicate_detection capability is usable, checking
// again on every flag or capability change until all four are built. Ends then, or when
// either change source closes; a context without an engine or capabilities ends at once.
boost::asio::awaitable<void> prewarm_duplicate_models(std::shared_ptr<const ScanContext> context);

}  // namespace tavo::engine::scan
