#include "bgu/tests/bgu_fixtures.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "image/resize.hpp"
#include "image/util.hpp"

namespace tavo::bgu::testing {

image::Rgb8Image textured(std::uint32_t width, std::uint32_t height) {
    image::Rgb8Image img{width, height, Bytes(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            const double texture = 12.0 * std::sin((x + y) * 0.35);
            auto* p = &img.pixels[(std::size_t{y} * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(std::lround(30 + 190 * u + texture));
            p[1] = static_cast<std::uint8_t>(std::lround(40 + 170 * v + texture));
            p[2] = static_cast<std::uint8_t>(std::lround(200 - 150 * u * v + texture));
        }
    return img;
}

image::Rgb8Image checkerboard(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
    image::Rgb8Image img{width, height, Bytes(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t grey = ((x / side + y / side) % 2 == 0) ? 40 : 200;
            auto* p = &img.pixels[(std::size_t{y} * width + x) * 3];
            p[0] = p[1] = p[2] = grey;
        }
    return img;
}

image::Rgb8Image apply_look(const image::Rgb8Image& img, const Look& look) {
    image::Rgb8Image out{img.width, img.height, Bytes(img.pixels.size())};
    for (std::size_t i = 0; i + 2 < img.pixels.size(); i += 3) look(&img.pixels[i], &out.pixels[i]);
    return out;
}

image::Rgb8Image shrink(const image::Rgb8Image& img, std::uint32_t width, std::uint32_t height) {
    auto r = image::resize_cpu(img, width, height, image::ResizeFilter::Triangle);
    if (!r.ok()) throw std::runtime_error(r.error().chain());
    return std::move(*r);
}

Bytes to_jpeg(const image::Rgb8Image& img, std::uint8_t quality) {
    auto r = image::encode_jpeg(img, quality);
    if (!r.ok()) throw std::runtime_error(r.error().chain());
    return std::move(*r);
}

image::Rgb8Image from_jpeg(const Bytes& jpeg) {
    auto r = image::decode_jpeg_scaled(jpeg, std::nullopt);
    if (!r.ok()) throw std::runtime_error(r.error().chain());
    return std::move(*r);
}

Difference difference(const image::Rgb8Image& a, const image::Rgb8Image& b) {
    if (a.width != b.width || a.height != b.height) throw std::runtime_error("sizes differ");
    Difference d;
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const int delta = std::abs(int{a.pixels[i]} - int{b.pixels[i]});
        sum += delta;
        d.max = std::max(d.max, delta);
    }
    d.mean = a.pixels.empty() ? 0 : sum / static_cast<double>(a.pixels.size());
    return d;
}

}  // namespace tavo::bgu::testing
