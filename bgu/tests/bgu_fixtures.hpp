#pragma once
// Generated images for the upsampling tests and benchmarks: a textured photo-like guide,
// a colour look applied pixel by pixel, and JPEG round trips.

#include <cstdint>
#include <functional>
#include <vector>

#include "image/rgb8_image.hpp"

namespace tavo::bgu::testing {

using Bytes = std::vector<std::uint8_t>;
using Look = std::function<void(const std::uint8_t* in, std::uint8_t* out)>;

// Smooth colour gradients over the frame with a fine diagonal texture.
image::Rgb8Image textured(std::uint32_t width, std::uint32_t height);
// A photo-like frame: a graded sky over a darker ground, and discs and boxes of saturated
// colour with hard edges, all placed in fractions of the frame so that every size shows
// one picture.
image::Rgb8Image photo_like(std::uint32_t width, std::uint32_t height);
// Squares of `side` pixels, dark grey (40) and light grey (200) in turn.
image::Rgb8Image checkerboard(std::uint32_t width, std::uint32_t height, std::uint32_t side);
// `look` applied to every pixel.
image::Rgb8Image apply_look(const image::Rgb8Image& img, const Look& look);
// Brought to width x height with a triangle filter; throws on failure.
image::Rgb8Image shrink(const image::Rgb8Image& img, std::uint32_t width, std::uint32_t height);

Bytes to_jpeg(const image::Rgb8Image& img, std::uint8_t quality = 95);
// Decoded at full size; throws when the bytes are no JPEG.
image::Rgb8Image from_jpeg(const Bytes& jpeg);

// The mean and the largest absolute difference over every channel of two images of one size.
struct Difference {
    double mean = 0;
    int max = 0;
};
Difference difference(const image::Rgb8Image& a, const image::Rgb8Image& b);
// The peak signal-to-noise ratio of `a` against `b` (same size), in dB over every channel.
double psnr(const image::Rgb8Image& a, const image::Rgb8Image& b);

}  // namespace tavo::bgu::testing
