/*
 * Copies the predicted settings into a JSON object for reports and into the record that events
 * carry.
 */
#include "engine/edit_inference/output_json.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace tavo::engine::edit_inference {

nlohmann::json inference_output_json(const ml::EditInferenceOutput& output) {
    // nlohmann::json keeps object keys sorted.
    nlohmann::json j = nlohmann::json::object();
    j["color_temp"] = output.color_temp;
    j["tint"] = output.tint;
    // JSON has no NaN or infinity, so such an exposure is written as an explicit null.
    if (std::isfinite(output.exposure)) {
        j["exposure"] = static_cast<double>(output.exposure);
    } else {
        j["exposure"] = nullptr;
    }
    j["contrast"] = output.contrast;
    j["highlights"] = output.highlights;
    j["shadows"] = output.shadows;
    j["whites"] = output.whites;
    j["blacks"] = output.blacks;
    return j;
}

// Filled by position: the order here must follow the field order of the event record, since two
// swapped integers would still compile.
sse::EditInferenceOutput to_event_output(const ml::EditInferenceOutput& output) {
    return {output.color_temp, output.tint,    output.exposure, output.contrast,
            output.highlights, output.shadows, output.whites,   output.blacks};
}

}  // namespace tavo::engine::edit_inference
