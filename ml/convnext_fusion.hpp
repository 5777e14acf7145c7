#pragma once
// The ConvNeXt fusion scoring model: one learn-to-rank score for a photo from the photo
// letterboxed to 512 x 512, a 20 x 45 matrix describing its foreground faces and a mask
// over the matrix rows. Served by its worker thread; the letterbox is made on the
// calling thread. Non-finite scores are returned as they came, for the caller to refuse.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/concurrency/oneshot.hpp"
#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/program_hosts.hpp"
#include "ml/program_worker.hpp"

namespace tavo::ml::convnext_fusion {

inline constexpr std::uint32_t kSide = 512;
inline constexpr std::size_t kRows = 20;
inline constexpr std::size_t kFeatures = 45;
inline constexpr std::size_t kFeatureCount = kRows * kFeatures;  // 900

struct ConvnextFusionRequest {
    std::vector<float> image;       // (1, 3, 512, 512)
    std::vector<float> features;    // (1, 20, 45), strides (900, 45, 1)
    std::array<float, kRows> mask;  // (1, 20), strides (20, 1)
    base::oneshot::Sender<base::Result<float>> reply;
};

// Where the photo lands on the canvas.
struct LetterboxPlacement {
    std::uint32_t width = 0, height = 0;  // the resized photo
    std::uint32_t x = 0, y = 0;           // its top-left corner on the canvas
};
// The longer side becomes 512 (each side at least 1), centred, the odd pixel of padding
// going right or below. The image must not be empty.
LetterboxPlacement letterbox_placement(std::uint32_t width, std::uint32_t height);

// The photo on a black 512 x 512 canvas, normalised with the image statistics, as
// (1, 3, 512, 512) channel planes.
base::Result<std::vector<float>> build_letterbox_input(const image::Rgb8Image& image);
// The two halves of it: the photo shrunk to its place on the canvas, and the canvas made
// from that. `placed` must be at its own placement's size (letterbox_photo's image).
base::Result<image::Rgb8Image> letterbox_photo(const image::Rgb8Image& image);
base::Result<std::vector<float>> build_letterbox_input_placed(const image::Rgb8Image& placed);

class ConvnextFusionModel {
  public:
    explicit ConvnextFusionModel(
        std::unique_ptr<program::WorkerHandle<ConvnextFusionRequest>> worker)
        : worker_(std::move(worker)) {}

    // Blocks until the worker answers. Features of any length but 900 are refused
    // before the worker sees them.
    [[nodiscard]] base::Result<float> score(std::vector<float> image, std::vector<float> features,
                                            std::span<const float, kRows> mask) const;

    void shutdown() { worker_->shutdown(); }

  private:
    std::unique_ptr<program::WorkerHandle<ConvnextFusionRequest>> worker_;
};

// Loads the model from its file and starts its worker. Blocks.
base::Result<std::unique_ptr<ConvnextFusionModel>> load(const ModelDirs& dirs,
                                                        const program::ProgramHostOptions& options);

}  // namespace tavo::ml::convnext_fusion
