#pragma once
// The handlers that start and stop the long-running edit jobs: the apply-snapshots and
// reship starts, and the cancels of edit inference, applying develop snapshots and
// reshipping (which read no query, header or body).

#include "engine/filters/edit_routes.hpp"

namespace tavo::engine::handlers {

// POST /edit/infer: 202 with no body once the inference job runs; a request naming no style
// is a 400 under "Failed to start edit parameter inference task".
filters::Task infer_edit(const filters::EditContext& context, std::string authorization,
                         filters::EditInferenceForm form);
// POST /edit/cancel_inference: 200 with no body when a job's cancel handle was taken, 404
// "No inference task found" when the slot was empty.
filters::Task cancel_edit_inference(const filters::EditContext& context);
// DELETE /edit/apply_snapshots and DELETE /edit/reship: 202 with no body at once; the
// cancellation runs as a task of its own.
filters::Task cancel_apply_edit_snapshots(const filters::EditContext& context);
filters::Task cancel_reship(const filters::EditContext& context);

// POST /edit/reship: the new task's id as {"id"}, 200; a start that cannot stop the running
// task in time, or loses the slot to another start, is a 500 under "Failed to start reship
// task".
filters::Task reship(const filters::EditContext& context, filters::ReshipRequest request);

// POST /edit/apply_snapshots: the new job's id as {"id"}, 200, after the running job was
// asked to stop; a start that cannot stop it in time, or loses the slot to another start, is
// a 500 under "Failed to apply edit snapshots".
filters::Task apply_edit_snapshots(const filters::EditContext& context,
                                   filters::ApplySnapshotsRequest request);

// Puts the handlers into the edit route group's table.
void install_edit_jobs(filters::EditHandlers& handlers);

}  // namespace tavo::engine::handlers
