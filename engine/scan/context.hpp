#pragma once
// The scan engine's shared context: what every scan stage and scan task reads (the
// database, the events, the queues to the photo and duplicate tasks, the engine-wide
// settings and services), and the per-scan copy the project runner derives for each scan.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/watch.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/auth_store.hpp"
#include "data/asset.hpp"
#include "db/pool.hpp"
#include "engine/scan/completion.hpp"
#include "engine/scan/disk_full.hpp"
#include "engine/scan/progress.hpp"
#include "engine/scan/requests.hpp"
#include "engine/scan/scan_model_warmup.hpp"
#include "engine/scan/sign_in_waits.hpp"
#include "feature-flags/feature_flags.hpp"
#include "feature-flags/features.hpp"

namespace tavo::capabilities {
class Capabilities;
}
namespace tavo::cloud {
class Session;
}
namespace tavo::ml {
class InferenceEngine;
}
namespace tavo::engine::sse {
class SseNotifier;
}
namespace tavo::engine::util {
class ProjectUploads;
}
namespace tavo::engine::cache {
class DiskPreviewCache;
}
namespace tavo::engine::analytics {
class AnalyticsSender;
}
namespace tavo::features {
class ActiveAssetPriority;
}

namespace tavo::engine::scan {
class EditModelLoaderSlot;

using Instant = std::chrono::steady_clock::time_point;

// The scan order as the scans and the preview runner read it, with the viewed photo.
struct ScanOrderHandle {
    base::watch::Receiver<ScanOrder> order;
    std::shared_ptr<features::ActiveAssetPriority> active_asset;
};

// The asset runner's one answer to a photo scan job: the photo as the scan left it on
// success; on failure the photo as the job carried it, with the error.
struct AssetScanCompletion {
    data::AssetGroup group;
    std::optional<base::Error> error;
};

// One photo scan job on the asset queue: one trip of one photo through its scan stages,
// answered once on `completion`. Displayed as "{label} ({id as 32 hex digits})"; the
// label is the photo's path.
struct AssetScanTask {
    std::string label;
    base::Uuid asset_id;
    base::Uuid project_id;
    // The photo with its files; the scan works on a copy of it.
    data::AssetGroup group{};
    // The stage bits the trip must reach; the bits the photo lacks lie within COMPLETE.
    data::AssetStatus target{};
    // The project asks for previews during the scan (only checked against a preview cache).
    bool generate_previews = false;
    // A member of the shoot-type sample: its subject-and-scene pass also computes the
    // semantic image embedding.
    bool sample_member = false;
    // Where the answer goes; an empty sender answers nobody.
    base::oneshot::Sender<AssetScanCompletion> completion{};
};

// A scan's progress through its duplicates stage: empty until the stage starts, then the
// stage's counter (which holds the stage's total) and the photos already counted.
struct DuplicateProgress {
    struct Stage {
        ProjectProgressCounter counter;
        std::set<base::Uuid> counted;
    };
    std::mutex mu;
    std::optional<Stage> stage;  // guarded by mu
};

struct ScanContext;

// The threads of the scans' shared blocking pool: enough for the metadata reads of a scan
// to overlap while its database work goes on.
inline constexpr std::size_t kScanBlockingThreads = 16;
// The process-wide pool every scan context shares unless it was given another.
std::shared_ptr<base::BlockingPool> shared_scan_blocking_pool();
// The process-wide pool of the photo scans: their passes, file and database work.
std::shared_ptr<base::BlockingPool> photo_scan_blocking_pool();
// Waits until no job runs or waits on the two pools above, at most `timeout`; true when none
// is left. A job's end wakes the coroutine waiting for it through that coroutine's executor,
// so the engine's stop waits here before the thread pools that run the scans go.
bool wait_for_scan_blocking_work(std::chrono::steady_clock::duration timeout);

// The duplicate task's answer to one request: the error of the work it did, if any.
using DuplicateReply = std::optional<base::Error>;

// One request of a scan to the duplicate task, with that scan's interruption flag and
// duplicates progress. The task answers on `reply` once it handled the request; since it
// handles requests in arrival order, an answer also means that every earlier request was
// handled. A reply channel closed unanswered means the task stopped first.
struct DuplicateDetectionRequest {
    enum class Kind : std::uint8_t {
        // Counts `asset_ids` towards the scan's duplicates stage.
        Count,
        // A scan starts: with `clear` set, what the task kept for the project is dropped.
        Reset,
        // Looks for duplicates of the one photo `asset_id`.
        Incremental,
        // The scan's scenes are done: the task drops what it kept for the project.
        Finish,
        // Looks for duplicates among `asset_ids`, the photos of the finished scene `scene`,
        // then counts them.
        PerScene,
    };

    base::Uuid project_id;
    std::vector<base::Uuid> asset_ids;
    std::shared_ptr<std::atomic<bool>> interrupted;
    std::shared_ptr<DuplicateProgress> progress;
    Kind kind = Kind::Count;
    bool clear = false;
    std::optional<base::Uuid> asset_id{};
    base::oneshot::Sender<DuplicateReply> reply{};
    // The scene number of a PerScene request, for its log lines.
    std::int32_t scene = 0;

    // The requests a project scan sends, carrying its flag and progress.
    static DuplicateDetectionRequest reset(const ScanContext& context, const base::Uuid& project_id,
                                           bool clear, base::oneshot::Sender<DuplicateReply> reply);
    static DuplicateDetectionRequest incremental(const ScanContext& context,
                                                 const base::Uuid& project_id,
                                                 const base::Uuid& asset_id,
                                                 base::oneshot::Sender<DuplicateReply> reply);
    static DuplicateDetectionRequest finish(const ScanContext& context,
                                            const base::Uuid& project_id,
                                            base::oneshot::Sender<DuplicateReply> reply);
    // Nobody waits for the answers of these two.
    static DuplicateDetectionRequest count(const ScanContext& context, const base::Uuid& project_id,
                                           std::vector<base::Uuid> asset_ids);
    static DuplicateDetectionRequest per_scene(const ScanContext& context,
                                               const base::Uuid& project_id,
                                               std::vector<base::Uuid> asset_ids,
                                               std::int32_t scene);
};

struct ScanContext {
    // Absent when no preview-cache folder was given or the cache could not be set up.
    std::shared_ptr<cache::DiskPreviewCache> preview_cache;
    ::tavo::db::ConnectionPool pool;
    std::shared_ptr<sse::SseNotifier> events;
    // The scans send through the shared, read-only context: a send leaves the context as
    // it is, so the two queue senders may be used through a const one.
    mutable base::mpsc::Sender<AssetScanTask> asset_queue;
    feature_flags::FeatureFlags flags;
    cloud::AuthStore auth;
    feature_flags::Features features;
    std::shared_ptr<capabilities::Capabilities> capabilities;
    std::shared_ptr<const cloud::Session> cloud;
    // Filled once the edit operator is built; until then the automatic pre-edit is skipped.
    std::shared_ptr<EditModelLoaderSlot> edit_model_loader;
    mutable base::mpsc::Sender<DuplicateDetectionRequest> duplicate_requests;
    std::shared_ptr<ScanTimings> timings;
    std::shared_ptr<ScanModelWarmup> model_warmup;
    std::shared_ptr<BguReferenceStats> bgu_reference_stats;
    // Set (release) by the runner just before it cancels this scan; work the scan handed
    // on reads it (acquire) and drops what it would still deliver.
    std::shared_ptr<std::atomic<bool>> interrupted;
    std::shared_ptr<DuplicateProgress> duplicate_progress;
    std::shared_ptr<analytics::AnalyticsSender> analytics;
    std::optional<base::watch::Receiver<std::shared_ptr<ml::InferenceEngine>>> engine;
    // The one pool of the scans' blocking work (database reads and writes, file reads,
    // grouping) for scenes, duplicates and people; none: the process-wide scan pool.
    std::shared_ptr<base::BlockingPool> blocking;
    // Where the uploads a scan leaves running (its ML previews) claim their project, so
    // that deleting the project stops and awaits them; none: nobody deletes.
    std::shared_ptr<util::ProjectUploads> uploads{};
    // Whether the disk holding the library is full, shared with the scanner's handle; none:
    // not told.
    std::shared_ptr<LibraryDisk> library_disk{};
    // The Cloud scans waiting for the sign-in, shared with the scanner's handle; none: not
    // told.
    std::shared_ptr<SignInWaits> sign_in_waits{};

    // `blocking`, or the process-wide scan pool when none was given.
    [[nodiscard]] base::BlockingPool& blocking_pool() const;

    // The context of one new scan: fresh timings (starting now), BGU statistics,
    // interruption flag and duplicate progress; every other field shared with this one.
    [[nodiscard]] std::shared_ptr<const ScanContext> for_new_scan() const;
};

}  // namespace tavo::engine::scan

template <>
struct fmt::formatter<tavo::engine::scan::ScanContext> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tavo::engine::scan::ScanContext&, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format("ScanContext", ctx);
    }
};

template <>
struct fmt::formatter<tavo::engine::scan::AssetScanTask> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const tavo::engine::scan::AssetScanTask& task, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(
            fmt::format("{} ({})", task.label, task.asset_id.to_simple()), ctx);
    }
};
