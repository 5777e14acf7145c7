#include "image/box_halve.hpp"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "image/tests/fixtures.hpp"
#include "image/util.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::image::box_halve_test {
namespace {

// A photo-like picture: smooth shading with fine detail and sharp edges, so that a
// difference between two ways of shrinking it shows.
Rgb8Image scene(std::uint32_t w, std::uint32_t h) {
    Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    std::uint8_t* p = img.pixels.data();
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x, p += 3) {
            const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
            const double detail = 40.0 * std::sin(x * 0.37) * std::cos(y * 0.23);
            const bool block = ((x / 97) + (y / 61)) % 2 == 0;
            p[0] = static_cast<std::uint8_t>(std::clamp(60.0 + 120.0 * fx + detail, 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(std::clamp(block ? 200.0 : 40.0, 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(std::clamp(30.0 + 180.0 * fy - detail, 0.0, 255.0));
        }
    }
    return img;
}

struct Difference {
    int max = 0;
    double mean = 0;
};

Difference difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    Difference d;
    if (a.size() != b.size() || a.empty()) return {255, 255};
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int v = std::abs(int{a[i]} - int{b[i]});
        d.max = std::max(d.max, v);
        sum += static_cast<std::uint64_t>(v);
    }
    d.mean = static_cast<double>(sum) / static_cast<double>(a.size());
    return d;
}

TEST(HalveBox, EachPixelIsTheRoundedMeanOfItsBlockAndOddEdgesKeepTheirPixels) {
    // Red holds 10 x the pixel's index in a 3 x 3 image; green is 0, 0, 1, 1 in the first
    // block (a mean of 0.5, rounded up); blue is 255 everywhere.
    Rgb8Image img{3, 3, std::vector<std::uint8_t>(27, 255)};
    for (std::uint32_t i = 0; i < 9; ++i) {
        img.pixels[i * 3] = static_cast<std::uint8_t>(10 * i);
        img.pixels[i * 3 + 1] = 0;
    }
    img.pixels[3 * 3 + 1] = 1;
    img.pixels[4 * 3 + 1] = 1;
    const Rgb8Image half = halve_box(img);
    ASSERT_EQ(half.width, 2u);
    ASSERT_EQ(half.height, 2u);
    ASSERT_EQ(half.pixels.size(), 12u);
    const std::uint8_t red[] = {20, 35, 65, 80};  // (0+10+30+40)/4, (20+50)/2, (60+70)/2, 80
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(half.pixels[i * 3], red[i]) << i;
        EXPECT_EQ(half.pixels[i * 3 + 2], 255) << i;
    }
    EXPECT_EQ(half.pixels[1], 1);

    struct Size {
        std::uint32_t w, h, half_w, half_h;
    };
    for (const Size s : {Size{1, 1, 1, 1}, Size{2, 1, 1, 1}, Size{1, 5, 1, 3}, Size{7, 4, 4, 2},
                         Size{6000, 1, 3000, 1}}) {
        const Rgb8Image out = halve_box(testing::flat(s.w, s.h, 9, 99, 199));
        EXPECT_EQ(out.width, s.half_w) << s.w << "x" << s.h;
        EXPECT_EQ(out.height, s.half_h) << s.w << "x" << s.h;
        EXPECT_EQ(out.pixels, testing::flat(s.half_w, s.half_h, 9, 99, 199).pixels);
    }
    // A buffer shorter than its size gives an empty image rather than a read past its end.
    EXPECT_EQ(halve_box(Rgb8Image{4, 4, std::vector<std::uint8_t>(10)}).width, 0u);
}

TEST(HalveBox, ScatteredPixelsOfAnyWidthAreTheRoundedMeansOfTheirBlocks) {
    // Widths around the five and three output pixels the vector code makes a step and the
    // bytes it reads ahead (a last step ending at the row's end included), odd and even,
    // with the odd height's last row alone.
    for (const std::uint32_t w :
         {2u, 5u, 6u, 7u, 11u, 12u, 13u, 14u, 19u, 21u, 22u, 23u, 24u, 40u, 41u, 3001u}) {
        const std::uint32_t h = 5;
        Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            img.pixels[i] = static_cast<std::uint8_t>((i * 89 + (i * i) % 233) & 0xff);
        const Rgb8Image half = halve_box(img);
        ASSERT_EQ(half.width, (w + 1) / 2);
        ASSERT_EQ(half.height, 3u);
        const auto at = [&](std::uint32_t x, std::uint32_t y, std::size_t c) -> unsigned {
            return img.pixels[(std::size_t{y} * w + x) * 3 + c];
        };
        for (std::uint32_t y = 0; y < half.height; ++y) {
            for (std::uint32_t x = 0; x < half.width; ++x) {
                for (std::size_t c = 0; c < 3; ++c) {
                    unsigned sum = 0, n = 0;
                    for (std::uint32_t dy = 0; dy < 2 && 2 * y + dy < h; ++dy) {
                        for (std::uint32_t dx = 0; dx < 2 && 2 * x + dx < w; ++dx, ++n)
                            sum += at(2 * x + dx, 2 * y + dy, c);
                    }
                    EXPECT_EQ(half.pixels[(std::size_t{y} * half.width + x) * 3 + c],
                              (sum + n / 2) / n)
                        << w << ": " << x << "," << y << " channel " << c;
                }
            }
        }
    }
}

TEST(HalveBox, TheNextScaleFromADecodeIsCloseToTheDecodersOwn) {
    // The sizes of a decode at the next DCT scale, odd ones included, and pixels within a
    // few levels of it: the models see nearly the same picture either way.
    for (const auto& [w, h] : {std::pair{1200u, 800u}, std::pair{1001u, 667u}}) {
        SCOPED_TRACE(w);
        const auto jpeg = testing::jpeg_of(scene(w, h), 90);
        for (const std::uint32_t scale : {1u, 2u, 4u}) {
            const auto finer = decode_jpeg_at_scale(jpeg, scale);
            const auto coarser = decode_jpeg_at_scale(jpeg, scale * 2);
            ASSERT_TRUE(finer.ok() && coarser.ok());
            const Rgb8Image derived = halve_box(*finer);
            ASSERT_EQ(derived.width, coarser->width) << scale;
            ASSERT_EQ(derived.height, coarser->height) << scale;
            const Difference d = difference(derived.pixels, coarser->pixels);
            EXPECT_LT(d.mean, 2.5) << scale;
            EXPECT_LE(d.max, 96) << scale;
        }
    }
}

TEST(RgbToLuma, GreyStaysItselfAndColoursWeighByTheJfifFormula) {
    Rgb8Image grey{256, 1, std::vector<std::uint8_t>(256 * 3)};
    for (std::size_t v = 0; v < 256; ++v) {
        for (std::size_t c = 0; c < 3; ++c) grey.pixels[v * 3 + c] = static_cast<std::uint8_t>(v);
    }
    std::vector<std::uint8_t> luma = {1, 2, 3};
    rgb_to_luma(grey, luma);
    ASSERT_EQ(luma.size(), 256u);
    for (std::size_t v = 0; v < 256; ++v) EXPECT_EQ(luma[v], v);

    const Rgb8Image primaries{3, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255}};
    rgb_to_luma(primaries, luma);
    EXPECT_EQ(luma, (std::vector<std::uint8_t>{76, 150, 29}));
}

TEST(RgbToLuma, EveryPixelOfAnyCountIsTheFormulasValue) {
    // Counts around the eight pixels the vector loop takes a step, of scattered colours.
    for (const std::uint32_t width : {1u, 7u, 8u, 9u, 61u}) {
        Rgb8Image img{width, 3, std::vector<std::uint8_t>(std::size_t{width} * 3 * 3)};
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            img.pixels[i] = static_cast<std::uint8_t>((i * 97 + i * i * 31 + 5) & 0xff);
        std::vector<std::uint8_t> luma;
        rgb_to_luma(img, luma);
        ASSERT_EQ(luma.size(), std::size_t{width} * 3);
        for (std::size_t i = 0; i < luma.size(); ++i) {
            const std::uint8_t* p = img.pixels.data() + i * 3;
            const double y = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            EXPECT_LE(std::abs(luma[i] - y), 0.5 + 1e-3) << width << " pixel " << i;
        }
    }
}

TEST(RgbToLuma, TheLumaOfADecodeIsCloseToTheDecodersOwnLuma) {
    const auto jpeg = testing::jpeg_of(scene(640, 480), 90);
    for (const std::uint32_t scale : {1u, 2u}) {
        const auto rgb = decode_jpeg_at_scale(jpeg, scale);
        ASSERT_TRUE(rgb.ok());
        jaypeg::Decompressor decompressor;
        auto gray = decompressor.decompress(jpeg, scale, true);
        ASSERT_TRUE(gray.ok());
        std::vector<std::uint8_t> luma;
        rgb_to_luma(*rgb, luma);
        gray->pixels.resize(std::size_t{gray->width} * gray->height);
        const Difference d = difference(luma, gray->pixels);
        EXPECT_LE(d.max, 8) << scale;
        EXPECT_LT(d.mean, 1.0) << scale;
    }
}

}  // namespace
}  // namespace tavo::image::box_halve_test
