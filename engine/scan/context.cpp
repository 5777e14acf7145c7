/*
 * Sets up the two process-wide thread pools for blocking scan work, derives the context of each
 * new scan, and builds the requests a scan sends to the duplicate task. The pools are created on
 * first use and shared by their callers. A request copies the interruption flag and progress
 * pointers of the context it is given, so it must be built from the context for_new_scan returned
 * for that scan; built from another, it would follow that one's cancellation and progress.
 */
#include "engine/scan/context.hpp"

#include <algorithm>

namespace tavo::engine::scan {
namespace {

// The scans' threads run below the engine's others, as its model workers do: a scan takes
// every core it is given, and the window's requests (its listing polled while the scan
// commits) must still be served at once beside it. On an idle core the scan runs as fast.
constexpr int kScanNiceIncrement = 10;

}  // namespace

// Callers get a copy of a heap-held pointer that is never deleted, so the count cannot reach zero
// and the pool's destructor does not run at exit.
std::shared_ptr<base::BlockingPool> shared_scan_blocking_pool() {
    // Lives as long as the process: blocking work still running at exit is not waited for.
    static auto* pool =
        new std::shared_ptr<base::BlockingPool>(std::make_shared<base::BlockingPool>(
            "tavo-revera-engin-scan-blocking", kScanBlockingThreads, kScanNiceIncrement));
    return *pool;
}

std::shared_ptr<base::BlockingPool> photo_scan_blocking_pool() {
    // Its threads start on demand.
    static const auto pool = std::make_shared<base::BlockingPool>("tavo-revera-engin-asset-scan",
                                                                  64, kScanNiceIncrement);
    return pool;
}

bool wait_for_scan_blocking_work(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // This wait may use up the whole timeout and the next gets what remains: of 5 s with 3 s spent
    // here, 2 s.
    const bool photos = photo_scan_blocking_pool()->wait_idle_for(timeout);
    // Clamped to zero, as the first wait may end past the deadline.
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    // The call stands before `photos` so that && cannot skip it: this pool is asked even when the
    // photo pool timed out.
    return shared_scan_blocking_pool()->wait_idle_for(left) && photos;
}

base::BlockingPool& ScanContext::blocking_pool() const {
    return blocking ? *blocking : *shared_scan_blocking_pool();
}

std::shared_ptr<const ScanContext> ScanContext::for_new_scan() const {
    // The copy duplicates pointers, not what they point to, so the four replaced below keep two
    // scans apart. With a shared flag, cancelling one scan would also interrupt the other.
    auto next = std::make_shared<ScanContext>(*this);
    next->timings = std::make_shared<ScanTimings>(ScanTimings{std::chrono::steady_clock::now()});
    next->bgu_reference_stats = std::make_shared<BguReferenceStats>();
    next->interrupted = std::make_shared<std::atomic<bool>>(false);
    next->duplicate_progress = std::make_shared<DuplicateProgress>();
    return next;
}

DuplicateDetectionRequest DuplicateDetectionRequest::reset(
    const ScanContext& context, const base::Uuid& project_id, bool clear,
    base::oneshot::Sender<DuplicateReply> reply) {
    DuplicateDetectionRequest request{
        project_id, {}, context.interrupted, context.duplicate_progress};
    request.kind = Kind::Reset;
    request.clear = clear;
    request.reply = std::move(reply);
    return request;
}

DuplicateDetectionRequest DuplicateDetectionRequest::incremental(
    const ScanContext& context, const base::Uuid& project_id, const base::Uuid& asset_id,
    base::oneshot::Sender<DuplicateReply> reply) {
    DuplicateDetectionRequest request{
        project_id, {}, context.interrupted, context.duplicate_progress};
    request.kind = Kind::Incremental;
    request.asset_id = asset_id;
    request.reply = std::move(reply);
    return request;
}

DuplicateDetectionRequest DuplicateDetectionRequest::finish(
    const ScanContext& context, const base::Uuid& project_id,
    base::oneshot::Sender<DuplicateReply> reply) {
    DuplicateDetectionRequest request{
        project_id, {}, context.interrupted, context.duplicate_progress};
    request.kind = Kind::Finish;
    request.reply = std::move(reply);
    return request;
}

DuplicateDetectionRequest DuplicateDetectionRequest::count(const ScanContext& context,
                                                           const base::Uuid& project_id,
                                                           std::vector<base::Uuid> asset_ids) {
    // The kind stays at its default, Count, and the reply sender stays empty. The values go by
    // position and so depend on the order of the struct's first four members.
    return DuplicateDetectionRequest{project_id, std::move(asset_ids), context.interrupted,
                                     context.duplicate_progress};
}

DuplicateDetectionRequest DuplicateDetectionRequest::per_scene(const ScanContext& context,
                                                               const base::Uuid& project_id,
                                                               std::vector<base::Uuid> asset_ids,
                                                               std::int32_t scene) {
    DuplicateDetectionRequest request{project_id, std::move(asset_ids), context.interrupted,
                                      context.duplicate_progress};
    request.kind = Kind::PerScene;
    request.scene = scene;
    return request;
}

}  // namespace tavo::engine::scan
