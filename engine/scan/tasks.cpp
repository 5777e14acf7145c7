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

asio::awaitable<void> preview_runner(std::shared_ptr<ScanOrderHandle> scan_order) {
    for (;;) {
        const auto status = co_await base::async_changed(scan_order->order);
        if (status == base::RecvStatus::Closed) break;
    }
    TAVO_INFO("tavo_revera_engin::scan::asset::preview",
              "Aborting preview_runner, sort_rx is closed");
}

ProjectScans unavailable_project_scans() {
    return ProjectScans{scan_unavailable, scan_unavailable};
}

}  // namespace tavo::engine::scan
