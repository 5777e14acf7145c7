#pragma once
// How sharp a photo's subject is: the modified Laplacian (LAPM) and the Tenengrad (TENG)
// of the photo's grey values over its foreground only, the background set to 0. Two
// near-identical frames of a still subject often differ only in focus, and these tell them
// apart.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/duplicates/foreground.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::engine::duplicates {

// The longest side the measures work at; a larger photo is resampled (nearest pixel).
inline constexpr std::uint32_t kSharpnessMaxSide = 512;

// Three taps: k0 x the left (upper) neighbour + k1 x the pixel + k2 x the right (lower).
using Kernel3 = std::array<double, 3>;

struct MaskedSharpness {
    double lapm = 0;
    double teng = 0;
};

// Width and height the measures work at for a decoded photo of width x height: the
// longer side brought to at most 512, truncating (at least 1 each).
std::array<std::uint32_t, 2> sharpness_working_size(std::uint32_t width, std::uint32_t height);

// Both measures over the photo's foreground, means over the whole working image (so
// background pixels count as 0). A mask of any size is stretched to the working size; a
// mask without foreground, or a photo without pixels, gives 0 for both. `photo` holds at
// least width x height x 3 bytes.
MaskedSharpness masked_sharpness(const jaypeg::Rgb8Image& photo, const ForegroundMask& mask);

// The working image's grey of a decoded photo, every pixel of it: what the measures read of
// the photo, a few hundred kilobytes, made before its mask is known so that the decode can
// go while the segmenter runs. Empty for a photo without pixels.
struct SharpnessGrey {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> grey;
};
SharpnessGrey sharpness_grey(const jaypeg::Rgb8Image& photo);
// The same measures as from the photo itself.
MaskedSharpness masked_sharpness(const SharpnessGrey& photo, const ForegroundMask& mask);

// The separable 3 x 3 filter of an 8-bit grey image of width x height (row-major): the
// horizontal kernel along each row, then the vertical one along each column. Neighbours
// past a border are mirrored without repeating the edge pixel (-1 is 1, width is
// width - 2); a side of 1 uses the pixel itself for both neighbours.
std::vector<double> filter3_separable(std::span<const std::uint8_t> grey, std::uint32_t width,
                                      std::uint32_t height, const Kernel3& horizontal,
                                      const Kernel3& vertical);

}  // namespace tavo::engine::duplicates
