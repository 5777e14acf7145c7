#pragma once
// The shared routines image models prepare their inputs and read their outputs with:
// per-channel normalisation with fixed image statistics, a square resized and
// normalised pixel list, the reordering of pixel arrays into channel planes, an
// in-place softmax, a wrap-around subtraction for 16-bit planes, and copying a view out.
// Inputs are prepared on the caller's thread, before any model lock is taken.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image/rgb8_image.hpp"
#include "ml/strided_view.hpp"

namespace tavo::ml {

// Channel statistics of the image models, for red, green and blue.
inline constexpr std::array<float, 3> kImagenetMean = {0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> kImagenetStd = {0.229f, 0.224f, 0.225f};

// Replaces every value v of channel c by (v - mean[c]) / std[c], in place. `pixels` has
// the shape (rows, columns, 3), normally bytes divided by 255.
void normalize_imagenet(StridedView<float, 3> pixels);
void normalize_imagenet(std::span<float> interleaved_rgb);

// The image resized to exactly side x side (Catmull-Rom; the aspect ratio is not kept),
// divided by 255 and normalised: side * side * 3 values in (row, column, channel) order.
// Nothing when the resize fails.
std::optional<std::vector<float>> square_normalized_input(const image::Rgb8Image& image,
                                                          std::uint32_t side);

// The same values as three planes (red, green, blue) of side * side: what to_channels_first
// makes of square_normalized_input, without the interleaved floats.
std::optional<std::vector<float>> square_normalized_planes(const image::Rgb8Image& image,
                                                           std::uint32_t side);

// The n pixels of 8-bit RGB at `rgb`, each byte divided by 255 and normalised as above, as
// three planes of n floats (red, green, blue) at `planes`.
void imagenet_planes_into(const std::uint8_t* rgb, std::size_t n, float* planes);
// The same n pixels into planes `stride` floats apart (plane c from planes + c * stride),
// for a part of larger planes, such as one row of them.
void imagenet_planes_into(const std::uint8_t* rgb, std::size_t n, float* planes,
                          std::size_t stride);

// Channel c (0 red, 1 green, 2 blue) of the n pixels of 8-bit RGB at `rgb`, appended to
// `out` as n floats: each byte divided by 255 and, when `imagenet`, normalised as above
// (then the values of plane c of imagenet_planes_into). The three channels appended in
// turn make the planes without a zeroed buffer written twice.
void append_channel_plane(std::vector<float>& out, const std::uint8_t* rgb, std::size_t n,
                          std::size_t c, bool imagenet);

// (rows, columns, 3) to a new contiguous (3, rows, columns) array: value k of the result
// is channel k / (rows * columns), row (k / columns) % rows, column k % columns.
std::vector<float> to_channels_first(StridedView<const float, 3> hwc);
// (n, rows, columns, 3) to a new contiguous (n, 3, rows, columns) array.
std::vector<float> to_channels_first(StridedView<const float, 4> nhwc);

// Softmax over the view, in place, keeping positions: the largest value m is taken in
// the total order of floats (the last of equal largest values), each value x becomes
// exp(x - m), and all are divided by their sum s, which is returned. An empty view
// gives 0.
float softmax_in_place(StridedView<float, 1> values);
float softmax_in_place(std::span<float> values);

// Subtracts k from every element of a plane of 16-bit values, wrapping around on
// overflow, in place.
void subtract_plane_mean(StridedView<std::int16_t, 2> plane, std::int16_t k);

// The view's elements, in its logical order, as a new list; a contiguous view is copied
// as one block.
std::vector<float> copy_out(StridedView<const float, 1> values);

}  // namespace tavo::ml
