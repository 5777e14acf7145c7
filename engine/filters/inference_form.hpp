#pragma once
// The body of the edit-inference request: "files", "online", "force_model_download" and
// "should_perform_auto_rotation" by name, and the styles written into the same object,
// either as a "styles" list or as the keys of one style.

#include "base/error.hpp"
#include "engine/http/filter.hpp"
#include "engine/operators/edit/inference_jobs.hpp"

namespace tavo::engine::filters {

struct EditInferenceForm {
    operators::edit::EditInferenceParameters parameters;

    // A missing "files" or "online" is "missing field `{}`"; a body whose other keys make
    // neither style form is "data did not match any variant of untagged enum StyleSpec".
    // An absent "should_perform_auto_rotation" is true; a null or absent
    // "force_model_download" is not set.
    static base::Result<EditInferenceForm> from_json(const http::Json& value);
};

}  // namespace tavo::engine::filters
