#pragma once
// The least forms of the scan engine's other tasks, enough for the wiring of the scanner:
// each serves its channel with the channel's own semantics and ends when the channel
// closes. The per-photo pipeline, duplicate detection, the model warm-ups, the folder
// watch and the project scan itself replace them as they are built.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/watch.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/project_runner.hpp"
#include "engine/scan/requests.hpp"
#include "os/disk.hpp"

namespace tavo::engine::scan {

// A drive mounted or gone; `drive` is absent when its description could not be read.
struct DriveEvent {
    enum class Kind { Mounted, Unmounted };
    Kind kind;
    std::optional<os::DriveInfo> drive;
};

// The key a drive is filed under: its volume UUID, else its mount path, else "unknown".
std::string drive_key(const os::DriveInfo& drive);

// The drives mounted now, by drive_key.
class MountedDrives {
  public:
    void apply(const DriveEvent& event);
    [[nodiscard]] std::vector<os::DriveInfo> snapshot() const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, os::DriveInfo> drives_;  // guarded by mu_
};

// Takes the photo scan jobs one at a time, so that the project scan can hand on its next
// job only once the previous one was taken.
boost::asio::awaitable<void> asset_runner(base::mpsc::Receiver<AssetScanTask> tasks);

// Serves the duplicate requests until the channel closes.
boost::asio::awaitable<void> run_duplicate_detection(
    base::mpsc::Receiver<DuplicateDetectionRequest> requests);

// Keeps the set of watched projects from the watch commands.
boost::asio::awaitable<void> project_watcher(base::mpsc::Receiver<WatchCmd> commands,
                                             base::mpsc::Sender<ProjectScanRequest> project_queue);

// Keeps the mounted-drives map from the drive events and passes each event on to the
// drive broadcast.
boost::asio::awaitable<void> watch_drive_events(std::shared_ptr<MountedDrives> drives,
                                                base::broadcast::Sender<DriveEvent> broadcast,
                                                base::mpsc::Receiver<DriveEvent> events);

// The project scan operations while the scan pipeline is not part of the build: every
// scan fails with "The project scan pipeline is not available in this build", so the
// project is marked failed rather than reported scanned.
ProjectScans unavailable_project_scans();

}  // namespace tavo::engine::scan
