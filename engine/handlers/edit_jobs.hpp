#pragma once
// The handlers that stop the long-running edit jobs: edit inference, applying develop
// snapshots and reshipping. None reads a query, a header or a body.

#include "engine/filters/edit_routes.hpp"

namespace tavo::engine::handlers {

// POST /edit/cancel_inference: 200 with no body when a job's cancel handle was taken, 404
// "No inference task found" when the slot was empty.
filters::Task cancel_edit_inference(const filters::EditContext& context);
// DELETE /edit/apply_snapshots and DELETE /edit/reship: 202 with no body at once; the
// cancellation runs as a task of its own.
filters::Task cancel_apply_edit_snapshots(const filters::EditContext& context);
filters::Task cancel_reship(const filters::EditContext& context);

// Puts the three handlers into the edit route group's table.
void install_edit_job_cancels(filters::EditHandlers& handlers);

}  // namespace tavo::engine::handlers
