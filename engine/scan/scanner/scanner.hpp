#pragma once
// The scan engine's handle: what the operators and routes use to queue projects for
// scanning, stop watching a project's folder, publish the order in which the user looks
// at a project's photos, pause scanning around file operations and read the mounted
// drives. `Scanner::start` builds the channels between the scan tasks, their shared
// context, and spawns the tasks.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/watch.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/auth_store.hpp"
#include "db/pool.hpp"
#include "engine/scan/asset/preview_runner.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/drives.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/scan/project_runner.hpp"
#include "engine/scan/project_watcher.hpp"
#include "engine/scan/requests.hpp"
#include "engine/scan/tasks.hpp"
#include "feature-flags/feature_flags.hpp"
#include "feature-flags/features.hpp"

namespace tavo::engine::scan::project::pre_edit {
class StyledRenderService;
}

namespace tavo::engine::scan::scanner {

// A photo the user asked to see, for the preview runner to move ahead.
using AssetsRequest = asset::PreviewHint;

struct ScannerInputs {
    // The on-disk preview cache's folder; none, or a folder the cache cannot use, leaves
    // the scans without one.
    std::optional<std::filesystem::path> preview_cache_dir;
    ::tavo::db::ConnectionPool pool;
    // The API request rate of the last second.
    std::optional<base::watch::Receiver<float>> request_rate;
    std::shared_ptr<features::ActiveAssetPriority> active_asset;
    std::shared_ptr<scan::project::pre_edit::StyledRenderService> styled_render;
    feature_flags::FeatureFlags flags;
    feature_flags::Features features;
    std::shared_ptr<capabilities::Capabilities> capabilities;
    std::shared_ptr<sse::SseNotifier> notifier;
    // The ML processing pool: every scan task runs on it.
    boost::asio::any_io_executor ml_pool;
    std::optional<base::watch::Receiver<std::shared_ptr<ml::InferenceEngine>>> engine;
    // The preview runner's requests.
    base::mpsc::Receiver<AssetsRequest> preview_requests;
    cloud::AuthStore auth;
    EngineSettings edit_environment;
    std::shared_ptr<const cloud::Session> cloud;
    std::shared_ptr<scan::EditModelLoaderSlot> loader_slot;
    std::shared_ptr<analytics::AnalyticsSender> analytics;
    // Ends the scan tasks at engine shutdown.
    base::StopToken shutdown;
    // The project scan operations; none means the build's own.
    std::optional<ProjectScans> scans;
    // Where mounts and unmounts come from; none means this machine's mount table.
    std::shared_ptr<os::MountEventSource> mount_events;
    // Where the uploads the scans leave running claim their project; none: nobody deletes.
    std::shared_ptr<util::ProjectUploads> uploads;
};

// The sending sides the handle holds; every holder of the handle sees the same channels.
struct ScannerChannels {
    boost::asio::any_io_executor runtime;
    base::mpsc::Sender<ProjectScanRequest> project_queue;
    base::mpsc::Sender<WatchCmd> watcher;
    base::watch::Sender<ScanOrder> scan_order;
    base::mpsc::Sender<std::shared_ptr<PauseBarrier>> pause;
    std::shared_ptr<MountedDrives> drives;
    base::broadcast::Sender<DriveEvent> drive_broadcast;
    // To the project runner: none on a handle without one.
    base::mpsc::Sender<StopProjectScan> stops{};
    std::shared_ptr<RunningProject> running_project{};
    // Whether the disk holding the library is full; none on a handle without one.
    std::shared_ptr<LibraryDisk> library_disk{};
    std::shared_ptr<SignInWaits> sign_in_waits{};
};

class Scanner {
  public:
    // Builds every channel and the shared scan context, and spawns the scan tasks on the
    // ML processing pool. Called once, by the route builder.
    static std::shared_ptr<Scanner> start(ScannerInputs inputs);

    // A handle over channels the caller made (no task is started).
    explicit Scanner(ScannerChannels channels) : channels_(std::move(channels)) {}

    // Queues a scan of the project; the receiver learns the scan's outcome, or sees the
    // channel close when the request was superseded or the scan engine is gone (logged as
    // "Failed to enqueue project scan for project {}: {}").
    ScanCompletionReceiver enqueue_project(const base::Uuid& project_id, ScanReason reason) const;
    // The same for an ingestion's scan, which carries the ingestion's feed.
    ScanCompletionReceiver enqueue_ingestion(const base::Uuid& project_id,
                                             std::shared_ptr<IngestFeed> feed) const;

    // Asks the project watcher to stop watching the project's folder, without waiting. A
    // full or closed command channel loses the command after the warning "Failed to
    // unwatch project: {}".
    void unwatch_project(const base::Uuid& project_id) const;
    // Asks the project watcher to watch the project's folder and rescan the project after
    // changes, without waiting; like unwatch_project, a full or closed command channel
    // loses the command after the warning "Failed to watch project: {}".
    void watch_project(const base::Uuid& project_id) const;

    // Stops the project's scans for good, for a project being deleted: cancels a running
    // scan of it and blocks until that scan has wound down, so nothing of it goes on
    // afterwards, and refuses the project's later requests. Whether a scan was running.
    bool stop_project_scans(const base::Uuid& project_id) const;
    // Whether a scan of the project runs at this moment.
    [[nodiscard]] bool is_scanning(const base::Uuid& project_id) const;
    // Whether the disk holding the library is full, as the scans found; none on a handle
    // built without it.
    [[nodiscard]] const std::shared_ptr<LibraryDisk>& library_disk() const {
        return channels_.library_disk;
    }
    [[nodiscard]] const std::shared_ptr<SignInWaits>& sign_in_waits() const {
        return channels_.sign_in_waits;
    }

    // Publishes the order in which the user looks at the photos and wakes its readers,
    // even when the order is unchanged. Fails with "Failed to set new scan order value
    // ({}, {})" when nobody reads it.
    base::Result<void> set_sort_order(SortField field, bool descending) const;

    // Holds the scan engine still until the returned guard is dropped (or released):
    // waits until the runner has room for the barrier. Fails with "failed to send the
    // scan engine pause signal" when the runner is gone.
    base::Result<PauseGuard> pause() const;
    // The same, waiting for room without holding up the calling thread.
    boost::asio::awaitable<base::Result<PauseGuard>> async_pause() const;

    // The mounted drives: listed afresh first (a failed listing leaves the map as it was
    // and is returned), or only copied.
    boost::asio::awaitable<base::Result<DriveMap>> refresh_drives() const;
    boost::asio::awaitable<DriveMap> snapshot_drives() const;
    [[nodiscard]] base::broadcast::Receiver<DriveEvent> subscribe_drives() const;

    [[nodiscard]] const boost::asio::any_io_executor& runtime() const { return channels_.runtime; }

  private:
    ScanCompletionReceiver enqueue(ProjectScanRequest request, bool ingestion) const;
    mutable ScannerChannels channels_;
};

}  // namespace tavo::engine::scan::scanner
