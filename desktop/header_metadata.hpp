#pragma once
// What the header readers pick out of a photo file without decoding it: capture facts,
// pixel size and the place of an embedded JPEG preview. None of the readers fails: a
// short, damaged or unknown header leaves the fields as they were.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crthree/io.hpp"

namespace tavo::desktop {

struct HeaderMetadata {
    bool has_capture_time = false;
    std::int64_t capture_ms = 0;         // DateTimeOriginal, the camera's wall clock read as UTC
    std::int64_t capture_subsec_ms = 0;  // SubSecTimeOriginal
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> lens_model;
    std::optional<std::string> shutter_text;  // "1/250s", "2.0s"
    std::optional<std::string> capture_date_time_text;
    std::optional<float> exposure_bias;
    std::optional<std::uint16_t> metering_mode;
    std::optional<std::uint16_t> flash;
    std::optional<std::uint16_t> white_balance;
    std::optional<std::uint16_t> orientation;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t iso = 0;
    float f_number = 0;
    float focal_length = 0;
    std::uint64_t preview_offset = 0;
    std::uint64_t preview_length = 0;
};

// The marker segments of JPEG bytes (starting FF D8) up to SOS or EOI: the Exif APP1 block
// goes to `parse_tiff_metadata`, frame headers raise the pixel size. `file_offset` is where
// the bytes start in the file. Stops at the first malformed length.
void parse_jpeg_segments(std::span<const std::uint8_t> jpeg, HeaderMetadata& meta,
                         std::uint64_t file_offset = 0);

// IFD0, its SubIFDs and the Exif IFD of TIFF-structured bytes that start at `file_offset`
// in the file: camera, lens, capture time, exposure, orientation (the first found), the
// largest pixel size and the JPEG preview (513/514) with the largest length.
void parse_tiff_metadata(std::span<const std::uint8_t> tiff, std::uint64_t file_offset,
                         HeaderMetadata& meta);

// The metadata boxes of a Canon CR3 (ISO base media) file, and its preview JPEG.
void parse_cr3_metadata(crthree::ByteReader& file, std::uint64_t size, HeaderMetadata& meta);

// The exposure time formatted for display: "1/250s" below a second, else "2.0s".
std::string shutter_speed_text(double seconds);

}  // namespace tavo::desktop
