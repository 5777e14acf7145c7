#pragma once
// A reader for the one decode a grid thumbnail of a camera JPEG needs: the picture at 1/8
// of its size, where each 8x8 block of the brightness channel gives a single pixel, its
// average (the block's DC coefficient), so none of the block's other coefficients has to
// be kept or transformed. It gives exactly the pixels of Decompressor::decompress at scale
// denominator 8 in RGB, and reads only the files whose every step it does the same way:
// baseline or extended sequential Huffman JPEGs of 8-bit YCbCr, 4:2:0, 4:2:2, 4:4:0 or
// 4:4:4, in one interleaved scan, with or without restart markers, and with no ICC
// profile. For any other file, or one that is damaged or cut short, it gives nothing and
// the caller decodes with libjpeg.

#include <cstdint>
#include <optional>
#include <span>

#include "jaypeg/image_types.hpp"

namespace tavo::jaypeg {

// The 1/8-scale RGB pixels (ceil(width / 8) x ceil(height / 8)), or nullopt when the file is
// not one this reader takes (see above); then Decompressor reads it.
std::optional<PixelImage> decode_eighth_scale(std::span<const std::uint8_t> jpeg);

}  // namespace tavo::jaypeg
