#pragma once
// How sharp a photo is, from the luma of its preview JPEG and without any model: the
// edge strength weighted by the saliency heatmap (`sobel_score`), the mean second-
// derivative strength (`laplacian_global`) and how much the gradients share one
// direction (`gradient_coherence`, near 1 for motion blur or stripes, low for detail).
// The luma is decoded at a DCT scale that keeps its longer side at 2048 or more, then
// shrunk to at most 2048.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "engine/scan/asset/saliency.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::engine::scan::asset {

inline constexpr std::uint32_t kSharpnessSide = 2048;

struct SharpnessScores {
    float sobel_score = 0;
    float laplacian_global = 0;
    float gradient_coherence = 0;

    friend bool operator==(const SharpnessScores&, const SharpnessScores&) = default;
};

// The edge map's value for a squared Sobel magnitude gx^2 + gy^2: 0 below 100, else the
// magnitude / 100000, at most 1.
inline float edge_strength(std::int32_t squared_magnitude) {
    if (squared_magnitude < 100) return 0.0f;
    const float v = static_cast<float>(squared_magnitude) / 100000.0f;
    return v < 1.0f ? v : 1.0f;
}

// The DCT scale denominator (1, 2, 4 or 8) for a preview of width x height.
std::uint32_t luma_scale(std::uint32_t width, std::uint32_t height);
// The size the decoded luma is shrunk to; none when its longer side is at most 2048.
std::optional<jaypeg::Dimensions> luma_resize_target(std::uint32_t width, std::uint32_t height);

struct LumaImage {
    std::vector<std::uint8_t> pixels;  // width * height bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Steps up to the luma the measures run on. Errors: "Failed to get JPEG size for DSP
// decode", "Failed to decode JPEG luma at scale 1/{}", "Failed to wrap luma bytes into
// GrayImage", "Failed to resize luma to the DSP resolution".
base::Result<LumaImage> load_sharpness_luma(std::span<const std::uint8_t> jpeg);

// The same luma from the preview already decoded in its stored orientation at
// luma_scale's scale (the pass's one decode of the photo): the JFIF luma of its pixels,
// shrunk like the decoded luma. Errors: "Failed to resize luma to the DSP resolution".
base::Result<LumaImage> sharpness_luma_from_rgb(const jaypeg::Rgb8Image& decoded);
// The same from that JFIF luma already made (image::rgb_to_luma of the decoded pixels),
// width x height bytes.
base::Result<LumaImage> sharpness_luma_from_luma(const std::vector<std::uint8_t>& luma,
                                                 std::uint32_t width, std::uint32_t height);

// The three measures of a luma image against a heatmap. Never fails: images under 3 x 3
// and a heatmap without weight give 0.
SharpnessScores measure_luma(std::span<const std::uint8_t> luma, std::uint32_t width,
                             std::uint32_t height, const SaliencyHeatmap& heatmap);

// What measure_luma reads of a luma for a heatmap of cells_x x cells_y cells: the edge map
// averaged over those cells and the sums over the luma's interior. Made before the heatmap
// is, so that the luma (2.8 MB for a 24-megapixel photo) need not wait for it.
struct LumaEdges {
    std::uint32_t width = 0;  // the luma's
    std::uint32_t height = 0;
    std::uint32_t cells_x = 0;
    std::uint32_t cells_y = 0;
    bool interior = false;
    std::vector<float> cells;  // cells_x * cells_y, row by row
    std::int64_t sxx = 0;
    std::int64_t syy = 0;
    std::int64_t sxy = 0;
    std::int64_t laplacian = 0;
};
LumaEdges luma_edges(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height,
                     std::uint32_t cells_x, std::uint32_t cells_y);
// The scores measure_luma gives for the luma of `edges` against `heatmap`, the same floats;
// none when the heatmap's cells are not those the edges were made for.
std::optional<SharpnessScores> measure_edges(const LumaEdges& edges,
                                             const SaliencyHeatmap& heatmap);

// The whole measure for the stage; a failure to get the luma is logged ("sharpness: gray
// decode failed for {}: {}") and gives nothing.
// `decoded`, when given, is the preview decoded at luma_scale's scale in its stored
// orientation, and the luma is taken from it instead of decoding the JPEG again.
std::optional<SharpnessScores> measure_sharpness(std::span<const std::uint8_t> jpeg,
                                                 const SaliencyHeatmap& heatmap,
                                                 const data::Asset& asset,
                                                 const jaypeg::Rgb8Image* decoded = nullptr);

}  // namespace tavo::engine::scan::asset
