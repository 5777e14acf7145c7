#pragma once
// The project watcher: a recursive folder watch on every project it is told to watch, and
// a rescan of that project (reason `Update`) once its folder has been quiet for the rescan
// delay after a change. A burst of changes gives one scan request: each change restarts
// the project's countdown.
//
// A command or change that cannot be served (a project folder that is missing, a project
// deleted while watched, no database connection in time) is logged and skipped: the loop
// keeps watching every other project.

#include <chrono>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/select.hpp"
#include "base/concurrency/stop.hpp"
#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "engine/scan/requests.hpp"
#include "os/folder_watch.hpp"

namespace tavo::engine::scan {

// One change that a project's watch saw.
struct WatchedProjectUpdate {
    std::filesystem::path project_path;  // the watched folder
    base::Uuid project_id;
    std::vector<std::filesystem::path> paths;
    os::FolderEvent::Kind kind;
    os::FolderEvent::Detail detail;
};

// Whether the update reports the watched folder itself gone (a folder removal naming the
// project's folder, compared component by component): nothing is left to rescan.
bool removes_watched_folder(const WatchedProjectUpdate& update);

inline constexpr std::chrono::milliseconds kRescanDelay{10000};

struct ProjectWatcherOptions {
    // The quiet time after a project's last change before its rescan is requested.
    std::chrono::milliseconds delay = kRescanDelay;
    // Which of the commands and the changes is served first when both are ready.
    base::FairSelect select;
    // Ends the waits of the rescans still pending at engine shutdown.
    base::StopToken shutdown;
};

// The watcher task: serves `WatchCmd::Watch` and `WatchCmd::Unwatch` and the changes of
// the watched folders until the command channel closes; then stops every watch and ends,
// leaving the rescans already started to run to their end.
boost::asio::awaitable<void> project_watcher_loop(
    ::tavo::db::ConnectionPool pool, base::mpsc::Receiver<WatchCmd> commands,
    base::mpsc::Sender<ProjectScanRequest> project_queue, ProjectWatcherOptions options = {});

}  // namespace tavo::engine::scan
