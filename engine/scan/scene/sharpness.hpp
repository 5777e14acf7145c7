#pragma once
// How sharp each photo of a scene is next to the others: its Sobel score, lowered by up to
// three quarters when its global Laplacian is low for the scene and its gradients are
// coherent (motion blur rather than detail).

#include <optional>
#include <span>
#include <vector>

#include "data/asset.hpp"

namespace tavo::engine::scan::scene {

struct SaliencySharpness {
    float sobel_score = 0;
    float laplacian_global = 0;
    float gradient_coherence = 0;
    friend bool operator==(const SaliencySharpness&, const SaliencySharpness&) = default;
};

// The photo's three sharpness values, only when all three are stored.
std::optional<SaliencySharpness> saliency_sharpness(const data::Asset& asset);

// One score per member, in member order. The Laplacian values are standardised robustly
// within the scene (median and MAD, the scale at least a fifth of their range), so one
// member alone, or a scene whose values are all equal, keeps its Sobel scores.
std::vector<float> relative_sharpness_scores(std::span<const SaliencySharpness> values);

}  // namespace tavo::engine::scan::scene
