#include "engine/scan/project_runner.hpp"

#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/prepare.hpp"
#include "engine/sse/asset_events.hpp"
#include "engine/sse/notifier.hpp"
#include "query/projects.hpp"
#include "query/scan_status.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr const char* kTarget = "tavo_revera_engin::scan::project_runner";

// Runs one scan to its outcome; a scan dropped by the runner (`dropped` fired) leaves none.
asio::awaitable<void> run_scan(ProjectScanOperation operation, ProjectScanInputs inputs,
                               base::StopToken dropped,
                               std::optional<base::Result<void>>& outcome) {
    try {
        auto scan = operation(std::move(inputs));
        outcome = co_await std::move(scan);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted && dropped.stop_requested()) co_return;
        outcome = base::detail::task_failed("project scan", e.what());
    } catch (const std::exception& e) {
        outcome = base::detail::task_failed("project scan", e.what());
    } catch (...) {
        outcome = base::detail::task_failed("project scan", "unknown exception");
    }
}

// Runs one scan and reports its outcome on `done`, unless the runner drops it first:
// then the scan is cancelled wherever it waits, and nothing is reported.
asio::awaitable<void> drive_scan(ProjectScanOperation operation, ProjectScanInputs inputs,
                                 base::mpsc::Sender<base::Result<void>> done,
                                 base::StopToken dropped, base::oneshot::Sender<bool> ended) {
    // Closes when the scan has wound down, however it ended.
    base::oneshot::Sender<bool> ended_on_exit = std::move(ended);
    std::optional<base::Result<void>> outcome;
    co_await (run_scan(std::move(operation), std::move(inputs), dropped, outcome) ||
              base::async_wait(dropped));
    if (outcome && !dropped.stop_requested()) done.try_send(std::move(*outcome));
}

// Drops the scan it was made for when destroyed, unless the scan already ended.
class ScanDropper {
  public:
    ScanDropper() = default;
    ScanDropper(ScanDropper&& other) noexcept
        : source_(other.source_), armed_(std::exchange(other.armed_, false)) {}
    ScanDropper& operator=(ScanDropper&& other) noexcept {
        if (this != &other) {
            if (armed_) source_.request_stop();
            source_ = other.source_;
            armed_ = std::exchange(other.armed_, false);
        }
        return *this;
    }
    ScanDropper(const ScanDropper&) = delete;
    ScanDropper& operator=(const ScanDropper&) = delete;
    ~ScanDropper() {
        if (armed_) source_.request_stop();
    }
    [[nodiscard]] base::StopToken token() const { return source_.token(); }
    // The scan ended by itself: nothing to drop.
    void release() { armed_ = false; }

  private:
    base::StopSource source_;
    bool armed_ = true;
};

struct RunningScan {
    ProjectScanRequest request;
    ScanDropper cancel;
    base::mpsc::Receiver<base::Result<void>> done;
    std::shared_ptr<std::atomic<bool>> interrupted;
    Instant started;
    // Closes once the scan's coroutine has ended.
    base::oneshot::Receiver<bool> ended;
};

// The FAILED bit goes with the project's record to the clients; the failures of this
// path are only logged.
void record_failure(const ScanContext& context, const base::Uuid& project_id,
                    const base::Error& error) {
    {
        auto pool = context.pool;
        auto conn = pool.get();
        if (!conn.ok()) {
            TAVO_WARN(kTarget, "Failed to get db connection in project runner: {}",
                      conn.error().chain());
        } else if (auto added = query::scan_status::add_project_scan_status(
                       **conn, project_id, data::ProjectStatus::FAILED);
                   !added.ok()) {
            TAVO_WARN(kTarget, "Failed to set project status to FAILED: {}", added.error().chain());
        }
    }
    publish_project_status(context, project_id, error);
}

// A scan that succeeded leaves no FAILED bit from an earlier one behind: the project
// would show as complete and failed at once. Clients hear of the change only when there
// was one to make.
void clear_failure(const ScanContext& context, const base::Uuid& project_id) {
    bool cleared = false;
    {
        auto pool = context.pool;
        auto conn = pool.get();
        if (!conn.ok()) {
            TAVO_WARN(kTarget, "Failed to get db connection in project runner: {}",
                      conn.error().chain());
            return;
        }
        auto row = query::projects::select_project_by_id(**conn, project_id);
        if (!row.ok() || !row->has_value()) return;
        const auto status = data::ProjectStatus::try_from((*row)->project.status);
        if (!status.ok() || !status->contains(data::ProjectStatus::FAILED)) return;
        auto masked = query::scan_status::mask_project_scan_status(
            **conn, project_id, data::ProjectStatus::COMPLETE | data::ProjectStatus::ARCHIVED);
        if (!masked.ok()) {
            TAVO_WARN(kTarget, "Failed to clear the FAILED status of project {}: {}",
                      project_id.to_simple(), masked.error().chain());
            return;
        }
        cleared = true;
    }
    if (!cleared || !context.events) return;
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok()) return;
    auto row = query::projects::select_project_by_id(**conn, project_id);
    if (!row.ok() || !row->has_value()) return;
    sse::notify_project_status_changed(*context.events, (*row)->project);
}

}  // namespace

void publish_project_status(const ScanContext& context, const base::Uuid& project_id,
                            const base::Error& error) {
    if (!context.events) return;
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok()) return;
    auto row = query::projects::select_project_by_id(**conn, project_id);
    if (!row.ok() || !row->has_value()) return;
    sse::notify_project_status_changed(*context.events, (*row)->project, std::nullopt, error);
}

asio::awaitable<void> project_runner(ProjectRunnerInputs in) {
    const auto executor = co_await asio::this_coro::executor;
    // The runner's records carry its span. A span belongs to the thread that opened it, so
    // it is closed before every wait and opened again on whichever thread resumes.
    std::optional<base::log::Span> span;
    const auto enter_span = [&span] {
        span.emplace(base::log::Level::Info, kTarget, "project_runner");
    };
    enter_span();
    TAVO_INFO(kTarget, "Starting project runner loop");
    std::optional<RunningScan> running;
    std::shared_ptr<PauseBarrier> barrier;
    bool pause_open = true;
    bool stops_open = true;
    // The projects being deleted: no scan of theirs starts again.
    std::set<base::Uuid> stopped;
    const auto publish_running = [&] {
        if (in.running_project)
            in.running_project->set(running ? std::optional(running->request.project_id)
                                            : std::nullopt);
    };

    for (;;) {
        TAVO_DEBUG(kTarget, "Entering project runner loop");
        std::optional<std::size_t> source;
        while (!source) {
            std::vector<base::EventKey> keys;
            keys.emplace_back(in.requests.readable_event());
            if (running) keys.emplace_back(running->done.readable_event());
            if (pause_open) keys.emplace_back(in.pause.readable_event());
            if (stops_open) keys.emplace_back(in.stops.readable_event());
            const bool request_ready = in.requests.ready();
            const bool scan_ended = running && running->done.ready();
            const bool pause_ready = pause_open && in.pause.ready();
            const bool stop_ready = stops_open && in.stops.ready();
            source = in.select.pick({request_ready, scan_ended, pause_ready, stop_ready});
            if (!source) {
                span.reset();
                co_await base::async_wait_any(std::move(keys));
                enter_span();
            }
        }

        if (*source == 0) {
            auto received = in.requests.try_recv();
            if (received.status() == base::RecvStatus::Closed) break;
            if (!received.ok()) continue;
            ProjectScanRequest request = std::move(received).value();
            TAVO_DEBUG(kTarget, "Project runner received new scan for project {}",
                       request.project_id.to_hyphenated());
            if (stopped.contains(request.project_id)) {
                // Its project is gone or going: the running scan is left alone.
                in.updates.try_send(RunnerUpdate::failed(std::move(request),
                                                         base::Error("the project was deleted")));
                continue;
            }

            if (running) {
                TAVO_INFO(kTarget, "Interrupting the scan of project {} for a newer scan of {}",
                          running->request.project_id.to_simple(), request.project_id.to_simple());
                // Work the scan already handed on sees the flag before the scan is gone.
                running->interrupted->store(true, std::memory_order_release);
                ProjectScanRequest displaced = std::move(running->request);
                running.reset();  // cancels the scan
                in.updates.try_send(RunnerUpdate::interrupted(std::move(displaced)));
            }

            if (auto prepared = prepare_project_for_scan(*in.context, request); !prepared.ok()) {
                TAVO_WARN(kTarget, "{}", prepared.error().message());
                TAVO_DEBUG(kTarget, "The scan of project {} could not start: {}",
                           request.project_id.to_simple(), prepared.error().chain());
                // The scan never started: the clients hear why (a full disk included)
                // rather than keep the status the last scan left.
                if (in.context->library_disk)
                    in.context->library_disk->note_failure(prepared.error());
                publish_project_status(*in.context, request.project_id, prepared.error());
                in.updates.try_send(RunnerUpdate::failed(std::move(request), prepared.error()));
            } else {
                auto context = in.context->for_new_scan();
                ProjectScanInputs inputs{context,
                                         in.scan_order,
                                         in.styled_render,
                                         in.edit_environment,
                                         request.project_id,
                                         request.reason,
                                         request.ingest_feed};
                const bool ingest =
                    request.reason.kind() == ScanReason::Kind::Ingest && request.ingest_feed;
                ProjectScanOperation operation;
                if (ingest) {
                    TAVO_DEBUG(kTarget, "Running ingest scan for project {}",
                               request.project_id.to_simple());
                    operation = in.scans.ingest;
                } else {
                    TAVO_DEBUG(kTarget, "Running project scan for project {}",
                               request.project_id.to_simple());
                    operation = in.scans.scan;
                }
                auto [done_tx, done_rx] = base::mpsc::bounded<base::Result<void>>(1);
                auto [ended_tx, ended_rx] = base::oneshot::channel<bool>();
                ScanDropper dropper;
                // Known as running before it can start.
                if (in.running_project) in.running_project->set(request.project_id);
                asio::co_spawn(executor,
                               drive_scan(std::move(operation), std::move(inputs),
                                          std::move(done_tx), dropper.token(), std::move(ended_tx)),
                               asio::detached);
                running.emplace(RunningScan{std::move(request), std::move(dropper),
                                            std::move(done_rx), context->interrupted,
                                            std::chrono::steady_clock::now(), std::move(ended_rx)});
            }
            publish_running();
        } else if (*source == 1) {
            auto received = running->done.try_recv();
            base::Result<void> outcome =
                received.ok()
                    ? std::move(received).value()
                    : base::Result<void>(base::Error("the project scan ended without a result"));
            ProjectScanRequest request = std::move(running->request);
            const Instant started = running->started;
            running->cancel.release();
            running.reset();
            publish_running();
            const base::Uuid project_id = request.project_id;
            if (outcome.ok()) {
                const auto elapsed = std::chrono::steady_clock::now() - started;
                const auto ms = std::max<std::int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
                TAVO_INFO(kTarget, "Completed scan for project {} in {}ms", project_id.to_simple(),
                          ms);
                clear_failure(*in.context, project_id);
                // The scan's writes went through: the library's disk has room.
                if (in.context->library_disk) in.context->library_disk->set_full(false);
                in.updates.try_send(RunnerUpdate::completed(std::move(request)));
                // A scanned project is watched from now on, so that photos copied into its
                // folder appear; the watcher passes over the projects it does not watch
                // and over one it watches already.
                span.reset();
                const auto sent = co_await base::async_send(
                    in.watcher, WatchCmd{WatchCmd::Kind::Watch, project_id});
                enter_span();
                if (sent != base::SendStatus::Sent)
                    TAVO_DEBUG(kTarget, "No project watcher to watch project {}",
                               project_id.to_simple());
            } else if (in.shutdown.stop_requested()) {
                // The loops a scan relies on (the photo scans' among them) end with the
                // engine's stop, and the scan can meet their end as an error before this
                // loop is stopped itself. Such a scan was stopped, not failed: like one the
                // stop drops, it leaves the project as it was for the next start to resume,
                // and its request goes without a report.
                TAVO_INFO(kTarget, "The scan of project {} ended with the engine's stop: {}",
                          project_id.to_simple(), outcome.error().message());
            } else {
                const base::Error error = outcome.error();
                TAVO_WARN(kTarget, "Scan failed for project {}: {}", project_id.to_simple(),
                          error.message());
                if (in.context->library_disk) in.context->library_disk->note_failure(error);
                record_failure(*in.context, project_id, error);
                in.updates.try_send(RunnerUpdate::failed(std::move(request), error));
            }
        } else if (*source == 3) {
            auto received = in.stops.try_recv();
            if (received.status() == base::RecvStatus::Closed) {
                stops_open = false;
            } else if (received.ok()) {
                StopProjectScan stop = std::move(received).value();
                stopped.insert(stop.project_id);
                const bool was_running = running && running->request.project_id == stop.project_id;
                if (was_running) {
                    TAVO_INFO(kTarget, "Stopping the scan of project {}: it is being deleted",
                              stop.project_id.to_simple());
                    running->interrupted->store(true, std::memory_order_release);
                    ProjectScanRequest request = std::move(running->request);
                    auto ended = std::move(running->ended);
                    running.reset();  // cancels the scan
                    publish_running();
                    // The scan shares this strand: waiting here lets it unwind, and nothing
                    // else starts meanwhile.
                    span.reset();
                    (void)co_await base::async_recv(ended);
                    enter_span();
                    in.updates.try_send(RunnerUpdate::failed(
                        std::move(request), base::Error("the project was deleted")));
                }
                stop.stopped.send(was_running);
            }
        } else {
            auto received = in.pause.try_recv();
            if (received.status() == base::RecvStatus::Closed) {
                TAVO_DEBUG(kTarget, "Received pause barrier {}", "None");
                TAVO_WARN(kTarget, "Scan engine pause channel was shut down");
                pause_open = false;
            } else if (received.ok()) {
                barrier = std::move(received).value();
                TAVO_DEBUG(kTarget, "Received pause barrier {}",
                           barrier ? fmt::format("Some({})", barrier->debug()) : "None");
            }
        }

        if (barrier) {
            // Blocking on purpose: the running scan shares this executor and must not
            // advance until the file work that asked for the pause is over.
            TAVO_INFO(kTarget, "pausing scan engine");
            barrier->wait();
            TAVO_INFO(kTarget, "resuming scan engine");
            barrier.reset();
        }
    }

    TAVO_INFO(kTarget, "Project runner loop has been shut down");
    TAVO_INFO(kTarget, "Stopping project runner loop");
    // Dropped without a report: its requester sees the channel close.
    running.reset();
    publish_running();
    in.pause.close();
    while (in.pause.try_recv().ok()) {
    }
}

}  // namespace tavo::engine::scan
