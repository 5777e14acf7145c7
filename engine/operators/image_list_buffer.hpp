#pragma once
// The image list buffer: several encoded images in one FlatBuffers buffer (little-endian,
// 32-bit offsets, no file identifier), the body of a catalog thumbnail reply. Its root table
// holds, as field 0, a vector of tables that each hold, as field 0, one image's bytes.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tavo::engine::operators {

// The images in the order given, each byte for byte.
std::string write_image_list_buffer(const std::vector<std::vector<std::uint8_t>>& images);

// The images of a buffer, checked by the FlatBuffers verifier first: "Invalid image list
// buffer" for bytes that are not one.
base::Result<std::vector<std::vector<std::uint8_t>>> read_image_list_buffer(
    std::span<const std::uint8_t> bytes);

}  // namespace tavo::engine::operators
