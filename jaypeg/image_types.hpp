#pragma once
// Pixel records shared by the codec and the image utilities.

#include <cstdint>
#include <optional>
#include <vector>

namespace tavo::jaypeg {

// The most pixels a frame from outside may have for any decoder of the engine to decode
// it: a damaged or hostile header can claim billions of pixels in a few hundred bytes,
// and every decoder would allocate for them before reading a single one.
inline constexpr std::uint64_t kMaxDecodePixels = 250'000'000;

// Whether a frame of `width` x `height` pixels is within kMaxDecodePixels.
constexpr bool within_pixel_budget(std::uint64_t width, std::uint64_t height) {
    return width == 0 || height == 0 || height <= kMaxDecodePixels / width;
}

// The working memory libjpeg may use for the whole-image buffers of progressive and
// multi-scan files; past it the decode fails instead of taking the machine's memory. It
// holds the coefficients of a 4:2:0 frame of the whole pixel budget (3 bytes a pixel), or
// of a 4:4:4 one of 128 megapixels.
inline constexpr long kMaxJpegWorkingMemory = 768L * 1024 * 1024;

// 8-bit pixels as the codec reads and writes them: rows top to bottom, `components`
// interleaved samples per pixel (3 for RGB, 1 for grayscale), no row padding.
struct PixelImage {
    std::vector<std::uint8_t> pixels;
    std::optional<std::vector<std::uint8_t>> icc_profile;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t components = 0;
};

// An 8-bit sRGB image: rows top to bottom, R, G, B per pixel, no row padding; `pixels`
// holds at least width x height x 3 bytes.
struct Rgb8Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const Rgb8Image&) const = default;
};

// A rectangle in pixels of the full-size image.
struct Region {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Dimensions&) const = default;
};

}  // namespace tavo::jaypeg
