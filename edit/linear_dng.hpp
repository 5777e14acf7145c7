#pragma once
// The DNG files the converter stand-in writes and reads back: one uncompressed LinearRaw
// image of 16-bit RGB in IFD0 (linear light, sRGB primaries, D65 white), the camera's make,
// model, orientation and shooting tags, an XMP packet, and the rendered JPEG preview in
// IFD1. LibRaw and exiftool read them like any DNG; read_linear_dng reads the pixels back
// exactly, so a second conversion of an intermediate DNG loses nothing to a colour
// round trip.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tavo::edit {

// 16-bit linear RGB, rows top to bottom, three samples a pixel, no padding.
struct LinearImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> pixels;
};

// What a DNG keeps of the camera beside its pixels.
struct CameraTags {
    std::string make;
    std::string model;
    std::uint16_t orientation = 1;  // EXIF orientation, 1..8
    std::optional<double> exposure_time;
    std::optional<double> f_number;
    std::optional<double> focal_length;
    std::optional<std::uint32_t> iso;
    std::string date_time_original;  // "YYYY:MM:DD HH:MM:SS", empty: none
    std::string lens_model;
};

struct LinearDng {
    LinearImage image;
    CameraTags camera;
    std::string xmp;                    // empty: no packet
    std::vector<std::uint8_t> preview;  // JPEG bytes, empty: none
    std::uint32_t preview_width = 0;
    std::uint32_t preview_height = 0;
};

std::vector<std::uint8_t> write_linear_dng(const LinearDng& dng);

// The file up to its image strip, which follows at once: header, directories, XMP and
// preview. With the pixels in file order after it (little-endian samples) it is
// write_linear_dng's file, for a writer that sends the pixels from where they are.
std::vector<std::uint8_t> linear_dng_head(const LinearDng& dng);

// Reads a file this module wrote (after any XMP rewrite by the toolkit): the LinearRaw
// image, camera tags and XMP of IFD0. Anything else, a truncated file or an image that
// does not fit its file, is an error; nothing is allocated before the sizes are checked
// against the file. A file of another maker's layout gives "not a LinearRaw DNG".
base::Result<LinearDng> read_linear_dng(std::span<const std::uint8_t> bytes);

}  // namespace tavo::edit
