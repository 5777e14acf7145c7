#pragma once
// The gaze stage of the duplicate cascade: where each main-subject face of a photo looks
// (pitch and yaw in degrees), from the gaze model run on the face's crop. Results are kept
// per photo in the inference cache; only photos without a usable cached row are inferred.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "engine/duplicates/cascade.hpp"
#include "engine/duplicates/faces.hpp"
#include "engine/duplicates/stage_context.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::ml {
class OnnxModelSlot;
}

namespace tavo::engine::duplicates {

inline constexpr const char* kGazeTarget = "tavo_revera_engin::scan::duplicates::gaze";

// The gaze model takes a square face crop of this side.
inline constexpr std::uint32_t kGazeInputSide = 448;
// Each output bin spans 4 degrees; bin 0 starts at -180.
inline constexpr float kGazeDegreesPerBin = 4.0F;
inline constexpr float kGazeFirstBinDegrees = -180.0F;

// The crop resized to 448 x 448 (triangle filter, horizontal pass first, 8 bits after each
// pass), scaled to [0, 1], normalised with the image models' channel statistics and laid
// out as three planes R, G, B: 3 * 448 * 448 values. Fails with "Failed to preprocess gaze
// input" over the reason.
base::Result<std::vector<float>> gaze_input(const image::Rgb8Image& crop);

// The angle one output stands for: softmax over the bins (in place), then the expected bin
// index times 4, minus 180.
float gaze_bins_to_degrees(std::span<float> bins);

// Runs the gaze model on one RGB face crop: output 0 gives the pitch, output 1 the yaw, each
// a [1, N] float tensor of bins. The model's lock is held for the run and the reading of
// its outputs only.
base::Result<GazeAngles> assess_gaze(ml::OnnxModelSlot& model, const image::Rgb8Image& crop);

// Fills the gaze of the faces of `ids` whose main-subject score reaches the context's
// minimum. Nothing happens without a gaze model. Cached rows are used where they name the
// photo's current faces; the other photos are loaded, cropped face by face and inferred,
// and a photo's row is written back once every qualifying face of it was inferred (a photo
// whose picture, crop or inference failed is tried again next time). The photos are spread
// over the context's workers when it has them. Never fails: every failure is logged and
// leaves the faces concerned without a gaze. Once the stop fires no lane starts another
// photo; the photos left get no row.
void populate_gaze(const DuplicateStageContext& ctx, const AssetIdSet& ids, FaceTable& faces);

}  // namespace tavo::engine::duplicates
