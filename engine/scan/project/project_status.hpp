#pragma once
// The two operations every project scan path uses: adding status bits to a project (with
// the stage timings, a debug line and the project's progress event), and the asset
// scanning stage that follows discovery, which runs the scanning that suits the
// project's type and then the end-of-scan work.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/people_identification.hpp"
#include "engine/scan/progress.hpp"
#include "engine/scan/project_runner.hpp"

namespace tavo::engine::scan::project {

inline constexpr const char* kProjectTarget = "tavo_revera_engin::scan::project";

// The finish operation of a stage's progress, run by update_project_status before it
// writes: it queues the stage's final count, and is done once that count went out. Empty:
// no stage to finish.
using StageProgressFinish = std::function<ReportDone()>;
// Finishing a stage counter the caller owns: its highest count goes out unless exactly
// that count was published already (waiting for a connection). The counter must outlive
// the status update.
StageProgressFinish finish_stage(ProjectProgressCounter& counter);

// Adds `bits` to the project's stored status in one immediate transaction and returns
// the status stored after it. The stage is finished first, and its last count is out
// before the write, also when the write then fails. On success only: the stage timings
// are stamped, "Updating status for project {} to {}" is logged (hyphenated id, decimal
// status) and the project's progress event is sent. Errors: "Failed to get database connection to
// update project status", "Failed to update status for project {}" (hyphenated id; a project row
// that is gone included), "Project {} was not updated: its scan was interrupted" (hyphenated id)
// when the scan's interruption flag is set before the write begins. The write and the event run on
// the scan's blocking pool; a cancelled caller stops waiting for them.
boost::asio::awaitable<base::Result<data::ProjectStatus>> update_project_status(
    const ScanContext& context, base::Uuid project_id, StageProgressFinish finish,
    data::ProjectStatus bits);

// The scanning of one project type's assets. It keeps `project.status` up to date with
// every status it writes.
using AssetScanningLoop = std::function<boost::asio::awaitable<base::Result<void>>(
    std::vector<data::AssetGroup> work, data::Project& project, const ProjectScanInputs& inputs)>;

struct AssetScanningServices {
    // The local scanning loop, for a `Local` project.
    AssetScanningLoop local;
    // The cloud scan, for a `Cloud` project; the body then adds METADATAREAD, ASSESSED,
    // SCENES, PRE_EDIT and DUPLICATES.
    AssetScanningLoop cloud;
    // The people identification at the end of a local scan.
    PeopleIdentificationServices people;
};

// The stage body by the project's type: the local loop (`Local`), the cloud scan and the
// bits 0x6e (`Cloud`), nothing (`Package`); when that succeeds, the people identification
// for a local project (its failure only logged) and then PEOPLE for every type. A type
// whose scanning this build lacks fails ("Local asset scanning is not available in this
// build", "Cloud scanning is not available in this build").
boost::asio::awaitable<base::Result<void>> run_asset_scanning_body(
    std::vector<data::AssetGroup> work, data::Project& project, const ProjectScanInputs& inputs,
    const AssetScanningServices& services);

// The asset scanning stage: the body above inside the span `asset_scanning` (with
// `assets_len`); its result unchanged.
boost::asio::awaitable<base::Result<void>> asset_scanning(std::vector<data::AssetGroup> work,
                                                          data::Project& project,
                                                          const ProjectScanInputs& inputs,
                                                          const AssetScanningServices& services);

// Hands back what the scan's buffers, the allocator's free blocks and the database
// connections' page caches hold once a scan has no more use for them.
boost::asio::awaitable<void> release_scan_memory(const ScanContext& context);

}  // namespace tavo::engine::scan::project
