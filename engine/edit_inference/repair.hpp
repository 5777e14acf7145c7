#pragma once
// Repairing untrusted tone values of a batch's predictions from the trusted photo of the
// same batch whose exposure is closest.

#include <cstdint>
#include <span>
#include <vector>

#include "ml/edit/inference_output.hpp"

namespace tavo::engine::edit_inference {

// Values a parameter is known to predict wrongly.
struct FlaggedValueLists {
    std::vector<std::int64_t> blacks;
    std::vector<std::int64_t> whites;
    std::vector<std::int64_t> contrast;
    std::vector<std::int64_t> shadows;
    std::vector<std::int64_t> highlights;
};

// A tone value (blacks, whites, contrast, shadows, highlights) is flagged when at least
// three of a photo's five sit at -100 and it is -100 too, or when it is in its list.
// Every flagged value takes the value of the unflagged photo (from the batch as given)
// closest in exposure, then colour temperature, then tint, then batch order. A batch
// without an unflagged photo stays as it is. Cost: flagged photos x unflagged photos.
void replace_flagged_edit_params(std::span<ml::EditInferenceOutput* const> batch,
                                 const FlaggedValueLists& lists);

}  // namespace tavo::engine::edit_inference
