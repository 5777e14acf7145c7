#pragma once
// The scan of one project from start to finish: it decides from the stored project what
// to do, discovers the project's photos when it must, hands them to the asset-scanning
// stage and reports the completed scan. The project runner drives it and marks the
// project failed on an error.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/project.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/fs.hpp"
#include "engine/scan/project/project_status.hpp"
#include "engine/scan/project_runner.hpp"

namespace tavo::engine::scan::project {

// The summary of a completed scan on the context's analytics channel (blocking).
void report_completed_scan_summary(const ScanContext& context, const data::Project& project,
                                   const ScanReason& reason);

// What the project scans need besides their inputs.
struct ProjectScanServices {
    // The stage after discovery (the local loop, the cloud scan, the people services).
    AssetScanningServices scanning;
    // Where discovery's folder walk and database work, and the completion report, run.
    std::shared_ptr<base::BlockingPool> blocking;
    // The folder walk of discovery (blocking).
    std::function<base::Result<ProjectWalk>(const std::filesystem::path&)> walk =
        scan::walk_project_dir;
    // The report of a completed scan (blocking): report_scan_completion in the build.
    std::function<void(const ScanContext&, const data::Project&, const ScanReason&)>
        report_completion = report_completed_scan_summary;
    // Fixes the rotation in which the ingest scan serves ready branches, for tests.
    std::optional<std::uint64_t> select_seed;
};

// The folder scan of `inputs.project_id`. Registers the project with the styled-render
// service for its whole run (every exit, cancellation included, ends the registration).
// A package project and a complete one (0x16f) end at once with success. A project with
// DISCOVERED resumes from its stored photos; any other is discovered afresh (a status
// other than UNDEFINED is logged as illogical), marked DISCOVERED, and its work list is
// the written photos followed by the unchanged ones (for the scope "update" without the
// complete ones). Then the asset-scanning stage and, on success, the completion report.
// Errors: "Failed to get DB connection", "Couldn't fetch project {} from database to start
// scan", "Failed to get assets to resume project scan", a status update's error, "Failed
// discovery" and "Failed inference" over the failing step's error.
boost::asio::awaitable<base::Result<void>> scan(ProjectScanInputs inputs,
                                                ProjectScanServices services);

// The build's project scans: the local scanning loop, the people identification of the
// engine, discovery and the reports on `blocking` (none: the scans' shared pool, the one
// their scan context holds).
ProjectScans project_scans(std::shared_ptr<base::BlockingPool> blocking = nullptr);

}  // namespace tavo::engine::scan::project
