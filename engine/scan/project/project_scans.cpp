// The project scans of the build, bound to the engine's own services. Kept apart from the
// scans themselves so that code using the scans with other services does not pull in the
// local scanning loop.

#include "engine/scan/project/cloud_scan.hpp"
#include "engine/scan/project/ingest_scan.hpp"
#include "engine/scan/project/local_scan.hpp"
#include "engine/scan/project/project_scan.hpp"

namespace tavo::engine::scan::project {

ProjectScans project_scans(std::shared_ptr<base::BlockingPool> blocking) {
    // The scans' one pool, the one their scan context holds, unless told otherwise.
    if (!blocking) blocking = shared_scan_blocking_pool();
    ProjectScanServices services;
    services.blocking = blocking;
    services.scanning = AssetScanningServices{
        .local =
            [](std::vector<data::AssetGroup> work, data::Project& project,
               const ProjectScanInputs& inputs) {
                return asset_scanning_local(std::move(work), project, inputs);
            },
        .cloud =
            [](std::vector<data::AssetGroup> work, data::Project& project,
               const ProjectScanInputs& inputs) {
                return run_cloud_scan(std::move(work), project, inputs);
            },
        .people = PeopleIdentificationServices::standard(*blocking),
    };
    return ProjectScans{
        .scan = [services](ProjectScanInputs inputs) { return scan(std::move(inputs), services); },
        .ingest =
            [services](ProjectScanInputs inputs) { return ingest(std::move(inputs), services); },
    };
}

}  // namespace tavo::engine::scan::project
