#pragma once
// Identifiers of the model components that capabilities need. The models themselves
// (their files and descriptors) belong to the inference runtime; availability is
// compared by identifier only, so an identifier is all this layer needs.

#include <string>
#include <string_view>
#include <vector>

namespace tavo::capabilities {

using AiModelId = std::string;
// The model components available right now, by identifier.
using AvailableModels = std::vector<AiModelId>;

namespace ai_model {
inline constexpr std::string_view kGaze = "gaze";
inline constexpr std::string_view kBodyDetection = "body_detection";
inline constexpr std::string_view kPoseEstimation = "pose_estimation";
inline constexpr std::string_view kForegroundSegmentationBackbone =
    "foreground_segmentation_backbone";
inline constexpr std::string_view kForegroundSegmentationDecoder =
    "foreground_segmentation_decoder";
inline constexpr std::string_view kSceneRanking = "scene_ranking";
inline constexpr std::string_view kSemanticEmbedding = "semantic_embedding";
inline constexpr std::string_view kSceneSemanticTagging = "scene_semantic_tagging";
inline constexpr std::string_view kFaceEmbeddingV2 = "face_embedding_v2";
}  // namespace ai_model

}  // namespace tavo::capabilities
