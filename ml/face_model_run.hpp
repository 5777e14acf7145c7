#pragma once
// Running one per-face model: the shared steps of the assessments.

#include <span>
#include <vector>

#include "base/error.hpp"
#include "ml/onnx_model_slot.hpp"

namespace tavo::ml::detail {

// Runs the slot and copies row 0 of its first output, which must be two-dimensional.
// A failed run gets `run_context` when one is given; a poisoned lock and reading errors
// come back unchanged.
base::Result<std::vector<float>> first_row(OnnxModelSlot& slot, std::span<const TensorInput> inputs,
                                           const char* run_context);

}  // namespace tavo::ml::detail
