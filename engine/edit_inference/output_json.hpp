#pragma once
// The reported forms of one photo's predicted develop settings.

#include <nlohmann/json_fwd.hpp>

#include "engine/sse/edit_events.hpp"
#include "ml/edit/inference_output.hpp"

namespace tavo::engine::edit_inference {

// The eight settings under their field names, keys sorted ("blacks", "color_temp",
// "contrast", "exposure", "highlights", "shadows", "tint", "whites"); exposure widened to
// double, null when it is not finite.
nlohmann::json inference_output_json(const ml::EditInferenceOutput& output);

// The event record of the same settings: the one place the two records meet.
sse::EditInferenceOutput to_event_output(const ml::EditInferenceOutput& output);

}  // namespace tavo::engine::edit_inference
