#pragma once
// The drives mounted while the engine runs. The platform's mount loop reports every mount
// and unmount on the drive-event channel; `watch_drive_events` tells the front-end of
// each ("drive_mounted", "drive_unmounted") and, for preset assembly, keeps the
// mounted-drives map and passes each event on to the drive broadcast.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/rw_lock.hpp"
#include "base/error.hpp"
#include "engine/sse/notifier.hpp"
#include "feature-flags/feature_flags.hpp"
#include "os/disk.hpp"
#include "os/mount.hpp"

namespace tavo::engine::scan {

// A drive mounted (or its description changed) or gone; `drive` is absent when the mount
// loop could not describe the disk.
struct DriveEvent {
    bool unmounted = false;
    std::optional<os::DriveInfo> drive;

    friend bool operator==(const DriveEvent&, const DriveEvent&) = default;
};

// The key a drive is filed under: its volume UUID, else its mount path, else "unknown".
std::string drive_key(const os::DriveInfo& drive);

// The mounted drives by drive_key, in byte order of the keys.
using DriveMap = std::map<std::string, os::DriveInfo>;

// How the mounted drives are listed afresh.
using DriveLister = std::function<std::variant<std::vector<os::DriveInfo>, os::DiskError>()>;

// The mounted-drives map behind an asynchronous read-write lock: any number of readers at
// once, one writer alone, and a waiting writer holds back the readers that come after it.
class MountedDrives {
  public:
    // Lists the drives of this machine.
    MountedDrives();
    explicit MountedDrives(DriveLister lister) : list_(std::move(lister)) {}

    // Files the drive under its key, replacing the entry of the same key.
    boost::asio::awaitable<void> insert(const os::DriveInfo& drive);
    // Removes the entry under the drive's key, if any.
    boost::asio::awaitable<void> remove(const os::DriveInfo& drive);
    // Lists the drives while holding the write lock and files each under its key (the
    // entries of drives no longer listed stay); returns a copy of the map. A failed
    // listing leaves the map as it was and is returned.
    boost::asio::awaitable<base::Result<DriveMap>> refresh();
    // A copy of the map.
    boost::asio::awaitable<DriveMap> snapshot();

  private:
    DriveLister list_;
    base::RwLock lock_;
    DriveMap drives_;  // guarded by lock_
};

// Tells the front-end of every drive event; with preset assembly enabled (asked once, at
// start) also files the drive in the map or removes it, then sends the event on the
// broadcast, in that order. Ends when the drive-event channel closes. A null notifier
// sends no server-sent events.
boost::asio::awaitable<void> watch_drive_events(feature_flags::FeatureFlags flags,
                                                std::shared_ptr<MountedDrives> drives,
                                                base::broadcast::Sender<DriveEvent> broadcast,
                                                std::shared_ptr<sse::SseNotifier> notifier,
                                                base::mpsc::Receiver<DriveEvent> events);

// Runs the platform's mount loop over `source` on a thread of its own and forwards each
// of its events on `events`; ends when the mount loop ends (which closes the channel) or
// when nobody reads the events any more.
boost::asio::awaitable<void> disk_mount_loop(base::mpsc::Sender<DriveEvent> events,
                                             std::shared_ptr<os::MountEventSource> source);

}  // namespace tavo::engine::scan
