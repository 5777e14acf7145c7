#pragma once
// The handlers that pick interrupted training work up again: one style's preparation or
// upload, and the periodic task that looks for such styles of the signed-in account.

#include <string>

#include "base/uuid.hpp"
#include "engine/filters/edit_routes.hpp"

namespace tavo::engine::handlers {

// POST /edit/resume_upload?style_id=: 202, empty, once the style's resumed upload has
// started; a refusal under "Failed to start task to resume training data upload for a style".
filters::Task resume_style(const filters::EditContext& context, std::string authorization,
                           base::Uuid account_id, filters::StyleQuery query);

// POST /edit/resume_interrupted_uploads: 202, empty, always; a failure to start the task is
// only logged.
filters::Task resume_interrupted_styles(const filters::EditContext& context,
                                        std::string authorization, base::Uuid account_id);

// Puts the two handlers above into the route table's handlers.
void install_training_resume(filters::EditHandlers& handlers);

}  // namespace tavo::engine::handlers
