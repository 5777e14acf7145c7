#pragma once
// The per-face ONNX assessments of a detected face: eyes, head direction, focus and
// mouth, each from the face's crop, and the face embedding used for people matching.
// Inputs are prepared on the caller's thread; only the run and the copy of its output
// hold the model's lock. The functions taking the engine read its scan-model slots; the
// overloads taking a slot serve the same code with any session of the right shape.

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::ml {

class InferenceEngine;
class OnnxModelSlot;

namespace eye {
// The eye model's input: the crop resized to 256 x 256 (bilinear), its centred 200 x 200
// square, normalised, as (3, 200, 200) channel planes. "Failed to generate ML input for
// eye assessment" when the resize fails.
base::Result<std::vector<float>> eye_input(const image::Rgb8Image& crop);

base::Result<data::EyeAssessment> assess_eyes(const InferenceEngine& engine, const data::Face& face,
                                              const image::Rgb8Image& crop);
base::Result<data::EyeAssessment> assess_eyes(OnnxModelSlot& slot, const data::Face& face,
                                              const image::Rgb8Image& crop);
}  // namespace eye

namespace head_direction {
// Pitch and yaw in degrees: the model's two values times 180.
base::Result<data::HeadDirection> assess_head_direction(const InferenceEngine& engine,
                                                        const data::Face& face,
                                                        const image::Rgb8Image& crop);
base::Result<data::HeadDirection> assess_head_direction(OnnxModelSlot& slot, const data::Face& face,
                                                        const image::Rgb8Image& crop);
}  // namespace head_direction

namespace focus {
// The model's second input: sqrt(min(max(w, h), 320) / 100) * 0.5 - 1.
float size_feature(std::uint32_t width, std::uint32_t height);
// The 0 to 10 score shown to users, from the 0 to 100 score (NaN gives 0).
std::int32_t user_facing_score(float score);

// How sharp the face in `crop` (the centre 0.8 of the face crop) is.
base::Result<data::FocusAssessment> run(const InferenceEngine& engine, const data::Face& face,
                                        const image::Rgb8Image& crop);
base::Result<data::FocusAssessment> run(OnnxModelSlot& slot, const data::Face& face,
                                        const image::Rgb8Image& crop);
}  // namespace focus

namespace mouth {
inline constexpr std::size_t kMouthClasses = 17;
// The seventeen probabilities in the model's output order; any other count fails.
base::Result<data::MouthAssessment> mouth_from_classes(const data::Face& face,
                                                       std::span<const float> classes);

base::Result<data::MouthAssessment> assess_mouth(const InferenceEngine& engine,
                                                 const data::Face& face,
                                                 const image::Rgb8Image& crop);
base::Result<data::MouthAssessment> assess_mouth(OnnxModelSlot& slot, const data::Face& face,
                                                 const image::Rgb8Image& crop);
}  // namespace mouth

}  // namespace tavo::ml
