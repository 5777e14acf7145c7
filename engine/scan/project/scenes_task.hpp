#pragma once
// The scenes task of a local project scan: it feeds the photos the assessments task
// finishes into the scene accumulator and asks for a photo's assessment again when the
// accumulator cannot take it.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/progress.hpp"
#include "engine/scan/project/assessment_scheduling.hpp"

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

}  // namespace tavo::engine::scan::project
