#pragma once
// The subject-and-scene detection pass of one photo: from its preview JPEG, in one
// synchronous call, the faces and bodies, the foreground mask and the saliency heatmap
// (only with the foreground setting), the faces the mask shows to be background, the
// object bounds (foreground instances holding no face centre), the scene identity and,
// for a member of the shoot-type sample, the semantic image embedding. It stores nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "engine/scan/asset/face_detection.hpp"
#include "engine/scan/asset/ml_passes.hpp"
#include "engine/scan/asset/saliency.hpp"
#include "engine/scan/asset/sharpness.hpp"
#include "feature-flags/configs.hpp"
#include "ml/foreground_instances.hpp"
#include "query/bodies.hpp"

namespace tavo::engine::scan::asset {

inline constexpr const char* kSubjectsTarget = "tavo_revera_engin::scan::asset";

inline constexpr std::uint32_t kForegroundDecodeTarget = 1024;
inline constexpr std::uint32_t kDetectionDecodeTarget = 832;
inline constexpr std::uint32_t kSceneIdentitySide = 224;
inline constexpr float kDefaultMainSubjectThreshold = 0.95f;

// A rectangle (x, y, width, height) in fractions of the image, origin top left.
struct ObjectBound {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    friend bool operator==(const ObjectBound&, const ObjectBound&) = default;
};

struct SubjectsAndScene {
    std::vector<DetectedFace> faces;
    std::vector<query::bodies::Body> bodies;
    std::vector<float> scene_identity;
    std::vector<ObjectBound> object_bounds;
    std::optional<std::vector<float>> semantic_embedding;
    std::optional<ml::foreground::ForegroundResult> foreground_mask;
    std::optional<SaliencyHeatmap> saliency_heatmap;
    // The pass's own decode of the preview, for the steps after it.
    SharedPassDecode decode;
    // The sharpness step's luma, taken from the decode before its finer pixels went; only
    // when the decode was made for the saliency heatmap the measure weighs by. Once the
    // heatmap is made the pass measures it (`sharpness`) and lets the luma go.
    std::optional<base::Result<LumaImage>> sharpness_luma;
    std::optional<SharpnessScores> sharpness;
};

// The models the pass runs. `semantic_embedding` computes the embedding of a JPEG with
// its stored orientation (loading the model on first use); null means no such model.
// `semantic_embedding_upright`, when set, computes it from the JPEG already decoded for
// the embedding and turned upright, and is used when the pass's own decode is that one.
struct SubjectSceneModels {
    FaceSessions faces;
    ml::OnnxModelSlot* scene_identity = nullptr;
    std::function<base::Result<std::vector<float>>(std::span<const std::uint8_t>, std::uint32_t)>
        semantic_embedding;
    std::function<base::Result<std::vector<float>>(const image::Rgb8Image&)>
        semantic_embedding_upright;
};

struct SubjectSceneOptions {
    // The `AppleVisionForeground` flag's configuration when the flag is on.
    std::optional<feature_flags::AppleVisionForegroundConfig> foreground;
    // A member of the shoot-type sample: only then is the semantic embedding computed.
    bool sample_member = false;
    // Whether this system runs foreground-instance detection at all.
    bool foreground_supported = true;
    // Whether the crops of the faces to assess are cut from a reduced decode as soon as the
    // faces are found (when every one is large enough there, crops_from_scaled_decode), so
    // that the decode's finer pixels need not live through the rest of the pass.
    bool crop_faces = false;
    // Called once the faces are found and cut, when the pass itself reads the JPEG no more:
    // true when the caller let go of its bytes, which nothing reads afterwards.
    std::function<bool(const PassDecode&, std::span<const DetectedFace>)> release_jpeg;
    // Called once, before the vision steps, the pass's longest: the caller makes from the
    // decode what its own steps after the pass read of it (the tags' and the ranking step's
    // inputs). True when nothing after the pass reads the decode's pixels any more: then,
    // with the faces' crops cut, they go before those steps rather than once the photo's
    // results are stored (a quarter of a 24-megapixel photo holds 4.5 MB, in every photo
    // worked on at once).
    std::function<bool(const PassDecode&)> take_from_decode;
    // Whether the duplicate stage follows the scan over the photo's scene: when the pass's
    // decode is the one that stage makes of the photo (its whole-photo scale), it is left
    // for it (duplicates::scan_decodes), so that a burst's photo is decoded once.
    bool leave_whole_decode = false;
};

// True when `faces` is empty or no face centre lies inside `bound` (edges included).
bool contains_no_face_centre(std::span<const DetectedFace> faces, const ObjectBound& bound);

// Marks as background every face not yet background whose main-subject score is below
// `threshold` and of whose box (mapped to mask pixels) less than half is foreground.
void mark_background_faces(std::vector<DetectedFace>& faces,
                           const ml::foreground::ForegroundResult& mask, float threshold);

// The scene-identity input: the preview decoded for 224, turned upright, stretched to
// 224 x 224 (bilinear), in R, G, B planes divided by 255 and normalised with the image
// statistics. Errors end in "Failed to generate ML input for scene identity".
base::Result<std::vector<float>> scene_identity_input(std::span<const std::uint8_t> jpeg,
                                                      int orientation);
// The same input from an image already decoded and upright (the pass's own decode, so the
// photo is decoded once for all its models).
base::Result<std::vector<float>> scene_identity_input(const image::Rgb8Image& upright);

// The orientation the pass works with: the stored one, 1 when there is none.
int pass_orientation(const data::Asset& asset);

base::Result<SubjectsAndScene> find_subjects_and_scene(const SubjectSceneModels& models,
                                                       const VisionLayers& layers,
                                                       const data::Asset& asset,
                                                       std::span<const std::uint8_t> jpeg,
                                                       const SubjectSceneOptions& options);

}  // namespace tavo::engine::scan::asset
