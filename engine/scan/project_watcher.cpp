/*
 * Turns folder changes into scan requests with one coroutine loop that owns the watches and the
 * countdowns. Folder watches call back on threads of their own and only put updates on an internal
 * channel; the loop takes commands and updates one at a time, so its maps need no lock. For a
 * change it reloads the project, starts a detached countdown and stops the project's previous one;
 * a countdown that runs out queues the request and waits for the outcome.
 */
#include "engine/scan/project_watcher.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "query/assets.hpp"
#include "query/projects.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
constexpr const char* kTarget = "tavo_revera_engin::scan::project_watcher";
constexpr const char* kChannelClosed = "channel closed";

// The watch of one project folder; dropping it stops the watch.
struct ProjectWatcher {
    fs::path folder;
    std::unique_ptr<os::FolderWatch> watch;
};

// Runs on the watch's own thread: only copies and queues, so that thread never waits for
// the loop.
void on_watch_event(const fs::path& folder, const base::Uuid& project_id,
                    base::mpsc::Sender<WatchedProjectUpdate>& updates,
                    base::Result<os::FolderEvent> event) {
    if (!event.ok()) {
        TAVO_WARN(kTarget, "a project watcher erred: {}", event.error().chain());
        return;
    }
    os::FolderEvent& change = event.value();
    const auto sent = updates.try_send(WatchedProjectUpdate{
        folder, project_id, std::move(change.paths), change.kind, change.detail});
    if (sent != base::SendStatus::Sent)
        TAVO_WARN(kTarget, "a project watcher cannot send an update: {}", kChannelClosed);
}

// No connection, a failed query and a missing row all reach the caller as errors. The missing row
// is worded as kRecordNotFound so that update can tell it apart and drop the watch; the other two
// leave the watch in place.
base::Result<query::projects::ProjectRow> load_project(::tavo::db::ConnectionPool& pool,
                                                       const base::Uuid& project_id,
                                                       const char* no_connection) {
    auto conn = pool.get();
    if (!conn.ok()) return std::move(conn).error().context(no_connection);
    TAVO_TRY(auto row, query::projects::select_project_by_id(**conn, project_id));
    if (!row) return base::Error(std::string(query::assets::kRecordNotFound));
    return std::move(*row);
}

// None for a project that is never watched: a package, or an archived project.
base::Result<std::optional<ProjectWatcher>> create_watcher(
    ::tavo::db::ConnectionPool& pool, const base::Uuid& project_id,
    const base::mpsc::Sender<WatchedProjectUpdate>& updates) {
    TAVO_TRY(auto row, load_project(pool, project_id,
                                    "Failed to get database connection while trying to create a "
                                    "ProjectWatcher"));
    const auto status = data::ProjectStatus::try_from(row.project.status);
    // A status that try_from does not accept counts as not archived, so such a local project is
    // still watched.
    if (row.project.project_type != data::ProjectType::Local ||
        (status.ok() && status->contains(data::ProjectStatus::ARCHIVED)))
        return std::optional<ProjectWatcher>();
    fs::path folder = row.project.path;
    // The handler owns copies of what it uses, as it is called after this function has returned.
    // It is mutable because on_watch_event takes the sender by non-const reference. The folder is
    // needed again below, so it is copied here and moved only at the end.
    auto handler = [folder, project_id,
                    updates = updates](base::Result<os::FolderEvent> event) mutable {
        on_watch_event(folder, project_id, updates, std::move(event));
    };
    TAVO_TRY(auto watch, os::FolderWatch::create(std::move(handler)));
    TAVO_TRY_VOID(watch->watch(folder));
    return std::optional<ProjectWatcher>(ProjectWatcher{std::move(folder), std::move(watch)});
}

// Waits out the delay, queues the scan request and waits for the scan's outcome. A stop
// of `cancel` (a newer change of the project) or of `shutdown` ends it quietly at either
// wait.
asio::awaitable<void> delayed_rescan(std::chrono::milliseconds delay,
                                     base::mpsc::Sender<ProjectScanRequest> project_queue,
                                     ProjectScanRequest request, ScanCompletionReceiver completion,
                                     base::StopToken cancel, base::StopToken shutdown) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto slept = co_await (timer.async_wait(asio::use_awaitable) || base::async_wait(cancel) ||
                           base::async_wait(shutdown));
    // Index 0 is the timer, 1 a newer change, 2 the shutdown. Leaving on 1 or 2 destroys the
    // request unsent.
    if (slept.index() != 0) co_return;

    // The project queue is unbounded: a send fails only once the queue is closed.
    if (project_queue.try_send(std::move(request)) != base::SendStatus::Sent) {
        TAVO_WARN(kTarget, "Cannot send scan task from project watcher: {}", kChannelClosed);
        co_return;
    }
    // Stopping during this wait does not withdraw the request, which is already in the queue: a
    // change made while the scan runs starts a new countdown and leads to a second request.
    auto outcome = co_await (base::async_recv(completion) || base::async_wait(cancel) ||
                             base::async_wait(shutdown));
    if (outcome.index() != 0) co_return;
    const auto& received = std::get<0>(outcome);
    // A failed scan was reported by the scan engine already.
    if (!received.ok()) TAVO_WARN(kTarget, "Watched project rescan failed: {}", kChannelClosed);
}

// The loop's state and the handling of one command or change. The methods are plain functions
// called one after the other, so none sees another's work half done, but the loop serves nothing
// else while one of them uses the database.
class WatcherLoop {
  public:
    WatcherLoop(::tavo::db::ConnectionPool pool,
                base::mpsc::Sender<ProjectScanRequest> project_queue,
                const ProjectWatcherOptions& options,
                base::mpsc::Sender<WatchedProjectUpdate> updates)
        : pool_(std::move(pool)),
          project_queue_(std::move(project_queue)),
          options_(options),
          updates_(std::move(updates)) {}

    void watch(const base::Uuid& project_id) {
        // A repeated Watch keeps the existing watch with the folder read when it was created. To
        // follow a changed project path, an Unwatch has to come first.
        if (watchers_.contains(project_id)) {
            TAVO_DEBUG(kTarget, "project {} is already being watched", project_id.to_hyphenated());
            return;
        }
        auto watcher = create_watcher(pool_, project_id, updates_);
        if (!watcher.ok()) {
            TAVO_WARN(kTarget, "Could not watch project {}: {}", project_id.to_hyphenated(),
                      watcher.error().chain());
            return;
        }
        if (!*watcher) {
            TAVO_DEBUG(kTarget, "project {} is archived or a package; not watched",
                       project_id.to_hyphenated());
            return;
        }
        TAVO_DEBUG(kTarget, "watching project {} at {}", project_id.to_hyphenated(),
                   (**watcher).folder.string());
        watchers_.insert_or_assign(project_id, std::move(**watcher));
    }

    void unwatch(const base::Uuid& project_id) {
        auto found = watchers_.find(project_id);
        if (found == watchers_.end()) return;
        // Taken out of the map before the call that can fail: the project counts as unwatched
        // either way, and a later Watch starts anew.
        ProjectWatcher watcher = std::move(found->second);
        watchers_.erase(found);
        if (auto removed = watcher.watch->unwatch(watcher.folder); !removed.ok()) {
            TAVO_WARN(kTarget, "project watcher erred when unwatching project {}: {}",
                      project_id.to_hyphenated(), removed.error().chain());
        }
        // A rescan already pending for the project goes on.
    }

    void update(const asio::any_io_executor& ex, const WatchedProjectUpdate& update) {
        if (removes_watched_folder(update)) return;
        // Any failure here skips this change alone: no countdown starts, and one already running
        // keeps its time.
        auto row = load_project(pool_, update.project_id,
                                "Could not connect to db from project watcher before rescan");
        if (!row.ok()) {
            TAVO_WARN(kTarget, "Could not rescan watched project {}: {}",
                      update.project_id.to_hyphenated(), row.error().chain());
            // A project deleted while watched is not watched any more.
            if (query::assets::is_not_found(row.error())) watchers_.erase(update.project_id);
            return;
        }
        const base::Uuid project_id = row->project.id;
        TAVO_TRACE(kTarget, "enqueueing a project scan for project '{}'", project_id.to_simple());
        auto [done_tx, done_rx] = base::oneshot::channel<base::Result<void>>();
        ProjectScanRequest request{project_id, nullptr, std::move(done_tx), ScanReason::update()};
        base::StopSource cancel;
        // The coroutine takes its arguments by value, since it may still be running when this
        // object is gone.
        asio::co_spawn(ex,
                       delayed_rescan(options_.delay, project_queue_, std::move(request),
                                      std::move(done_rx), cancel.token(), options_.shutdown),
                       asio::detached);
        // The newer countdown replaces the older one, which stops waiting (whether for its
        // delay or for its scan); one that already ended is not affected.
        auto [older, inserted] = pending_.try_emplace(project_id, cancel);
        // With the default delay of 10 s and changes at 0 s and 4 s, the first inserts its source;
        // the second finds it, stops it and stores its own, and the one request goes out at 14 s.
        if (!inserted) {
            older->second.request_stop();
            older->second = cancel;
        }
    }

    // The loop's end: the watches stop; the pending rescans run to their end.
    void finish() {
        // Drops the stop sources without calling request_stop on them, which is what lets the
        // countdowns go on. Only the shutdown token can cut them short from here.
        pending_.clear();
        watchers_.clear();
    }

  private:
    ::tavo::db::ConnectionPool pool_;
    base::mpsc::Sender<ProjectScanRequest> project_queue_;
    // Refers to the options in the frame of project_watcher_loop, which must outlive this object.
    const ProjectWatcherOptions& options_;
    base::mpsc::Sender<WatchedProjectUpdate> updates_;
    std::map<base::Uuid, ProjectWatcher> watchers_;
    // The stop of each project's latest countdown. An entry stays after its rescan has ended,
    // until the next change replaces it or finish clears it.
    std::map<base::Uuid, base::StopSource> pending_;
};

}  // namespace

bool removes_watched_folder(const WatchedProjectUpdate& update) {
    if (update.kind != os::FolderEvent::Kind::Removed ||
        update.detail != os::FolderEvent::Detail::Folder)
        return false;
    // One matching path is enough. For a watch on /photos/a, a folder removal naming /photos/a
    // gives true; one naming only /photos/a/raw gives false and leads to a rescan.
    return std::any_of(update.paths.begin(), update.paths.end(), [&](const fs::path& path) {
        return os::same_path(path, update.project_path);
    });
}

asio::awaitable<void> project_watcher_loop(::tavo::db::ConnectionPool pool,
                                           base::mpsc::Receiver<WatchCmd> commands,
                                           base::mpsc::Sender<ProjectScanRequest> project_queue,
                                           ProjectWatcherOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    // The loop holds a sender of its own, so the change channel never closes under it.
    auto [update_tx, updates] = base::mpsc::unbounded<WatchedProjectUpdate>();
    WatcherLoop loop(std::move(pool), std::move(project_queue), options, std::move(update_tx));

    for (;;) {
        std::optional<std::size_t> source;
        while (!source) {
            // The keys are collected before readiness is tested; the other way round, a message
            // could arrive between the test and the wait with no key held for it. After waking,
            // readiness is tested again.
            std::vector<base::EventKey> keys;
            keys.emplace_back(commands.readable_event());
            keys.emplace_back(updates.readable_event());
            source = options.select.pick({commands.ready(), updates.ready()});
            if (!source) co_await base::async_wait_any(std::move(keys));
        }
        if (*source == 0) {
            auto received = commands.try_recv();
            // Changes still queued at this point are not served any more.
            if (received.status() == base::RecvStatus::Closed) break;
            if (!received.ok()) continue;
            const WatchCmd& command = received.value();
            if (command.kind == WatchCmd::Kind::Watch)
                loop.watch(command.project_id);
            else
                loop.unwatch(command.project_id);
            continue;
        }
        auto received = updates.try_recv();
        if (received.ok()) loop.update(ex, received.value());
    }

    TAVO_INFO(kTarget, "WatchCmd sender has closed");
    TAVO_INFO(kTarget, "exiting project watcher loop");
    loop.finish();
}

}  // namespace tavo::engine::scan
