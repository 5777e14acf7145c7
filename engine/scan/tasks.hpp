#pragma once
// The project scan operations of a build without the scan pipeline; the pipeline replaces
// them once it is built.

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

// The project scan operations while the scan pipeline is not part of the build: every
// scan fails with "The project scan pipeline is not available in this build", so the
// project is marked failed rather than reported scanned.
ProjectScans unavailable_project_scans();

}  // namespace tavo::engine::scan
