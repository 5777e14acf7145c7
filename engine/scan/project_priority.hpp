#pragma once
// The project priority loop: the newest scan request always goes to the runner at once;
// the scans it displaces wait and resume, the most recently displaced first, once the
// newer scan has finished. Each requester is answered when its request ends.

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/select.hpp"
#include "engine/scan/requests.hpp"

namespace tavo::engine::scan {

// Runs until the project queue closes. When the runner's updates close first, it stops
// waiting on them and goes on serving the queue.
boost::asio::awaitable<void> project_priority_loop(
    base::mpsc::Receiver<ProjectScanRequest> requests,
    base::mpsc::Sender<ProjectScanRequest> runner, base::mpsc::Receiver<RunnerUpdate> updates,
    base::FairSelect select = {});

}  // namespace tavo::engine::scan
