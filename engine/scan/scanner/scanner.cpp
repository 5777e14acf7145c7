/*
 * Wires up the scan engine's tasks and gives callers a handle to them. A project request goes
 * through the project queue to the priority loop, then through a one-slot channel to the project
 * runner, whose updates flow back to the priority loop; photos reach the asset runner through the
 * sender kept in the shared ScanContext. Scanner::start makes the channels first, then the handle
 * and the context, and only then spawns the tasks, each bound to the shutdown token. The handle's
 * other methods send on those channels or read state shared with the tasks.
 */
#include "engine/scan/scanner/scanner.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/cache/disk_preview_cache.hpp"
#include "engine/scan/asset/preview_generation.hpp"
#include "engine/scan/asset/state_machine.hpp"
#include "engine/scan/asset_runner.hpp"
#include "engine/scan/duplicates.hpp"
#include "engine/scan/project_priority.hpp"
#include "engine/scan/scan_model_warmup.hpp"
#include "engine/scan/startup.hpp"
#include "engine/scan/supervisor.hpp"
#include "ml/inference_engine.hpp"

namespace tavo::engine::scan::scanner {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr const char* kTarget = "tavo_revera_engin::scan::scanner";

// Keeps what ends `body` (an exception) out of the race below, which would otherwise go
// on waiting for the shutdown.
asio::awaitable<void> caught(asio::awaitable<void> body, std::exception_ptr& failure) {
    try {
        co_await std::move(body);
    } catch (...) {
        // Written through a reference into until_shutdown's frame, which outlives this coroutine
        // because it awaits it.
        failure = std::current_exception();
    }
}

// Runs `body` until it ends or the engine shuts down, whichever comes first; at shutdown
// the body is cancelled, so its frame unwinds while the pool still runs. What ended the
// body early is passed on. It runs on a strand (base::spawn_detached, spawn_supervised):
// the shutdown often wakes the body too, and cancelling it from another thread while it
// ends its own wait reached a handler being destroyed.
asio::awaitable<void> until_shutdown(asio::awaitable<void> body, base::StopToken shutdown) {
    std::exception_ptr failure;
    // The operator takes the first side that finishes without an exception and cancels the other.
    // caught() finishes normally even when the body threw, so a failing body ends the race at
    // once.
    co_await (caught(std::move(body), failure) || base::async_wait(shutdown));
    // Once a stop has been requested, the failure is most likely the body's own cancellation and
    // is dropped. The same exception while the engine is running goes on to whoever spawned the
    // task.
    if (failure && !shutdown.stop_requested()) std::rethrow_exception(failure);
}

asio::awaitable<void> watch_projects(::tavo::db::ConnectionPool pool,
                                     base::mpsc::Receiver<WatchCmd> commands,
                                     base::mpsc::Sender<ProjectScanRequest> project_queue,
                                     base::StopToken shutdown) {
    try {
        ProjectWatcherOptions options;
        options.shutdown = std::move(shutdown);
        co_await project_watcher_loop(std::move(pool), std::move(commands),
                                      std::move(project_queue), std::move(options));
    } catch (const boost::system::system_error& e) {
        // Cancellation is passed on to until_shutdown and not logged as a watch failure. Any other
        // error is logged and ends only the watching: the function returns normally and scans go
        // on. This handler must precede the std::exception one, which would also match.
        if (e.code() == asio::error::operation_aborted) throw;
        TAVO_WARN(kTarget, "Failed to watch projects for changes: {}", e.what());
    } catch (const std::exception& e) {
        TAVO_WARN(kTarget, "Failed to watch projects for changes: {}", e.what());
    }
}

// This machine's mount table is watched until the engine shuts down.
asio::awaitable<void> stop_at_shutdown(std::shared_ptr<os::LinuxMountEventSource> source,
                                       base::StopToken shutdown) {
    co_await base::async_wait(shutdown);
    source->stop();
}

// Once start-up has built the inference engine, the photos that earlier scans could not
// assess for lack of a model it now has are scanned.
asio::awaitable<void> resume_after_engine_built(::tavo::db::ConnectionPool pool,
                                                std::shared_ptr<base::BlockingPool> blocking,
                                                ml::InferenceEngineSlot slot,
                                                base::mpsc::Sender<ProjectScanRequest> queue) {
    auto engine = co_await ml::wait_for(std::move(slot));
    // A failed engine build leaves nothing to resume with, so the task ends quietly.
    if (!engine.ok()) co_return;
    co_await resume_projects_awaiting_faces(std::move(pool), std::move(blocking),
                                            std::move(engine).value(), std::move(queue));
}

// The preview runner runs detached: why it ended is only logged.
asio::awaitable<void> run_preview_runner(base::mpsc::Receiver<AssetsRequest> hints,
                                         base::watch::Receiver<ScanOrder> sort_rx,
                                         asset::PreviewRunnerServices services) {
    // The runner hands back its reason for ending as a value, not as an exception.
    const base::Error ended =
        co_await asset::preview_runner(std::move(hints), std::move(sort_rx), std::move(services));
    TAVO_DEBUG(asset::kPreviewTarget, "preview_runner ended: {}", ended.message());
}

}  // namespace

// Senders that are copied have several owners. Those that are moved, such as runner_tx and
// updates_tx, belong to one task, so the end of that task closes the channel for its receiver.
std::shared_ptr<Scanner> Scanner::start(ScannerInputs in) {
    // 1. The channels, in the order the tasks use them.
    auto [project_tx, project_rx] = base::mpsc::unbounded<ProjectScanRequest>();
    auto [order_tx, order_rx] = base::watch::channel<ScanOrder>(ScanOrder{});
    auto [pause_tx, pause_rx] = base::mpsc::bounded<std::shared_ptr<PauseBarrier>>(1);
    // One slot only: at most one request is buffered for the runner, and the backlog stays on the
    // priority loop's side.
    auto [runner_tx, runner_rx] = base::mpsc::bounded<ProjectScanRequest>(1);
    auto [asset_tx, asset_rx] = base::mpsc::bounded<AssetScanTask>(1);
    auto [updates_tx, updates_rx] = base::mpsc::unbounded<RunnerUpdate>();
    auto [watch_tx, watch_rx] = base::mpsc::bounded<WatchCmd>(1);
    auto [drive_tx, drive_rx] = base::broadcast::channel<DriveEvent>(8);
    auto [stop_tx, stop_rx] = base::mpsc::unbounded<StopProjectScan>();
    // Shared by the runner and the handle, so is_scanning can answer without sending a message.
    auto running_project = std::make_shared<RunningProject>();
    (void)drive_rx;  // subscribers join through subscribe_drives()
    auto drives = std::make_shared<MountedDrives>();
    auto library_disk = std::make_shared<LibraryDisk>(in.pool.path(), in.notifier);
    auto sign_in_waits = std::make_shared<SignInWaits>();

    // 2. The handle, with senders of its own.
    auto scanner = std::make_shared<Scanner>(
        ScannerChannels{in.ml_pool, project_tx, watch_tx, order_tx, pause_tx, drives, drive_tx,
                        std::move(stop_tx), running_project, library_disk, sign_in_waits});

    // 3. The shared context and the scan-order handle.
    auto [duplicate_tx, duplicate_rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
    // Stays null when no directory is configured; the context and the preview runner then both
    // receive a null cache.
    std::shared_ptr<cache::DiskPreviewCache> preview_cache;
    if (in.preview_cache_dir)
        preview_cache = cache::DiskPreviewCache::create(*in.preview_cache_dir);
    // The initialisers are positional: a field added to ScanContext needs its value at the same
    // place here. The `in` members are copied and not moved, as several are used again further
    // down.
    auto context = std::make_shared<ScanContext>(
        ScanContext{std::move(preview_cache),
                    in.pool,
                    in.notifier,
                    std::move(asset_tx),
                    in.flags,
                    in.auth,
                    in.features,
                    in.capabilities,
                    in.cloud,
                    in.loader_slot,
                    std::move(duplicate_tx),
                    std::make_shared<ScanTimings>(ScanTimings{std::chrono::steady_clock::now()}),
                    std::make_shared<ScanModelWarmup>(),
                    std::make_shared<BguReferenceStats>(),
                    std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<DuplicateProgress>(),
                    in.analytics,
                    in.engine,
                    shared_scan_blocking_pool(),
                    in.uploads,
                    library_disk,
                    sign_in_waits});
    // Shared between the runner and the preview runner, which takes its own copy of the order
    // receiver below. These receivers are what set_sort_order counts.
    auto scan_order =
        std::make_shared<ScanOrderHandle>(ScanOrderHandle{std::move(order_rx), in.active_asset});

    // 4-5. The tasks.
    TAVO_DEBUG(kTarget, "Initializing scan task loops");
    // Mind the two pools: `pool` here is in.ml_pool, on which the tasks run, while in.pool is the
    // database connection pool.
    const auto& pool = in.ml_pool;
    const auto shutdown = in.shutdown;
    // This handle and the next two are kept because supervise_scan_loops takes them over; the
    // other tasks are detached.
    auto priority = spawn_supervised(
        pool, until_shutdown(project_priority_loop(std::move(project_rx), std::move(runner_tx),
                                                   std::move(updates_rx)),
                             shutdown));
    // Also filled by position. When the caller supplies no `scans`, unavailable_project_scans()
    // takes their place. The runner gets the shutdown token itself as well as being wrapped in
    // until_shutdown.
    ProjectRunnerInputs runner{context,
                               std::move(runner_rx),
                               std::move(updates_tx),
                               std::move(watch_tx),
                               scan_order,
                               in.styled_render,
                               std::move(pause_rx),
                               in.edit_environment,
                               in.scans ? *in.scans : unavailable_project_scans(),
                               {},
                               std::move(stop_rx),
                               running_project,
                               shutdown};
    // The runner and the scans it drives share its strand, so that a pause holds both.
    auto runner_task =
        spawn_supervised(pool, until_shutdown(project_runner(std::move(runner)), shutdown));
    // The photo scans run beside each other on the pool, not on the runner's strand.
    auto assets = spawn_supervised(
        pool,
        until_shutdown(
            asset_runner(AssetRunnerInputs{
                in.request_rate, context, std::move(asset_rx), asset::run_asset_job, {}, {}, pool}),
            shutdown));
    base::spawn_detached(
        pool,
        until_shutdown(duplicate_runner(std::move(duplicate_rx), context, shutdown), shutdown));
    base::spawn_detached(pool, until_shutdown(prewarm_duplicate_models(context), shutdown));
    // Uses the same ScanModelWarmup as the scans, through the context, and so the same priming
    // thread.
    base::spawn_detached(pool, until_shutdown(prewarm_scan_models(context), shutdown));
    // Has to follow the three spawns above, whose handles it consumes. It is itself bound to the
    // shutdown, so supervision ends together with the loops.
    base::spawn_detached(
        pool, until_shutdown(supervise_scan_loops(std::move(priority), std::move(runner_task),
                                                  std::move(assets), shutdown),
                             shutdown));
    // project_tx is copied, since the two resume tasks below send on the same queue.
    base::spawn_detached(
        pool, until_shutdown(watch_projects(in.pool, std::move(watch_rx), project_tx, shutdown),
                             shutdown));
    // Every available local project is watched from start-up on.
    auto startup_blocking = std::make_shared<base::BlockingPool>("tavo-revera-engin-startup", 1);
    base::spawn_detached(pool, until_shutdown(watch_available_projects(in.pool, startup_blocking,
                                                                       scanner->channels_.watcher),
                                              shutdown));
    // A scan that a kill, a crash or a power cut stopped goes on now, not only once a client
    // opens its project.
    base::spawn_detached(
        pool,
        until_shutdown(resume_interrupted_scans(in.pool, startup_blocking, project_tx), shutdown));
    // Without an engine slot there is no build to wait for, so the task is not started.
    if (in.engine) {
        base::spawn_detached(
            pool, until_shutdown(
                      resume_after_engine_built(in.pool, startup_blocking, *in.engine, project_tx),
                      shutdown));
    }
    // Takes the cache from the context, so previews made here and those made during scans share
    // one cache object.
    auto preview_env = asset::PreviewEnv::with_defaults(asset::PreviewEnv{
        .pool = in.pool, .preview_cache = context->preview_cache, .events = in.notifier});
    // in.preview_requests is moved away here, which makes the preview runner its only reader.
    base::spawn_detached(
        pool, until_shutdown(
                  run_preview_runner(std::move(in.preview_requests), scan_order->order,
                                     asset::PreviewRunnerServices::from(std::move(preview_env))),
                  shutdown));
    // Carries events from disk_mount_loop to watch_drive_events, which also holds the drive map
    // and the broadcast sender. It is separate from the broadcast channel that subscribe_drives()
    // serves.
    auto [drive_event_tx, drive_event_rx] = base::mpsc::unbounded<DriveEvent>();
    auto mount_events = in.mount_events;
    // A source handed in by the caller is used as it is, and stopping it is left to the caller.
    // Only a source made here gets a task that stops it.
    if (!mount_events) {
        auto source = std::make_shared<os::LinuxMountEventSource>();
        // Not wrapped in until_shutdown: that race ends at the very stop this task waits for and
        // could cancel it before it calls stop(). The task's own share keeps the source alive
        // until then.
        base::spawn_detached(pool, stop_at_shutdown(source, shutdown));
        mount_events = std::move(source);
    }
    base::spawn_detached(
        pool, until_shutdown(disk_mount_loop(std::move(drive_event_tx), mount_events), shutdown));
    base::spawn_detached(pool,
                         until_shutdown(watch_drive_events(in.flags, drives, drive_tx, in.notifier,
                                                           std::move(drive_event_rx)),
                                        shutdown));
    return scanner;
}

// Returns a receiver even when the send fails. The completion sender is then destroyed along with
// the request, so the caller sees a closed channel and does not wait forever.
ScanCompletionReceiver Scanner::enqueue(ProjectScanRequest request, bool ingestion) const {
    // Copied first, because the request is moved into the queue before the later log lines need
    // the id.
    const base::Uuid project_id = request.project_id;
    auto [tx, rx] = base::oneshot::channel<base::Result<void>>();
    request.completion = std::move(tx);
    if (ingestion) {
        TAVO_DEBUG(kTarget, "Queuing ingestion scan for project: `{}`", project_id.to_hyphenated());
    } else {
        TAVO_DEBUG(kTarget, "Queuing project for scanning with id: `{}`",
                   project_id.to_hyphenated());
    }
    const auto sent = channels_.project_queue.try_send(std::move(request));
    if (sent == base::SendStatus::Sent) {
        if (ingestion) {
            TAVO_DEBUG(kTarget, "project sent for ingestion scanning with id: `{}`",
                       project_id.to_hyphenated());
        } else {
            TAVO_DEBUG(kTarget, "project sent for scanning with id: `{}`",
                       project_id.to_hyphenated());
        }
    } else {
        // The queue is unbounded and cannot be full, so a failed send means that the receiver is
        // gone.
        const std::string why = "sending on a closed channel";
        if (ingestion) {
            TAVO_WARN(kTarget, "Failed to enqueue ingestion scan for project {}: {}",
                      project_id.to_hyphenated(), why);
        } else {
            TAVO_WARN(kTarget, "Failed to enqueue project scan for project {}: {}",
                      project_id.to_hyphenated(), why);
        }
    }
    // rx is a structured binding, which a return statement does not move by itself; without
    // std::move this would ask for a copy.
    return std::move(rx);
}

// No feed marks an ordinary scan. The empty completion is filled in by enqueue, as it is for an
// ingestion.
ScanCompletionReceiver Scanner::enqueue_project(const base::Uuid& project_id,
                                                ScanReason reason) const {
    return enqueue(ProjectScanRequest{project_id, nullptr, {}, std::move(reason)}, false);
}

ScanCompletionReceiver Scanner::enqueue_ingestion(const base::Uuid& project_id,
                                                  std::shared_ptr<IngestFeed> feed) const {
    return enqueue(ProjectScanRequest{project_id, std::move(feed), {}, ScanReason::ingest()}, true);
}

// Does not wait. The watcher's channel has one slot, so a command sent while another is still
// untaken is dropped with a warning, as in watch_project.
void Scanner::unwatch_project(const base::Uuid& project_id) const {
    const auto sent = channels_.watcher.try_send(WatchCmd{WatchCmd::Kind::Unwatch, project_id});
    if (sent == base::SendStatus::Sent) return;
    TAVO_WARN(kTarget, "Failed to unwatch project: {}",
              sent == base::SendStatus::Full ? "no available capacity" : "channel closed");
}

void Scanner::watch_project(const base::Uuid& project_id) const {
    const auto sent = channels_.watcher.try_send(WatchCmd{WatchCmd::Kind::Watch, project_id});
    if (sent == base::SendStatus::Sent) return;
    TAVO_WARN(kTarget, "Failed to watch project: {}",
              sent == base::SendStatus::Full ? "no available capacity" : "channel closed");
}

base::Result<void> Scanner::set_sort_order(SortField field, bool descending) const {
    const auto field_name = sort_field_name(field);
    const auto direction = direction_name(descending);
    TAVO_INFO(kTarget, "Sort order set to {} {}", field_name, direction);
    // The receivers live with the runner and the preview runner, so a count of zero means that
    // nobody is left to apply the order.
    if (channels_.scan_order.receiver_count() == 0)
        return base::Error::format("Failed to set new scan order value ({}, {})", field_name,
                                   direction);
    // A watch channel keeps only the latest value: of two quick changes, the tasks may see just
    // the second.
    channels_.scan_order.send(ScanOrder{field, descending});
    return {};
}

// Blocks the calling thread until the runner answers, so it must not be called from the runner's
// own strand, which has to produce the answer.
bool Scanner::stop_project_scans(const base::Uuid& project_id) const {
    auto [stopped_tx, stopped_rx] = base::oneshot::channel<bool>();
    if (channels_.stops.try_send(StopProjectScan{project_id, std::move(stopped_tx)}) !=
        base::SendStatus::Sent) {
        return false;
    }
    // The runner answers once the scan has ended; a runner that is gone answers nothing.
    auto answer = stopped_rx.recv();
    // False covers both a runner that went away without answering and one that answered false.
    return answer.ok() && *answer;
}

// A momentary answer: the scan may end, or another may start, right after the call.
bool Scanner::is_scanning(const base::Uuid& project_id) const {
    return channels_.running_project && channels_.running_project->is(project_id);
}

// Blocks while an earlier barrier still fills the one-slot channel. Success means that the barrier
// was queued; this method does not itself wait for the runner to take it up.
base::Result<PauseGuard> Scanner::pause() const {
    auto barrier = std::make_shared<PauseBarrier>();
    // Made before the send, so that the early return below also runs its destructor. The guard and
    // the runner refer to the same barrier.
    PauseGuard guard(barrier);
    if (channels_.pause.send(barrier) != base::SendStatus::Sent) {
        // The guard signals the barrier that never left.
        return base::Error("failed to send the scan engine pause signal");
    }
    return guard;
}

// Not a coroutine: it hands on the drive map's own awaitable, as snapshot_drives does.
asio::awaitable<base::Result<DriveMap>> Scanner::refresh_drives() const {
    return channels_.drives->refresh();
}

asio::awaitable<DriveMap> Scanner::snapshot_drives() const { return channels_.drives->snapshot(); }

// The same protocol as pause(), but a full channel suspends the coroutine and leaves the thread
// free.
boost::asio::awaitable<base::Result<PauseGuard>> Scanner::async_pause() const {
    auto barrier = std::make_shared<PauseBarrier>();
    PauseGuard guard(barrier);
    // A copy in the coroutine's frame, so the suspended send does not depend on this handle's
    // member.
    auto sender = channels_.pause;
    // Awaited before the test: some optimising compilers mishandle a co_await inside a condition.
    const auto sent = co_await base::async_send(sender, barrier);
    if (sent != base::SendStatus::Sent) {
        co_return base::Error("failed to send the scan engine pause signal");
    }
    co_return std::move(guard);
}

// A subscriber gets only events sent after this call. To miss nothing, subscribe first and take
// snapshot_drives() afterwards.
base::broadcast::Receiver<DriveEvent> Scanner::subscribe_drives() const {
    return channels_.drive_broadcast.subscribe();
}

}  // namespace tavo::engine::scan::scanner
