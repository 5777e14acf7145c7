#pragma once
// Test fixtures: HEIF files encoded with libheif's HEVC encoder, with an optional EXIF
// block and an optional orientation transform (irot/imir boxes).

#include <libheif/heif.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jaypeg/image_types.hpp"

#include "base/tests/temp_dir.hpp"

namespace tavo::heif::testing {

using Bytes = std::vector<std::uint8_t>;

// Left half red, right half blue: shows whether the pixels were turned.
jaypeg::Rgb8Image two_colour_image(std::uint32_t width, std::uint32_t height);

// A HEIF file holding `image` as its primary image. `exif_tiff` (a TIFF structure) becomes
// its Exif item.
Bytes encode_heif(const jaypeg::Rgb8Image& image, const std::optional<Bytes>& exif_tiff = {},
                  heif_orientation orientation = heif_orientation_normal,
                  const std::optional<std::string>& xmp = {});

void write_file(const std::filesystem::path& path, const Bytes& bytes);

using TempDir = ::tavo::base::testing::TempDir;

}  // namespace tavo::heif::testing
