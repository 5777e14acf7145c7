#pragma once
// Why a photo's scan stopped short: a model that a stage needs is not part of this build.
// The photo keeps the status it had, since a stage whose model never ran has produced
// nothing to record, and it counts neither as failed nor as done; a scan run once the
// model is there assesses it.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace tavo::engine::scan {

struct ModelUnavailable {
    std::string model;
};

// "Model {} is not available", carrying the model's name as its kind.
inline base::Error model_unavailable_error(std::string model) {
    auto message = fmt::format("Model {} is not available", model);
    return base::Error(std::move(message)).with_kind(ModelUnavailable{std::move(model)});
}

// Whether a missing model ended the photo's scan, anywhere along the error's chain.
inline bool is_model_unavailable(const base::Error& error) {
    return error.find_kind<ModelUnavailable>() != nullptr;
}

}  // namespace tavo::engine::scan
