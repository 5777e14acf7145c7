#pragma once
// The scanning of a local project's photos after discovery: the assessments, scenes,
// shoot-type and pre-edit tasks run side by side (with the ML upload detached), and their
// completions become the project's status bits until the project is scanned.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "engine/scan/project_runner.hpp"

namespace tavo::engine::scan::project {

// Runs the local scanning of `work` (sorted here by file name) until `project.status`
// holds every bit of SCANNED; `project.status` follows every status written. Matches
// `AssetScanningLoop`, so it is the `local` service of the asset-scanning stage.
boost::asio::awaitable<base::Result<void>> asset_scanning_local(std::vector<data::AssetGroup> work,
                                                                data::Project& project,
                                                                const ProjectScanInputs& inputs);

}  // namespace tavo::engine::scan::project
