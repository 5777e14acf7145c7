#include "engine/scan/tasks.hpp"

#include <set>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> scan_unavailable(ProjectScanInputs) {
    co_return base::Error("The project scan pipeline is not available in this build");
}

}  // namespace

std::string drive_key(const os::DriveInfo& drive) {
    if (drive.volume_uuid) return *drive.volume_uuid;
    if (drive.mount_path) return *drive.mount_path;
    return "unknown";
}

void MountedDrives::apply(const DriveEvent& event) {
    if (!event.drive) return;
    std::lock_guard lock(mu_);
    if (event.kind == DriveEvent::Kind::Mounted)
        drives_[drive_key(*event.drive)] = *event.drive;
    else
        drives_.erase(drive_key(*event.drive));
}

std::vector<os::DriveInfo> MountedDrives::snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<os::DriveInfo> out;
    out.reserve(drives_.size());
    for (const auto& [key, drive] : drives_) out.push_back(drive);
    return out;
}

asio::awaitable<void> asset_runner(base::mpsc::Receiver<AssetScanTask> tasks) {
    for (;;) {
        auto received = co_await base::async_recv(tasks);
        if (!received.ok()) co_return;
        TAVO_DEBUG("tavo_revera_engin::scan::asset_runner", "Received asset scan task {}",
                   received.value());
    }
}

asio::awaitable<void> run_duplicate_detection(
    base::mpsc::Receiver<DuplicateDetectionRequest> requests) {
    for (;;) {
        auto received = co_await base::async_recv(requests);
        if (!received.ok()) co_return;
    }
}

asio::awaitable<void> project_watcher(base::mpsc::Receiver<WatchCmd> commands,
                                      base::mpsc::Sender<ProjectScanRequest> project_queue) {
    // Held for as long as the watcher lives: rescans of changed folders go on it.
    const auto rescans = std::move(project_queue);
    std::set<base::Uuid> watched;
    for (;;) {
        auto received = co_await base::async_recv(commands);
        if (!received.ok()) co_return;
        const WatchCmd& command = received.value();
        if (command.kind == WatchCmd::Kind::Watch)
            watched.insert(command.project_id);
        else
            watched.erase(command.project_id);
    }
}

asio::awaitable<void> watch_drive_events(std::shared_ptr<MountedDrives> drives,
                                         base::broadcast::Sender<DriveEvent> broadcast,
                                         base::mpsc::Receiver<DriveEvent> events) {
    for (;;) {
        auto received = co_await base::async_recv(events);
        if (!received.ok()) co_return;
        drives->apply(received.value());
        broadcast.send(received.value());
    }
}

ProjectScans unavailable_project_scans() {
    return ProjectScans{scan_unavailable, scan_unavailable};
}

}  // namespace tavo::engine::scan
