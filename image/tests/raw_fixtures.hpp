#pragma once
// Generated RAW (DNG) files and JPEGs for the RAW-handling tests.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "image/util.hpp"
#include "libraw/tests/dng_writer.hpp"

namespace tavo::image::testing {

inline std::vector<std::uint8_t> flat_jpeg(std::uint32_t w, std::uint32_t h) {
    static std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> cache;
    auto& jpeg = cache[{w, h}];
    if (jpeg.empty()) {
        jpeg = *encode_jpeg(Rgb8Image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 70)},
                            60);
    }
    return jpeg;
}

// A DNG with a JPEG preview of w x h (none when w is 0: the 160x120 bitmap is the preview).
inline std::filesystem::path write_raw(const std::filesystem::path& dir, const std::string& name,
                                       std::uint32_t w = 0, std::uint32_t h = 0,
                                       libraw::testing::Dng* out = nullptr) {
    libraw::testing::DngLayout layout;
    if (w != 0) layout.jpeg_thumbnail = flat_jpeg(w, h);
    auto dng = libraw::testing::make_dng(layout);
    const auto path = dir / name;
    libraw::testing::write_file(path, dng.bytes);
    if (out != nullptr) *out = std::move(dng);
    return path;
}

}  // namespace tavo::image::testing
