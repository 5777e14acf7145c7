#pragma once
// The scanning of a local project's photos after discovery: the assessments, scenes,
// shoot-type and pre-edit tasks run side by side (with the ML upload detached), and their
// completions become the project's status bits until the project is scanned.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "engine/scan/progress.hpp"
#include "engine/scan/project/assessment_scheduling.hpp"
#include "engine/scan/project/ml_upload_task.hpp"
#include "engine/scan/project/pre_edit/preedit_task.hpp"
#include "engine/scan/project/scenes_task.hpp"
#include "engine/scan/project/shoot_type_task.hpp"
#include "engine/scan/project_runner.hpp"

namespace tavo::engine::scan::project {

// Runs the local scanning of `work` (sorted here by file name) until `project.status`
// holds every bit of SCANNED; `project.status` follows every status written. Matches
// `AssetScanningLoop`, so it is the `local` service of the asset-scanning stage.
boost::asio::awaitable<base::Result<void>> asset_scanning_local(std::vector<data::AssetGroup> work,
                                                                data::Project& project,
                                                                const ProjectScanInputs& inputs);

// The tasks one local scan runs. The product's are `local_scan_tasks()`; tests put
// their own in.
struct LocalScanTasks {
    std::function<boost::asio::awaitable<base::Result<ProjectProgressCounter>>(
        assessments::AssessmentInputs)>
        assessments;
    std::function<boost::asio::awaitable<base::Result<ProjectProgressCounter>>(ScenesTaskInputs)>
        scenes;
    std::function<boost::asio::awaitable<base::Result<void>>(ShootTypeTaskInputs)> shoot_type;
    std::function<boost::asio::awaitable<base::Result<SharedPhaseProgress>>(
        pre_edit::PreEditTaskInputs)>
        pre_edit;
    // What the detached ML upload task runs.
    MlPreviewCollector ml_previews;
    // Fixes the rotation in which finished tasks are served, for tests.
    std::optional<std::uint64_t> select_seed;
};

// The assessments, scenes, shoot-type, pre-edit and ML preview tasks of this build.
LocalScanTasks local_scan_tasks();

// The loop above with the given tasks. It runs the tasks beside itself on its own
// executor, which must be a strand or a single thread (as the project runner's is);
// when it returns, or is dropped, the tasks still running are dropped with it, except
// the ML upload, which runs to its end.
boost::asio::awaitable<base::Result<void>> asset_scanning_local(std::vector<data::AssetGroup> work,
                                                                data::Project& project,
                                                                const ProjectScanInputs& inputs,
                                                                LocalScanTasks tasks);

// The order in which the loop hands the photos on: by the file name of the path (empty
// for a path without one or one that is not UTF-8), in byte order; photos with equal
// names keep their order. Lists of fewer than two photos stay as they are.
void sort_by_file_name(std::vector<data::AssetGroup>& work);

}  // namespace tavo::engine::scan::project
