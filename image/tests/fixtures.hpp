#pragma once
// Small images and JPEGs made in the tests.

#include <cstdint>
#include <cstring>
#include <vector>

#include "image/rgb8_image.hpp"
#include "image/util.hpp"

namespace tavo::image::testing {

// Every pixel distinct within 2^24 pixels: R, G, B are the bytes of the pixel index.
// The tests' own code is built without optimisation, where every vector subscript is a
// call: these fill through a plain pointer, and flat() copies its first pixel in doubling
// blocks, so a 24-megapixel picture takes milliseconds instead of seconds.
inline Rgb8Image indexed(std::uint32_t w, std::uint32_t h) {
    Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    std::uint8_t* p = img.pixels.data();
    for (std::uint32_t i = 0; i < w * h; ++i, p += 3) {
        p[0] = static_cast<std::uint8_t>(i);
        p[1] = static_cast<std::uint8_t>(i >> 8);
        p[2] = static_cast<std::uint8_t>(i >> 16);
    }
    return img;
}

inline Rgb8Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b) {
    Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    const std::size_t size = img.pixels.size();
    if (size == 0) return img;
    std::uint8_t* p = img.pixels.data();
    p[0] = r;
    p[1] = g;
    p[2] = b;
    for (std::size_t filled = 3; filled < size;) {
        const std::size_t n = filled < size - filled ? filled : size - filled;
        std::memcpy(p + filled, p, n);
        filled += n;
    }
    return img;
}

inline std::vector<std::uint8_t> jpeg_of(Rgb8Image img, std::uint8_t quality = 90) {
    return *encode_jpeg(std::move(img), quality);
}

inline const std::uint8_t* pixel(const Rgb8Image& img, std::uint32_t x, std::uint32_t y) {
    return img.pixels.data() + (std::size_t{y} * img.width + x) * 3;
}

}  // namespace tavo::image::testing
