#pragma once
// Images derived from a decode instead of decoding the JPEG again: the next coarser DCT scale
// by 2 x 2 box averaging, and the JFIF luma of RGB pixels.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/rgb8_image.hpp"

namespace tavo::image {

// The image at half the size, ceil(width / 2) x ceil(height / 2) (the size a JPEG decode at
// the next DCT scale gives): each pixel the rounded mean of its 2 x 2 block, the last column
// and row of an odd size the mean of the pixels they have.
Rgb8Image halve_box(const Rgb8Image& image);

// One row of halve_box's image from rows 2 y and 2 y + 1 of an image `width` pixels wide
// (`below` null for the last row of an odd height), into `out` (ceil(width / 2) pixels).
void halve_box_row(const std::uint8_t* above, const std::uint8_t* below, std::uint32_t width,
                   std::uint8_t* out);

// The JFIF luma of each pixel, Y = 0.299 R + 0.587 G + 0.114 B rounded, into `out` (resized
// to width x height, its storage kept).
void rgb_to_luma(const Rgb8Image& image, std::vector<std::uint8_t>& out);
// The same for `n` pixels of RGB from `rgb` into `out`.
void rgb_to_luma(const std::uint8_t* rgb, std::size_t n, std::uint8_t* out);

}  // namespace tavo::image
