#pragma once
// The least forms of the scan engine's other tasks, enough for the wiring of the scanner:
// each serves its channel with the channel's own semantics and ends when the channel
// closes. Duplicate detection and the project scan itself replace them as they are
// built.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/watch.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/project_runner.hpp"
#include "engine/scan/requests.hpp"
#include "os/disk.hpp"

namespace tavo::engine::scan {

// Serves the duplicate requests until the channel closes.
boost::asio::awaitable<void> run_duplicate_detection(
    base::mpsc::Receiver<DuplicateDetectionRequest> requests);

// The project scan operations while the scan pipeline is not part of the build: every
// scan fails with "The project scan pipeline is not available in this build", so the
// project is marked failed rather than reported scanned.
ProjectScans unavailable_project_scans();

}  // namespace tavo::engine::scan
