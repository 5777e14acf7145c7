#pragma once
// The rules over the photos of one scene: which candidates are candid group shots, a focus
// score and two image assessment scores per photo (red, the first stage, and grey, the
// second), a penalty for posed group shots that miss people, an outlier verdict within each
// context type, and the final rank.

#include <optional>
#include <span>

#include "ml/context/context.hpp"

namespace tavo::ml::context {

// Main subjects are the faces the scores are taken over.
inline constexpr float kMainSubjectThreshold = 0.75f;

// How far below the typical score an outlier lies, in standard deviations, by the photo's
// reported context type: 2.0 for unknown, 1.2 for group shots.
float scene_context_k(ContextType reported);

// Rounds a mean score for storage: its exact decimal value to five places (ties to even),
// then to two places away from zero, back to the nearest 32-bit float. Absent when the
// mean is not finite.
std::optional<float> round_score(float mean);

// Applies `apply_image_context` to every photo, then the scene rules. The photos are in
// scene order; no input makes it fail.
void apply_scene_context(std::span<ContextImage> images);

// The outlier verdicts, within each reported context type, from the photos' red and grey
// scores: red outliers first (verdict 2), then grey outliers among the rest (verdict 1).
// Photos without both scores are not assessed (verdict 0, group size class 3).
void assign_verdicts(std::span<ContextImage> images);

// Orders the photos (verdict, then assessed before not assessed, then score, higher first;
// stable) and writes each photo's position into `rank` and `base_rank`.
void rank_context_images(std::span<ContextImage> images);

}  // namespace tavo::ml::context
