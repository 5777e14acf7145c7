#pragma once
// The 8-bit RGB image record of the image utilities (rows top to bottom, R, G, B per
// pixel, no padding). The codec decodes into it, so it is defined there.

#include "jaypeg/image_types.hpp"

namespace tavo::image {

using Rgb8Image = jaypeg::Rgb8Image;

}  // namespace tavo::image
