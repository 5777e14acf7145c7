#pragma once
// HEIF decoding on Linux (libheif), standing in for the platform's image I/O: the first
// image of a HEIF container in memory, as 8-bit RGB, without applying its orientation.

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::image {

base::Result<Rgb8Image> decode_heif_container(std::span<const std::uint8_t> bytes);

}  // namespace tavo::image
