#pragma once
// The develop values an edit model predicts for one photo, on their own so that code
// which only handles the values need not see the model runtime.

#include <cstdint>

namespace tavo::ml {

struct EditInferenceOutput {
    std::int64_t color_temp = 0;
    std::int64_t tint = 0;
    float exposure = 0;
    std::int64_t contrast = 0;
    std::int64_t highlights = 0;
    std::int64_t shadows = 0;
    std::int64_t whites = 0;
    std::int64_t blacks = 0;
    bool operator==(const EditInferenceOutput&) const = default;
};

}  // namespace tavo::ml
