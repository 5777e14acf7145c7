#include "engine/catalogs/preset_assembly/drive_task.hpp"

#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/scan/scanner/scanner.hpp"

namespace tavo::engine::catalogs::preset_assembly {

namespace fs = std::filesystem;

namespace {

// Queues one drive for catalog discovery and counts it as work until discovery is through
// with it. The send never waits; a discovery that is gone loses the request.
boost::asio::awaitable<void> queue_drive(PresetAssemblySession& session, const std::string& path) {
    co_await modify_state(session, [&](PresetAssemblyState& state) {
        DriveScanRequest request{fs::path(path), false};
        if (session.drive_requests_tx.try_send(std::move(request)) == base::SendStatus::Sent) {
            ++state.drive_requests_queued;
        }
    });
}

boost::asio::awaitable<void> replace_mounted_drives(PresetAssemblySession& session,
                                                    scan::DriveMap drives) {
    co_await modify_state(
        session, [&](PresetAssemblyState& state) { state.mounted_drives = std::move(drives); });
}

bool is_root(const std::string& mount_path) { return fs::path(mount_path) == fs::path("/"); }

// The drives of a copy of the map that are searched: those with a mount path other than the
// root, whose catalogs the home search finds.
// With `caught_up`, only drives never seen before are queued, and their keys are noted there.
boost::asio::awaitable<void> queue_listed_drives(PresetAssemblySession& session,
                                                 const scan::DriveMap& drives,
                                                 std::set<std::string>& seen,
                                                 std::set<std::string>* caught_up) {
    const bool only_unseen = caught_up != nullptr;
    for (const auto& [key, drive] : drives) {
        const bool new_key = seen.insert(key).second;
        if (only_unseen && !new_key) continue;
        if (!drive.mount_path) continue;
        if (is_root(*drive.mount_path)) {
            TAVO_DEBUG(kLogTarget,
                       "skipping main '/' drive on mac as it's covered by spotlight search");
            continue;
        }
        TAVO_DEBUG(kLogTarget, "sending {} drive '{}' to catalog scan task",
                   only_unseen ? "missed" : "initial", *drive.mount_path);
        if (caught_up != nullptr) caught_up->insert(key);
        co_await queue_drive(session, *drive.mount_path);
    }
}

std::string debug_mount_path(const std::optional<os::DriveInfo>& drive) {
    if (!drive || !drive->mount_path) return "None";
    return fmt::format("Some({})", base::debug_quoted(*drive->mount_path));
}

// The event loop: success when the events stop for good, or the failed send.
boost::asio::awaitable<TaskOutcome> drive_task(PresetAssemblySession& session,
                                               base::broadcast::Receiver<scan::DriveEvent> events,
                                               std::set<std::string> seen) {
    const auto& scanner = *session.services.scanner;
    // Drives queued when catching up after missed events, whose own mount events may still
    // be on their way: those events are not queued a second time.
    std::set<std::string> caught_up;
    for (;;) {
        auto received = co_await base::async_recv(events);
        if (received.status() == base::RecvStatus::Lagged) {
            // Mounts may have been missed: what the map holds now and was never seen is
            // searched all the same.
            auto drives = co_await scanner.snapshot_drives();
            co_await queue_listed_drives(session, drives, seen, &caught_up);
            co_await replace_mounted_drives(session, std::move(drives));
            continue;
        }
        if (!received.ok()) co_return std::nullopt;
        scan::DriveEvent event = std::move(received).value();
        co_await replace_mounted_drives(session, co_await scanner.snapshot_drives());
        if (event.unmounted) {
            TAVO_DEBUG(kLogTarget, "drive unmounted '{}'", debug_mount_path(event.drive));
            // Each message is named before its co_await: some optimising compilers destroy a braced
            // temporary inside one twice.
            message::DriveUnmounted unmounted{event.drive};
            if (auto failed = co_await send(session, std::move(unmounted))) {
                co_return failed;
            }
            continue;
        }
        bool queued_already = false;
        if (event.drive) {
            const auto key = scan::drive_key(*event.drive);
            seen.insert(key);
            queued_already = caught_up.erase(key) > 0;
        }
        if (event.drive && event.drive->mount_path && !queued_already) {
            TAVO_DEBUG(kLogTarget, "sending mounted drive '{}' to catalog scan task",
                       *event.drive->mount_path);
            co_await queue_drive(session, *event.drive->mount_path);
        }
        message::DriveMounted mounted{event.drive};
        if (auto failed = co_await send(session, std::move(mounted))) {
            co_return failed;
        }
    }
}

}  // namespace

boost::asio::awaitable<PresetAssemblyError> mount_and_unmount_drive_task(
    PresetAssemblySession& session) {
    TAVO_INFO(kLogTarget, "mount/unmount task starting");
    const auto& scanner = *session.services.scanner;
    // Subscribed before the copy is taken: a drive mounted in between comes as an event.
    auto events = scanner.subscribe_drives();
    auto drives = co_await scanner.snapshot_drives();
    std::set<std::string> seen;
    co_await queue_listed_drives(session, drives, seen, nullptr);
    co_await replace_mounted_drives(session, std::move(drives));
    if (auto failed = co_await drive_task(session, std::move(events), std::move(seen))) {
        co_return std::move(*failed);
    }
    co_return PresetAssemblyError::drive_task_no_events();
}

}  // namespace tavo::engine::catalogs::preset_assembly
