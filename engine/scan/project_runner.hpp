#pragma once
// The project runner: the one task that performs project scans. It takes one request at
// a time from the priority loop, prepares the project for the request's reason, starts
// the project's scan and drives it, and reports every request back as interrupted,
// failed or completed. Pausing the scan engine stops it here.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/select.hpp"
#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/requests.hpp"

namespace tavo::engine::scan::project::pre_edit {
class StyledRenderService;
}

namespace tavo::engine::scan {

struct EditEnvironment;

// What one scan of a project is started with.
struct ProjectScanInputs {
    std::shared_ptr<const ScanContext> context;  // the scan's own copy
    std::shared_ptr<ScanOrderHandle> scan_order;
    std::shared_ptr<scan::project::pre_edit::StyledRenderService> styled_render;
    std::shared_ptr<const EditEnvironment> edit_environment;
    base::Uuid project_id;
    ScanReason reason = ScanReason::update();
    // A second handle on the request's feed, for the ingest scan.
    std::shared_ptr<IngestFeed> ingest_feed;
};

// The scan operations the runner starts. Each returns a coroutine that ends with the
// scan's outcome; the runner cancels it (Asio terminal cancellation) to drop the scan.
// The coroutine must hold what it uses itself: it may outlive the call that made it.
using ProjectScanOperation =
    std::function<boost::asio::awaitable<base::Result<void>>(ProjectScanInputs)>;
struct ProjectScans {
    ProjectScanOperation scan;    // every request but an ingest with its feed
    ProjectScanOperation ingest;  // an ingest request with its feed
};

struct ProjectRunnerInputs {
    std::shared_ptr<const ScanContext> context;
    base::mpsc::Receiver<ProjectScanRequest> requests;
    base::mpsc::Sender<RunnerUpdate> updates;
    // Held for the runner's whole life and never used.
    base::mpsc::Sender<WatchCmd> watcher;
    std::shared_ptr<ScanOrderHandle> scan_order;
    std::shared_ptr<scan::project::pre_edit::StyledRenderService> styled_render;
    base::mpsc::Receiver<std::shared_ptr<PauseBarrier>> pause;
    std::shared_ptr<const EditEnvironment> edit_environment;
    ProjectScans scans;
    base::FairSelect select;
    // Stops for the projects being deleted; none when nobody deletes.
    base::mpsc::Receiver<StopProjectScan> stops{};
    // Kept up to date with the project being scanned, when given.
    std::shared_ptr<RunningProject> running_project{};
    // The engine's stop; a token that never fires when the runner is not told of it.
    base::StopToken shutdown{};
};

// Runs until the runner queue closes. Must run on a strand (or a single thread) of its
// own: the scans it starts run on the same executor, so that while it waits on a pause
// barrier they stand still.
boost::asio::awaitable<void> project_runner(ProjectRunnerInputs inputs);

// After a failed scan: the project's record and the error as "project_status_changed".
// Nothing is sent, and nothing logged, when the project cannot be loaded.
void publish_project_status(const ScanContext& context, const base::Uuid& project_id,
                            const base::Error& error);

}  // namespace tavo::engine::scan
