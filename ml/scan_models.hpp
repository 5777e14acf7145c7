#pragma once
// The engine's program models: their lazy slots, priming each of them once per process,
// and the three model operations the per-photo scan calls (DINOv3 eye and mouth
// assessments, the ConvNeXt fusion score). All of them block the calling thread: the
// first use of a model loads it, and inference waits for the model's worker or lock.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "capabilities/scan_model_kind.hpp"
#include "data/face.hpp"
#include "image/rgb8_image.hpp"
#include "ml/convnext_fusion.hpp"
#include "ml/dinov3.hpp"
#include "ml/inference_engine.hpp"
#include "ml/program_hosts.hpp"
#include "ml/scene_ranking/feature_matrix.hpp"
#include "ml/semantic_models.hpp"

namespace tavo::ml {

// The engine's lazy slots of the five program models.
struct ProgramModels {
    program::LazyModelSlot<dinov3::Dinov3Model> dinov3_eye;
    program::LazyModelSlot<dinov3::Dinov3Model> dinov3_mouth;
    program::LazyModelSlot<convnext_fusion::ConvnextFusionModel> convnext_fusion;
    program::LazyModelSlot<semantic::SemanticTaggingModel> semantic_tagging;
    program::LazyModelSlot<semantic::SemanticEmbeddingModel> semantic_embedding;
};
std::unique_ptr<ProgramModels> make_program_models();

// Loads the model (when its slot is still empty) and runs one inference on a built-in
// input: a 64 x 64 grey image, or its JPEG at quality 80 for the semantic models. True
// when the model is usable: a loaded model whose priming run fails still counts (the
// failure is logged). The answer is kept: later calls return it without loading or
// running anything. One priming runs at a time across the engine.
bool prime_scan_model(InferenceEngine& engine, capabilities::ScanModelKind kind);

// The DINOv3 eye and mouth assessments of a face from its crop: the model's logits,
// refused when one is not finite, turned into probabilities by a softmax over all of them.
base::Result<data::EyeAssessment> assess_eyes_dinov3(const InferenceEngine& engine,
                                                     const data::Face& face,
                                                     const image::Rgb8Image& crop);
base::Result<data::MouthAssessment> assess_mouth_dinov3(const InferenceEngine& engine,
                                                        const data::Face& face,
                                                        const image::Rgb8Image& crop);

// The learn-to-rank score of a photo with its foreground faces; a score that is not
// finite is refused.
base::Result<float> score_convnext_fusion(const InferenceEngine& engine,
                                          const image::Rgb8Image& photo,
                                          std::span<const scene_ranking::FaceFeatureRecord> faces);
// The same with the model itself; null stands for a model that is unavailable.
base::Result<float> score_convnext_fusion(const convnext_fusion::ConvnextFusionModel* model,
                                          const image::Rgb8Image& photo,
                                          std::span<const scene_ranking::FaceFeatureRecord> faces);
// The same for a photo already shrunk to its place on the canvas (letterbox_photo).
base::Result<float> score_convnext_fusion_placed(
    const convnext_fusion::ConvnextFusionModel* model, const image::Rgb8Image& placed,
    std::span<const scene_ranking::FaceFeatureRecord> faces);

// Semantic tags of a JPEG, loading the tagging model on first use.
base::Result<semantic::SemanticTagResult> tag_jpeg_if_loaded(const InferenceEngine& engine,
                                                             std::span<const std::uint8_t> jpeg,
                                                             std::uint32_t orientation);

// The eye assessment of `face` from the DINOv3 eye model's nine probabilities, in that
// model's class order (open_eye first).
base::Result<data::EyeAssessment> dinov3_eye_assessment(const data::Face& face,
                                                        std::span<const float> probabilities);

}  // namespace tavo::ml
