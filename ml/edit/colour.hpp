#pragma once
// The colour edit models. Inputs: the image tensor (the photo squeezed to 400 x 400 and
// cut to its centred 320 x 320 square, normalised per channel), the luma/chroma
// histograms, and the scalar features taken from the photo's metadata. Outputs: eight
// classification heads over fixed bins.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/edit/edit_model.hpp"

namespace tavo::ml {

// [1, 3, 320, 320]: resized to 400 x 400 (triangle filter, aspect ratio not kept), centred
// 320 x 320 square, each byte as (v / 255 - mean) / deviation of its channel.
base::Result<Tensor> resize_crop_and_normalize(const image::Rgb8Image& image);

// [3, 32]: normalised 32-bin histograms of Y, Cr and Cb, on a resize to 1000 pixels on the
// longer side when either side exceeds 1000.
base::Result<Tensor> resize_to_ycbcr(const image::Rgb8Image& image);

// The largest and the second largest element (index, value) of at least two values;
// equal values never displace an earlier index. Fewer than two values is an error.
struct TopTwo {
    std::size_t first_index = 0;
    float first = 0;
    std::size_t second_index = 0;
    float second = 0;
};
base::Result<TopTwo> max_values(std::span<const float> values);

// One classification head decoded over its bin centres: the top bin's centre, or the
// mean of the top two when they are adjacent and no more than 0.1 apart. Integer centres
// are averaged with truncation toward zero.
std::int64_t decode_bins(std::span<const float> probabilities,
                         std::span<const std::int64_t> centres);
float decode_bins(std::span<const float> probabilities, std::span<const float> centres);

// Softmax of every head, then each decoded over its bins. Never fails.
EditInferenceOutput decode_colour_output(EditModelOutputs outputs);

// The three colour versions share their output heads and decoding and differ in their
// inputs; each checks that it is given its own input variant.
class ColourEditModel : public EditInferenceModel {
  public:
    [[nodiscard]] bool is_colour() const override { return true; }
    base::Result<EditModelOutputs> run(EditSessionSet& sessions,
                                       EditModelInput input) const override;
    base::Result<EditInferenceOutput> decode_output(EditModelOutputs outputs) const override {
        return decode_colour_output(std::move(outputs));
    }

  protected:
    [[nodiscard]] virtual EditModelKind kind() const = 0;
    [[nodiscard]] virtual const char* name() const = 0;
};

class ColourEditModelV1 final : public ColourEditModel {
  public:
    // Full-size decode; image, ev, year, capture_time, white_balance_mode.
    base::Result<EditModelInput> prepare_input(std::vector<std::uint8_t> jpeg,
                                               const ColourFeatures& features) const override;

  protected:
    [[nodiscard]] EditModelKind kind() const override { return EditModelKind::ColourEditModelV1; }
    [[nodiscard]] const char* name() const override { return "ColourEditModelV1"; }
};

class ColourEditModelV2 final : public ColourEditModel {
  public:
    // Decode for 1000 pixels; image, ycbcr_histogram, white_balance_mode, ev, year.
    base::Result<EditModelInput> prepare_input(std::vector<std::uint8_t> jpeg,
                                               const ColourFeatures& features) const override;

  protected:
    [[nodiscard]] EditModelKind kind() const override { return EditModelKind::ColourEditModelV2; }
    [[nodiscard]] const char* name() const override { return "ColourEditModelV2"; }
};

class ColourEditModelV3 final : public ColourEditModel {
  public:
    // Decode for 1000 pixels; image, ycbcr_histogram, ev.
    base::Result<EditModelInput> prepare_input(std::vector<std::uint8_t> jpeg,
                                               const ColourFeatures& features) const override;

  protected:
    [[nodiscard]] EditModelKind kind() const override { return EditModelKind::ColourEditModelV3; }
    [[nodiscard]] const char* name() const override { return "ColourEditModelV3"; }
};

}  // namespace tavo::ml
