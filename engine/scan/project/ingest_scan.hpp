#pragma once
// The scan of a project whose photos are still arriving from a card import: each photo is
// assessed as soon as the import hands it over, and once the import has delivered
// everything the whole project goes through the normal asset-scanning stage.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "engine/scan/project/project_scan.hpp"
#include "engine/scan/project_runner.hpp"

namespace tavo::engine::scan::project {

// The ingest scan of `inputs.project_id`, fed by `inputs.ingest_feed`: each imported photo
// is sent to the asset runner one stage per trip while the import lasts (all arrived
// photos through metadata first, oldest arrival first). Once the import has delivered
// everything the project is marked DISCOVERED, no new trip starts, the trips under way are
// awaited, and, when at least 80 % of the photos finished during the import succeeded,
// the whole project goes through the asset-scanning stage and the completion report.
// Errors: as for `scan` at the start; "Project scan for {} interrupted due to error in
// linked ingestion" (the import failed); "Couldn't enqueue asset scan for project {}, asset
// sender channel closed"; "Failed to receive asset scan result"; "Ingest scan for project {}
// failed to meet minimum success threshold"; a status update's error; "Failed ingestion
// finalization scan" over the finalization's error.
boost::asio::awaitable<base::Result<void>> ingest(ProjectScanInputs inputs,
                                                  ProjectScanServices services);

}  // namespace tavo::engine::scan::project
