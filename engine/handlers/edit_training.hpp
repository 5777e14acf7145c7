#pragma once
// The handlers that send the photographer's own work to the cloud to train and refine
// styles: the training-data submission, its dry run, and the corrections upload.

#include <string>

#include "base/uuid.hpp"
#include "engine/filters/edit_routes.hpp"

namespace tavo::engine::handlers {

// POST /edit/lrcat/submit/dry_run: {"lrcats":[{"lrcat_path","image_count"}, ...]} in the
// request's order, a catalog that could not be counted left out.
filters::Task submit_training_data_dry_run(const filters::EditContext& context,
                                           filters::SubmitTrainingDataDryRunParameters params);

// POST /edit/lrcat/submit: 202, empty, once the style's upload task has started; 409 while
// an earlier one for the style runs.
filters::Task submit_training_data(const filters::EditContext& context, std::string authorization,
                                   base::Uuid account_id,
                                   filters::SubmitTrainingDataParameters params);

// POST /edit/correction/submit: 202, empty, once the corrections upload has started or
// nothing was found to upload.
filters::Task submit_edit_corrections(const filters::EditContext& context,
                                      std::string authorization, base::Uuid account_id);

// Puts the three handlers above into the route table's handlers.
void install_edit_training(filters::EditHandlers& handlers);

}  // namespace tavo::engine::handlers
