#pragma once
// The steps the folder scan and the ingest scan share: reading the project to scan and its
// photos, asking
// for the people filter, and reporting a completed scan.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/requests.hpp"

namespace tavo::engine::scan::project {

struct ProjectScanServices;

// The stored project, read on the calling thread. Errors: "Failed to get DB connection"
// (over the pool's error), "Couldn't fetch project {} from database to start scan" (a
// failed read or no such project).
base::Result<data::Project> fetch_project_for_scan(const ScanContext& context,
                                                   const base::Uuid& project_id);

// The project's stored photos with their files, read on the calling thread; a failed read
// carries `failure` over its cause.
base::Result<std::vector<data::AssetGroup>> load_scan_groups(const ScanContext& context,
                                                             const base::Uuid& project_id,
                                                             std::string_view failure);

// For a local project with `FaceEmbeddingV2` on: asks the capabilities for
// "people_filter", a missing one being reported on the analytics channel as
// "capability_requested_unavailable". The answer changes nothing.
void require_people_filter(const ScanContext& context, const data::Project& project);

// The completion report of a finished scan, on the services' blocking pool.
boost::asio::awaitable<void> report_completed_scan(std::shared_ptr<const ScanContext> context,
                                                   const ProjectScanServices& services,
                                                   data::Project project, ScanReason reason);

}  // namespace tavo::engine::scan::project
