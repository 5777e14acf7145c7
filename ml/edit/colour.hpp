#pragma once
// Inputs of the colour edit models: the image tensor (the photo squeezed to 400 x 400 and
// cut to its centred 320 x 320 square, normalised per channel), the luma/chroma
// histograms, and the scalar features taken from the photo's metadata.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::ml {

// A dense row-major tensor of 32-bit floats.
struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
    bool operator==(const Tensor&) const = default;
};

struct NamedTensor {
    std::string name;
    Tensor tensor;
    bool operator==(const NamedTensor&) const = default;
};

enum class EditModelKind { ColourEditModelV1, ColourEditModelV2, ColourEditModelV3, BwEditModel };

// What prepare_input hands to a model's run: the tensors in the model's input order and
// the decoded photo they were made from.
struct EditModelInput {
    EditModelKind kind = EditModelKind::ColourEditModelV1;
    std::vector<NamedTensor> tensors;
    image::Rgb8Image source;

    [[nodiscard]] const Tensor* find(std::string_view name) const;
};

// [1, 3, 320, 320]: resized to 400 x 400 (triangle filter, aspect ratio not kept), centred
// 320 x 320 square, each byte as (v / 255 - mean) / deviation of its channel.
base::Result<Tensor> resize_crop_and_normalize(const image::Rgb8Image& image);

// [3, 32]: normalised 32-bin histograms of Y, Cr and Cb, on a resize to 1000 pixels on the
// longer side when either side exceeds 1000.
base::Result<Tensor> resize_to_ycbcr(const image::Rgb8Image& image);

// Arguments shared by every version; each version uses only some of them.
struct ColourFeatures {
    std::int32_t year = 0;
    std::int64_t timestamp = 0;       // capture time without zone, seconds since 1970-01-01
    std::uint32_t white_balance = 0;  // 0 automatic, 1 manual
    float ev = 0;                     // exposure value at ISO 100
};

class ColourEditModelV1 {
  public:
    static constexpr int kind_number() { return 1; }
    // Full-size decode; image, ev, year, timestamp, white_balance.
    base::Result<EditModelInput> prepare_input(std::vector<std::uint8_t> jpeg,
                                               const ColourFeatures& features) const;
};

class ColourEditModelV2 {
  public:
    static constexpr int kind_number() { return 1; }
    // Decode for 1000 pixels; image, histogram, white_balance, ev, year.
    base::Result<EditModelInput> prepare_input(std::vector<std::uint8_t> jpeg,
                                               const ColourFeatures& features) const;
};

class ColourEditModelV3 {
  public:
    static constexpr int kind_number() { return 1; }
    // Decode for 1000 pixels; image, histogram, ev.
    base::Result<EditModelInput> prepare_input(std::vector<std::uint8_t> jpeg,
                                               const ColourFeatures& features) const;
};

}  // namespace tavo::ml
