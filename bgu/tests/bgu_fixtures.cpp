/*
 * Builds pictures from formulas, derives others from them and measures how far two pictures lie
 * apart. A test can generate a full-size guide, shrink it, run a look over both sizes and take the
 * look's full-size output as the truth to measure against. Pixels are three bytes each, row by row
 * without padding, and the loops index on that basis. Library failures and unequal sizes become
 * exceptions, so callers receive plain values.
 */
#include "bgu/tests/bgu_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "image/resize.hpp"
#include "image/util.hpp"

namespace tavo::bgu::testing {

// The gradients follow fractions of the frame but the sine follows pixel positions, so the texture
// keeps its period of about 18 pixels (2 pi / 0.35) along a row at every size.
image::Rgb8Image textured(std::uint32_t width, std::uint32_t height) {
    image::Rgb8Image img{width, height, Bytes(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            const double texture = 12.0 * std::sin((x + y) * 0.35);
            auto* p = &img.pixels[(std::size_t{y} * width + x) * 3];
            // No clamp is needed: the texture adds at most 12 either way, so red stays within 18
            // to 232, green within 28 to 222 and blue within 38 to 212.
            p[0] = static_cast<std::uint8_t>(std::lround(30 + 190 * u + texture));
            p[1] = static_cast<std::uint8_t>(std::lround(40 + 170 * v + texture));
            p[2] = static_cast<std::uint8_t>(std::lround(200 - 150 * u * v + texture));
        }
    return img;
}

image::Rgb8Image photo_like(std::uint32_t width, std::uint32_t height) {
    struct Shape {
        bool disc;
        double cx, cy, rx, ry;  // centre and half extents, fractions of the frame
        double r, g, b;
    };
    // Painted in this order, a later shape covering an earlier one: the last box, x from 0.42 to
    // 0.48, cuts into the second entry's, x from 0.39 to 0.71.
    static constexpr Shape kShapes[] = {
        {true, 0.22, 0.30, 0.10, 0.14, 235, 200, 60},
        {false, 0.55, 0.62, 0.16, 0.20, 40, 70, 150},
        {true, 0.78, 0.35, 0.07, 0.11, 200, 40, 50},
        {false, 0.30, 0.78, 0.12, 0.09, 60, 160, 70},
        {true, 0.62, 0.20, 0.05, 0.07, 250, 250, 240},
        {false, 0.85, 0.80, 0.08, 0.12, 20, 20, 30},
        {true, 0.12, 0.62, 0.04, 0.06, 120, 60, 170},
        {false, 0.45, 0.40, 0.03, 0.25, 210, 120, 80},
    };
    // Shading can push a channel past a byte: 250 times a shade of 1.2 is 300, which becomes 255
    // here instead of wrapping to 44.
    const auto byte = [](double v) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    };
    image::Rgb8Image img{width, height, Bytes(std::size_t{width} * height * 3)};
    std::uint8_t* const pixels = img.pixels.data();
    // The ground, then every shape over its own box only: the tests build photos of up to
    // 12 MP without optimisation.
    Bytes lower_blue(width);
    for (std::uint32_t x = 0; x < width; ++x) lower_blue[x] = byte(50 + 20 * (x + 0.5) / width);
    for (std::uint32_t y = 0; y < height; ++y) {
        const double v = (y + 0.5) / height;
        const bool sky = v < 0.55;
        const std::uint8_t r = sky ? byte(90 + 80 * v) : byte(110 - 60 * (v - 0.55));
        const std::uint8_t g = sky ? byte(140 + 60 * v) : byte(90 - 40 * (v - 0.55));
        const std::uint8_t b = byte(230 - 40 * v);
        std::uint8_t* p = pixels + std::size_t{y} * width * 3;
        for (std::uint32_t x = 0; x < width; ++x, p += 3) {
            p[0] = r;
            p[1] = g;
            p[2] = sky ? b : lower_blue[x];
        }
    }
    for (const Shape& s : kShapes) {
        // Rounded outwards so that no covered pixel is missed, and cut to the frame: the first
        // disc at width 99 runs from 11.88 to 31.68, giving columns 11 to 31. The check on pixel
        // centres below drops the surplus.
        const auto span = [](double c, double r, std::uint32_t n) {
            const auto lo = static_cast<std::uint32_t>(std::max(0.0, std::floor((c - r) * n)));
            const auto hi = static_cast<std::uint32_t>(std::min<double>(n, std::ceil((c + r) * n)));
            return std::pair{lo, hi};
        };
        const auto [x0, x1] = span(s.cx, s.rx, width);
        const auto [y0, y1] = span(s.cy, s.ry, height);
        for (std::uint32_t y = y0; y < y1; ++y) {
            const double dy = ((y + 0.5) / height - s.cy) / s.ry;
            std::uint8_t* p = pixels + (std::size_t{y} * width + x0) * 3;
            for (std::uint32_t x = x0; x < x1; ++x, p += 3) {
                const double dx = ((x + 0.5) / width - s.cx) / s.rx;
                const bool in =
                    s.disc ? dx * dx + dy * dy <= 1.0 : std::abs(dx) <= 1.0 && std::abs(dy) <= 1.0;
                if (!in) continue;
                // A gentle shading across each shape, so that it is not one flat colour.
                const double shade = 1.0 - 0.15 * (dx + dy);
                p[0] = byte(s.r * shade);
                p[1] = byte(s.g * shade);
                p[2] = byte(s.b * shade);
            }
        }
    }
    return img;
}

image::Rgb8Image checkerboard(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
    image::Rgb8Image img{width, height, Bytes(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            // An even sum of the square's column and row is dark, so the top left square is 40.
            // `side` must not be zero; where it does not divide the frame, the last squares are
            // cut short.
            const std::uint8_t grey = ((x / side + y / side) % 2 == 0) ? 40 : 200;
            auto* p = &img.pixels[(std::size_t{y} * width + x) * 3];
            p[0] = p[1] = p[2] = grey;
        }
    return img;
}

image::Rgb8Image apply_look(const image::Rgb8Image& img, const Look& look) {
    image::Rgb8Image out{img.width, img.height, Bytes(img.pixels.size())};
    const std::uint8_t* in = img.pixels.data();
    std::uint8_t* dst = out.pixels.data();
    // The limit is 1,048,576 pixels of three bytes. Smaller images call the look directly and
    // avoid filling a table of 2^24 entries, 64 MiB.
    if (img.pixels.size() < (std::size_t{3} << 20)) {
        for (std::size_t i = 0; i + 2 < img.pixels.size(); i += 3) look(in + i, dst + i);
        return out;
    }
    // A look is a function of the colour alone: in a large image each distinct colour is
    // worked out once (the tests run without optimisation).
    std::vector<std::uint32_t> seen(std::size_t{1} << 24, 0xffffffffu);
    for (std::size_t i = 0; i + 2 < img.pixels.size(); i += 3) {
        const std::uint32_t key = (std::uint32_t{in[i]} << 16) | (in[i + 1] << 8) | in[i + 2];
        std::uint32_t& cached = seen[key];
        // All ones marks a colour not yet seen; a packed result fills only the low 24 bits and so
        // can never equal it.
        if (cached == 0xffffffffu) {
            look(in + i, dst + i);
            cached = (std::uint32_t{dst[i]} << 16) | (dst[i + 1] << 8) | dst[i + 2];
        } else {
            dst[i] = static_cast<std::uint8_t>(cached >> 16);
            dst[i + 1] = static_cast<std::uint8_t>(cached >> 8);
            dst[i + 2] = static_cast<std::uint8_t>(cached);
        }
    }
    return out;
}

image::Rgb8Image shrink(const image::Rgb8Image& img, std::uint32_t width, std::uint32_t height) {
    // The target may also be larger than the source, in which case this enlarges.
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
    // The mean is per channel value, not per pixel: a lone pixel off by 3 in one channel averages
    // 1. An empty pair counts as equal.
    d.mean = a.pixels.empty() ? 0 : sum / static_cast<double>(a.pixels.size());
    return d;
}

double psnr(const image::Rgb8Image& a, const image::Rgb8Image& b) {
    if (a.width != b.width || a.height != b.height) throw std::runtime_error("sizes differ");
    std::uint64_t sum = 0;
    const std::uint8_t* pa = a.pixels.data();
    const std::uint8_t* pb = b.pixels.data();
    for (std::size_t i = 0, n = a.pixels.size(); i < n; ++i) {
        const int delta = int{pa[i]} - int{pb[i]};
        sum += static_cast<std::uint64_t>(delta * delta);
    }
    const double mse =
        a.pixels.empty() ? 0 : static_cast<double>(sum) / static_cast<double>(a.pixels.size());
    // Equal images would give an infinite ratio, so 99 stands for them. An error of 1 in every
    // channel value gives 10 x log10(65025), about 48.1 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace tavo::bgu::testing
