#pragma once
// The scenes task of a local project scan: it feeds the photos the assessments task
// finishes into the scene accumulator and asks for a photo's assessment again when the
// accumulator cannot take it.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/progress.hpp"
#include "engine/scan/project/assessment_scheduling.hpp"
#include "engine/scan/scene/accumulator.hpp"

namespace tavo::engine::scan::project {

struct ScenesTaskInputs {
    // The records of the sorted work list, files dropped, order kept.
    std::vector<data::Asset> assets;
    std::shared_ptr<const ScanContext> context;
    base::mpsc::Receiver<assessments::SceneFeedMessage> scene_feed;
    // Photos to assess again.
    base::mpsc::Sender<base::Uuid> retries;
    base::Uuid project_id;
    // Whether duplicates are also looked for within each scene (false for a one-photo scan).
    bool per_scene_duplicates = true;
};

// Ends when the scene feed closes and the scenes are flushed; success carries the scenes
// stage's progress counter (for the status update that marks SCENES).
boost::asio::awaitable<base::Result<ProjectProgressCounter>> scenes_task(ScenesTaskInputs inputs);

enum class SceneAlgorithm { RerozePlusPlus, DodidPlusPlus26 };

// Everything an accumulator is built from, once the algorithm is chosen.
struct SceneAccumulatorChoice {
    SceneAlgorithm algorithm = SceneAlgorithm::RerozePlusPlus;
    // The photos sorted by path, the Reroze++ values (all defaults for Dodid++26) and the
    // learn-to-rank settings.
    scene::AccumulatorCommon common;
    // Dodid++26 only.
    std::optional<scene::ScenePlusPlus26Parameters> dodid;
    std::shared_ptr<const ScanContext> context;
    base::Uuid project_id;
    bool per_scene_duplicates = true;
    scene::SceneMetadataPrefetchHandle prefetch;
};

// The engine's accumulator for the choice's algorithm.
std::unique_ptr<scene::SceneAccumulator> build_scene_accumulator(SceneAccumulatorChoice choice);

// What the scenes task depends on besides its inputs; tests replace them.
struct ScenesTaskServices {
    std::function<std::unique_ptr<scene::SceneAccumulator>(SceneAccumulatorChoice)>
        make_accumulator = build_scene_accumulator;
    // Whether this system is recent enough for Dodid++26; none: this machine's answer.
    std::optional<bool> os_floor_met;
    // Starts the metadata prefetch over the scan's photos.
    std::function<scene::SceneMetadataPrefetchHandle(
        const std::optional<boost::asio::any_io_executor>&,
        const std::shared_ptr<const ScanContext>&, const std::vector<data::Asset>&)>
        prefetch = [](const std::optional<boost::asio::any_io_executor>& executor,
                      const std::shared_ptr<const ScanContext>& context,
                      const std::vector<data::Asset>& assets) {
            return scene::prefetch_scene_metadata(executor, context, assets);
        };
};

boost::asio::awaitable<base::Result<ProjectProgressCounter>> scenes_task(
    ScenesTaskInputs inputs, ScenesTaskServices services);

}  // namespace tavo::engine::scan::project
