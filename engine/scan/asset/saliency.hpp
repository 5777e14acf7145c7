#pragma once
// Where people look in a photo: the saliency heatmap, a small grid of weights in [0, 1],
// and the reading of a heatmap out of a pixel buffer that may pad its rows.
//
// On Linux the heatmap comes from the spectral-residual saliency of OpenCV, shrunk to a
// 68 x 68 grid and scaled so that its peak is 1. The same map, smoothed and thresholded
// with Otsu's method, gives the foreground instances: its connected regions, the largest
// first, at most 255 of them; a flat map (a blank frame) has none.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/foreground_instances.hpp"

namespace tavo::engine::scan::asset {

struct SaliencyHeatmap {
    std::vector<float> values;  // width * height, row-major
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const SaliencyHeatmap&, const SaliencyHeatmap&) = default;
};

// The one pixel format a heatmap buffer may have: one 32-bit float component ('L00f').
inline constexpr std::uint32_t kOneComponent32Float = 0x4C303066;

// A heatmap as a vision request hands it over: rows of `bytes_per_row` bytes.
struct SaliencyBuffer {
    std::vector<std::uint8_t> bytes;
    std::size_t bytes_per_row = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixel_format = kOneComponent32Float;
};

// Copies `width` floats out of each row. Errors: "Saliency pixel buffer base address is
// null" (no bytes), "Unexpected saliency pixel format: 0x{:08x}, expected 32-bit float
// (0x{:08x})", and a buffer too short for its rows.
base::Result<SaliencyHeatmap> read_saliency_heatmap(const SaliencyBuffer& buffer);

// The platform's vision layers. `saliency` gives a heatmap buffer, nothing when the
// request found nothing, or its error; an empty `foreground` request means the platform
// has no foreground detection.
struct VisionLayers {
    std::function<base::Result<std::optional<SaliencyBuffer>>(const ml::foreground::VisionInput&)>
        saliency;
    ml::foreground::InstanceMaskRequest foreground;
    // The grid of every heatmap `saliency` gives, when it is always the same; 0 x 0 when not
    // known. Known, the sharpness measure reads the photo's luma before the heatmap is made.
    std::uint32_t heatmap_width = 0;
    std::uint32_t heatmap_height = 0;
    // Whether both layers read their input's pixels only through the map of an open
    // SaliencyMapScope (make_map_now): once it is made, the pixels can go.
    bool read_through_map = false;
};

inline constexpr std::uint32_t kHeatmapSide = 68;

// The spectral-residual saliency of the prepared image on a kHeatmapSide grid, peak 1.
base::Result<std::optional<SaliencyBuffer>> spectral_residual_saliency(
    const ml::foreground::VisionInput& input);
// The salient regions of the prepared image as an instance mask at its own size.
base::Result<std::optional<ml::foreground::InstanceMask>> salient_instances(
    const ml::foreground::VisionInput& input);

// This build's layers: the two OpenCV-based functions above.
VisionLayers platform_vision_layers();

// Both functions above start from the same saliency map of their input. While a scope of
// `input` is open on a thread, the first of them to run there on that input makes the map
// and the other reads it, rather than making it again; any other input's map is made as
// usual. Scopes nest, the innermost serving.
class SaliencyMapScope {
  public:
    explicit SaliencyMapScope(const ml::foreground::VisionInput& input);
    ~SaliencyMapScope();
    SaliencyMapScope(const SaliencyMapScope&) = delete;
    SaliencyMapScope& operator=(const SaliencyMapScope&) = delete;

    // Makes the input's map now, rather than in the first reader: true when the scope holds
    // it, and the readers need nothing more of the input's pixels.
    bool make_map_now();
    // Makes the map now from `decoded`, the image the scope's input is prepared from
    // (prepare_vision_input of it, whose pixels need not be made): the same map, made from
    // the few pixels of the input the detector reads (it shrinks its input to 64 x 64 first,
    // two rows and columns of every 24 of a camera's), each made as the input's resize makes
    // it, rather than from the whole input. True when the scope holds it.
    bool make_map_from(const image::Rgb8Image& decoded);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The steps over the photo-sized map and its bytes done here rather than by OpenCV, each
// giving exactly what the OpenCV call it stands for gives (the tests hold them to it);
// exposed for those tests.
namespace saliency_passes {

// cv::resize(..., INTER_AREA) of a one-channel float image of `width` x `height` (rows
// `stride` floats apart) to `out_width` x `out_height`, written row after row to `out`.
void shrink_area(const float* src, std::size_t stride, int width, int height, int out_width,
                 int out_height, float* out);

// cv::GaussianBlur(..., Size(side, side), 0) of a `width` x `height` byte image with its
// default border, from `src` to `out` (which must not overlap it).
void blur_bytes(const std::uint8_t* src, int width, int height, int side, std::uint8_t* out);

// cv::minMaxLoc's lowest and highest value of a one-channel float image (rows `stride`
// floats apart); false, and nothing set, when the image is empty or holds a NaN.
bool value_range(const float* src, std::size_t stride, int width, int height, double& low,
                 double& high);

// The threshold cv::threshold(..., THRESH_BINARY | THRESH_OTSU) finds for `count` bytes.
int otsu_threshold(const std::uint8_t* bytes, std::size_t count);

// The instance mask of a `width` x `height` byte image whose bytes above `above` are
// foreground: its 8-connected regions of at least `min_area` pixels ranked by area, the
// largest 1, at most `max_instances` of them, a tie in the order cv::connectedComponents
// numbers them; every other pixel 0. Empty when no region is kept.
std::vector<std::uint8_t> rank_components(const std::uint8_t* bytes, int width, int height,
                                          int above, double min_area, int max_instances);

}  // namespace saliency_passes

}  // namespace tavo::engine::scan::asset
