#pragma once
// The edit-cluster embedding: 1280 floats per photo, used to group photos that should be
// edited alike. The photo is squeezed to 224 x 224 (aspect ratio not kept).

#include <array>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/onnx_model_slot.hpp"

namespace tavo::ml {

inline constexpr std::size_t kEditClusterEmbeddingLength = 1280;
using EditClusterEmbedding = std::array<float, kEditClusterEmbeddingLength>;

// [1, 3, 224, 224] input of the model, normalised with the image statistics.
base::Result<std::vector<float>> edit_cluster_embedding_input(const image::Rgb8Image& image);

// Runs the model through the slot's timed lock; its (1, 1280, 1, 1) output, unnormalised.
base::Result<EditClusterEmbedding> compute_edit_cluster_embedding(OnnxModelSlot& slot,
                                                                  const image::Rgb8Image& image);

}  // namespace tavo::ml
