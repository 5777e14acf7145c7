#pragma once
// POST /projects/{id}/movecopy: moves or copies chosen photos of a project to other places
// inside its folder. The handler answers at once; a background task does the work with the
// scan engine paused and reports the outcome of every photo in one "movecopy_complete"
// event.

#include "base/uuid.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/handlers/project_bodies.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "engine/sse/asset_events.hpp"

namespace tavo::engine::handlers::projects {

// 200 with an empty body once the task is started. A body that does not read answers 400
// with the reader's complaint; nothing is started then.
filters::Task movecopy(const filters::ProjectsContext& context, base::Uuid project_id,
                       http::JsonApiDocument body);

// The task: checks that the project is there (a missing folder or package file is
// "project is unavailable", with nothing paused), pauses scanning, moves or copies each
// photo in turn (a failing photo does not stop the others), lets scanning go on and
// returns what became of each photo. Its outcome is what the event reports.
boost::asio::awaitable<sse::MoveCopyResult> run_movecopy(
    MoveCopy request, base::Uuid project_id, operators::OperatorBundle bundle,
    std::shared_ptr<base::BlockingPool> blocking);

}  // namespace tavo::engine::handlers::projects
