/*
 * Both project scan operations are the same coroutine, which ignores its inputs and answers with
 * an error as soon as it is awaited.
 */
#include "engine/scan/tasks.hpp"

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> scan_unavailable(ProjectScanInputs) {
    co_return base::Error("The project scan pipeline is not available in this build");
}

}  // namespace

ProjectScans unavailable_project_scans() {
    return ProjectScans{scan_unavailable, scan_unavailable};
}

}  // namespace tavo::engine::scan
