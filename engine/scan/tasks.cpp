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

asio::awaitable<void> run_duplicate_detection(
    base::mpsc::Receiver<DuplicateDetectionRequest> requests) {
    for (;;) {
        auto received = co_await base::async_recv(requests);
        if (!received.ok()) co_return;
    }
}

ProjectScans unavailable_project_scans() {
    return ProjectScans{scan_unavailable, scan_unavailable};
}

}  // namespace tavo::engine::scan
