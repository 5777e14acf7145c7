#include "engine/scan/drives.hpp"

#include <thread>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_name.hpp"
#include "engine/sse/system_events.hpp"

namespace tavo::engine::scan {

std::string drive_key(const os::DriveInfo& drive) {
    if (drive.volume_uuid) return *drive.volume_uuid;
    if (drive.mount_path) return *drive.mount_path;
    return "unknown";
}

MountedDrives::MountedDrives() : MountedDrives([] { return os::list_drives(); }) {}

boost::asio::awaitable<void> MountedDrives::insert(const os::DriveInfo& drive) {
    auto hold = co_await lock_.write();
    drives_[drive_key(drive)] = drive;
}

boost::asio::awaitable<void> MountedDrives::remove(const os::DriveInfo& drive) {
    auto hold = co_await lock_.write();
    drives_.erase(drive_key(drive));
}

boost::asio::awaitable<base::Result<DriveMap>> MountedDrives::refresh() {
    auto hold = co_await lock_.write();
    // Listed under the lock, so that a drive event arriving meanwhile is applied after
    // the listed entries.
    auto listed = list_();
    if (auto* error = std::get_if<os::DiskError>(&listed)) co_return os::to_error(*error);
    for (auto& drive : std::get<std::vector<os::DriveInfo>>(listed)) {
        std::string key = drive_key(drive);
        drives_[std::move(key)] = std::move(drive);
    }
    DriveMap copy = drives_;
    hold.release();
    co_return copy;
}

boost::asio::awaitable<DriveMap> MountedDrives::snapshot() {
    auto hold = co_await lock_.read();
    DriveMap copy = drives_;
    hold.release();
    co_return copy;
}

boost::asio::awaitable<void> watch_drive_events(feature_flags::FeatureFlags flags,
                                                std::shared_ptr<MountedDrives> drives,
                                                base::broadcast::Sender<DriveEvent> broadcast,
                                                std::shared_ptr<sse::SseNotifier> notifier,
                                                base::mpsc::Receiver<DriveEvent> events) {
    const bool keep_map = flags.is_enabled(feature_flags::FeatureFlagKind::PresetAssembly);
    for (;;) {
        auto received = co_await base::async_recv(events);
        if (!received.ok()) co_return;
        DriveEvent event = std::move(received).value();
        // The front-end hears first, then the map changes, then the broadcast goes out: a
        // subscriber that copies the map on an event sees that event's change.
        if (notifier) {
            if (event.unmounted)
                sse::notify_drive_unmounted(*notifier, event.drive);
            else
                sse::notify_drive_mounted(*notifier, event.drive);
        }
        if (!keep_map) continue;
        if (event.drive) {
            if (event.unmounted)
                co_await drives->remove(*event.drive);
            else
                co_await drives->insert(*event.drive);
        }
        // Nobody subscribed: the event is dropped.
        broadcast.send(std::move(event));
    }
}

boost::asio::awaitable<void> disk_mount_loop(base::mpsc::Sender<DriveEvent> events,
                                             std::shared_ptr<os::MountEventSource> source) {
    auto [mount_tx, mount_rx] = base::mpsc::unbounded<os::MountEvent>();
    // The mount loop blocks between events; it ends by itself once this side is gone and
    // the next event finds nobody to take it.
    std::thread([tx = std::move(mount_tx), source = std::move(source)]() mutable {
        base::name_current_thread("tavo-mount-loop");
        os::mount_loop(std::move(tx), std::move(source));
    }).detach();
    for (;;) {
        auto received = co_await base::async_recv(mount_rx);
        if (!received.ok()) co_return;
        os::MountEvent mounted = std::move(received).value();
        DriveEvent event{mounted.kind == os::MountEventKind::Disappeared, std::move(mounted.drive)};
        if (events.try_send(std::move(event)) != base::SendStatus::Sent) co_return;
    }
}

}  // namespace tavo::engine::scan
