#pragma once
// Foreground segmentation with the BiRefNet model, shipped as two programs: a backbone
// that turns the 1024 x 1024 photo into four feature maps, and a decoder that turns the
// photo and those maps into a foreground probability per pixel. The result is a binary
// mask of 1024 x 1024.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/program_hosts.hpp"
#include "ml/program_module.hpp"

namespace tavo::ml::birefnet {

inline constexpr std::uint32_t kSide = 1024;

// The backbone feature maps the decoder takes, in decoder order (batch, channels, height,
// width).
inline constexpr std::array<std::array<std::int64_t, 4>, 4> kFeatureShapes = {{
    {1, 192, 256, 256},
    {1, 384, 128, 128},
    {1, 768, 64, 64},
    {1, 2880, 32, 32},
}};

// The loaded pair, each program behind its own lock; shared by every caller.
class BirefnetModels {
  public:
    BirefnetModels(std::unique_ptr<program::InPlaceProgram> backbone,
                   std::unique_ptr<program::InPlaceProgram> decoder)
        : backbone_(std::move(backbone)), decoder_(std::move(decoder)) {}

    [[nodiscard]] program::InPlaceProgram& backbone() const { return *backbone_; }
    [[nodiscard]] program::InPlaceProgram& decoder() const { return *decoder_; }

  private:
    std::unique_ptr<program::InPlaceProgram> backbone_;
    std::unique_ptr<program::InPlaceProgram> decoder_;
};

// One byte per output element, 1 for foreground, row-major.
struct BirefnetMask {
    std::vector<std::uint8_t> mask;
    std::uint32_t width = kSide;
    std::uint32_t height = kSide;
};

// The model input: the photo resampled to 1024 x 1024 (unchanged when it already is),
// normalised with the ImageNet channel statistics into three planes R, G, B.
base::Result<std::vector<float>> prepare_input(const image::Rgb8Image& photo);

// For each feature shape in order, the position of the first output of exactly that
// shape.
base::Result<std::array<std::size_t, 4>> match_features(
    std::span<const program::ProgramValue> outputs);

// Thresholds the decoder's output at 0.5 (NaN is background); a non-finite peak is the
// degenerate-mask error.
base::Result<BirefnetMask> threshold_output(const program::ProgramValue& output);

// Segments the photo. The input is prepared before either lock is taken. When both
// programs let their runs overlap, each is locked only to load it and photos are segmented
// side by side, each pass on the caller's thread; otherwise one segmentation runs at a
// time, the backbone lock, then the decoder lock, held from the backbone pass to the end
// of thresholding.
base::Result<BirefnetMask> segment(const BirefnetModels& models, const image::Rgb8Image& photo);

// The memory a photo's input is made in (the resampling's rows and the model input, some
// 12 MB), kept by a caller that prepares photo after photo on one thread.
struct InputScratch {
    std::vector<std::uint8_t> resized_row;
    std::vector<float> resample_rows;
    std::vector<float> input;
};

// The memory of one run (the feature maps and the decoder's output, some 100 MB), kept by a
// caller that segments photo after photo, so that the next run writes into it instead of
// fresh memory.
struct RunScratch {
    std::vector<std::vector<float>> backbone_outputs;
    std::vector<std::vector<float>> decoder_outputs;
};

// As prepare_input, into `scratch.input`.
base::Result<void> prepare_input(const image::Rgb8Image& photo, InputScratch& scratch);

// Segments a photo whose input prepare_input made (kSide x kSide x 3 floats), the passes
// writing into `run`, which holds this photo's maps after. The input may be made on one
// thread while another photo runs: the run's memory is the one that bounds how many photos
// are segmented at once.
base::Result<BirefnetMask> segment_prepared(const BirefnetModels& models,
                                            std::span<const float> input, RunScratch& run);

}  // namespace tavo::ml::birefnet
