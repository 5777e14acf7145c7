#pragma once
// Small images and JPEGs made in the tests.

#include <cstdint>
#include <cstring>
#include <vector>

#include "image/rgb8_image.hpp"
#include "image/util.hpp"

namespace tavo::image::testing {

// Every pixel distinct within 2^24 pixels: R, G, B are the bytes of the pixel index.
inline Rgb8Image indexed(std::uint32_t w, std::uint32_t h) {
    Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::uint32_t i = 0; i < w * h; ++i) {
        img.pixels[i * 3] = static_cast<std::uint8_t>(i);
        img.pixels[i * 3 + 1] = static_cast<std::uint8_t>(i >> 8);
        img.pixels[i * 3 + 2] = static_cast<std::uint8_t>(i >> 16);
    }
    return img;
}

inline Rgb8Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b) {
    Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
        img.pixels[i] = r;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = b;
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
