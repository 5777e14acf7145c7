// CPU resampling: exact sizes, filter arithmetic, flat colours kept, bad input refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "image/resize.hpp"
#include "image/scratch_pool.hpp"
#include "image/tests/fixtures.hpp"
#include "presize/kernel_math.hpp"

namespace tavo::image {
namespace {

TEST(ResizeCpuTest, OwnSizeIsTheIdentityForBothFilters) {
    const Rgb8Image src = testing::indexed(7, 5);
    for (ResizeFilter f : {ResizeFilter::Triangle, ResizeFilter::CatmullRom}) {
        auto out = resize_cpu(src, 7, 5, f);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, src);
    }
}

TEST(ResizeCpuTest, FlatColourStaysExactWhenShrinkingAndEnlarging) {
    const Rgb8Image src = testing::flat(300, 200, 100, 37, 254);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> targets = {
        {100, 67}, {299, 201}, {31, 7}, {640, 480}, {1, 1}};
    for (ResizeFilter f : {ResizeFilter::Triangle, ResizeFilter::CatmullRom}) {
        for (auto [w, h] : targets) {
            SCOPED_TRACE(::testing::Message() << w << "x" << h);
            auto out = resize_cpu(src, w, h, f);
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(*out, testing::flat(w, h, 100, 37, 254));
        }
    }
}

TEST(ResizeCpuTest, FilterWeightsMatchHandComputedValues) {
    // One row of four pixels halved. Triangle, ratio 2: output 0 is centred at 0.5 and
    // weighs inputs 0, 1, 2 by 0.75, 0.75, 0.25; output 1 (centre 2.5) weighs 1, 2, 3
    // by 0.25, 0.75, 0.75.
    Rgb8Image row{4, 1, {10, 10, 10, 50, 50, 50, 90, 90, 90, 130, 130, 130}};
    auto tri = resize_cpu(row, 2, 1, ResizeFilter::Triangle);
    ASSERT_TRUE(tri.ok());
    EXPECT_EQ(tri->pixels[0], 39);   // 67.5 / 1.75 = 38.57
    EXPECT_EQ(tri->pixels[3], 101);  // 177.5 / 1.75 = 101.43

    // Catmull-Rom, ratio 2 (window of 4 input rows each side, t halved): output 0 weighs
    // inputs 0..3 at t = -0.25, 0.25, 0.75, 1.25.
    auto cr = [](float t) {
        const float a = std::fabs(t);
        return a < 1 ? (9 * a * a * a - 15 * a * a + 6) / 6
                     : (-3 * a * a * a + 15 * a * a - 24 * a + 12) / 6;
    };
    const float w[4] = {cr(-0.25f), cr(0.25f), cr(0.75f), cr(1.25f)};
    const float expected =
        (w[0] * 10 + w[1] * 50 + w[2] * 90 + w[3] * 130) / (w[0] + w[1] + w[2] + w[3]);
    auto cat = resize_cpu(row, 2, 1, ResizeFilter::CatmullRom);
    ASSERT_TRUE(cat.ok());
    EXPECT_EQ(cat->pixels[0], static_cast<int>(expected + 0.5f));
}

// The sums resize_cpu documents, one sample at a time in the plainest order: each output's
// normalised taps, the height pass first (its first product, then the others added in tap
// order, clamped to 0..255 and kept as a float), then the width pass (from zero, the
// products added in tap order), rounded.
struct PlainTaps {
    std::vector<std::uint32_t> first;
    std::vector<std::vector<float>> weights;
};

PlainTaps plain_taps(std::uint32_t source_len, std::uint32_t dest_len, presize::Filter filter) {
    PlainTaps taps;
    const presize::PassScale scale = presize::pass_scale(source_len, dest_len, filter);
    for (std::uint32_t i = 0; i < dest_len; ++i) {
        const presize::Window w = presize::window_for(i, source_len, scale);
        std::vector<float> weights;
        float sum = 0.0f;
        for (std::uint32_t j = w.top; j < w.bottom; ++j) {
            weights.push_back(presize::weight(filter, j, w.centre, scale));
            sum += weights.back();
        }
        if (sum != 0.0f) {
            for (float& v : weights) v /= sum;
        }
        taps.first.push_back(w.top);
        taps.weights.push_back(std::move(weights));
    }
    return taps;
}

std::vector<std::uint8_t> plain_resize(const std::vector<std::uint8_t>& pixels,
                                       std::size_t channels, std::uint32_t sw, std::uint32_t sh,
                                       std::uint32_t w, std::uint32_t h, ResizeFilter filter) {
    const presize::Filter f = filter == ResizeFilter::CatmullRom ? presize::Filter::CatmullRom
                                                                 : presize::Filter::Triangle;
    const PlainTaps rows = plain_taps(sh, h, f);
    const PlainTaps cols = plain_taps(sw, w, f);
    std::vector<std::uint8_t> out(std::size_t{w} * h * channels);
    std::vector<float> mid(std::size_t{sw} * channels);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::size_t i = 0; i < mid.size(); ++i) {
            float v = 0.0f;
            for (std::size_t k = 0; k < rows.weights[y].size(); ++k) {
                const float product =
                    rows.weights[y][k] *
                    static_cast<float>(pixels[(rows.first[y] + k) * sw * channels + i]);
                v = k == 0 ? product : v + product;
            }
            mid[i] = std::clamp(v, 0.0f, 255.0f);
        }
        for (std::uint32_t x = 0; x < w; ++x) {
            for (std::size_t c = 0; c < channels; ++c) {
                float acc = 0.0f;
                for (std::size_t k = 0; k < cols.weights[x].size(); ++k)
                    acc += cols.weights[x][k] * mid[(cols.first[x] + k) * channels + c];
                out[(std::size_t{y} * w + x) * channels + c] =
                    static_cast<std::uint8_t>(std::clamp(acc, 0.0f, 255.0f) + 0.5f);
            }
        }
    }
    return out;
}

// Whatever code adds them (vectors of several widths, several sums side by side, the last
// samples one at a time), the bytes are those of the plain sums: shrinks and enlargements of
// both filters, with rows and widths off every step the vector code takes.
TEST(ResizeCpuTest, GivesTheBytesOfThePlainSums) {
    struct Case {
        std::uint32_t sw, sh, w, h;
    };
    std::mt19937 rng(11);
    for (const Case c :
         {Case{611, 83, 417, 57}, Case{1003, 41, 683, 27}, Case{257, 40, 511, 79},
          Case{1000, 13, 333, 5}, Case{37, 101, 19, 50}, Case{75, 9, 74, 9}, Case{19, 7, 3, 2},
          Case{1, 40, 1, 13}, Case{700, 1, 229, 1}, Case{1, 1, 3, 2}, Case{2113, 5, 1409, 3}}) {
        std::vector<std::uint8_t> rgb(std::size_t{c.sw} * c.sh * 3);
        for (auto& v : rgb) v = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> luma(std::size_t{c.sw} * c.sh);
        for (auto& v : luma) v = static_cast<std::uint8_t>(rng());
        for (const ResizeFilter f : {ResizeFilter::Triangle, ResizeFilter::CatmullRom}) {
            SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h
                                              << " filter " << static_cast<int>(f));
            auto out = resize_cpu(Rgb8Image{c.sw, c.sh, rgb}, c.w, c.h, f);
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(out->pixels, plain_resize(rgb, 3, c.sw, c.sh, c.w, c.h, f));
            auto gray = resize_gray_cpu(luma, c.sw, c.sh, c.w, c.h, f);
            ASSERT_TRUE(gray.ok());
            EXPECT_EQ(*gray, plain_resize(luma, 1, c.sw, c.sh, c.w, c.h, f));
        }
    }
}

// Fed its rows one at a time, the resize gives the bytes of the whole source's: shrinks
// and enlargements of both filters, odd sizes, windows of one row to many, its own size.
TEST(GrayRowResizeTest, GivesTheBytesOfTheWholeResize) {
    struct Case {
        std::uint32_t sw, sh, w, h;
    };
    std::mt19937 rng(5);
    for (const Case c : {Case{611, 83, 417, 57}, Case{257, 40, 511, 79}, Case{1000, 13, 333, 5},
                         Case{37, 101, 19, 50}, Case{75, 9, 74, 9}, Case{19, 7, 3, 2},
                         Case{3, 301, 5, 2}, Case{7, 5, 7, 5}, Case{9, 1, 4, 3}}) {
        std::vector<std::uint8_t> luma(std::size_t{c.sw} * c.sh);
        for (auto& v : luma) v = static_cast<std::uint8_t>(rng());
        for (const ResizeFilter f : {ResizeFilter::Triangle, ResizeFilter::CatmullRom}) {
            SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h
                                              << " filter " << static_cast<int>(f));
            auto whole = resize_gray_cpu(luma, c.sw, c.sh, c.w, c.h, f);
            ASSERT_TRUE(whole.ok());
            auto rows = GrayRowResize::make(c.sw, c.sh, c.w, c.h, f);
            ASSERT_TRUE(rows.ok());
            for (std::uint32_t y = 0; y < c.sh; ++y) {
                EXPECT_FALSE(rows->done());
                ASSERT_EQ(rows->rows_in(), y);
                std::uint8_t* row = rows->next_row();
                ASSERT_NE(row, nullptr);
                std::copy_n(luma.begin() + std::ptrdiff_t{y} * c.sw, c.sw, row);
                rows->row_written();
            }
            EXPECT_EQ(rows->next_row(), nullptr);
            ASSERT_TRUE(rows->done());
            EXPECT_EQ(rows->take(), *whole);
        }
    }
    EXPECT_FALSE(GrayRowResize::make(0, 4, 2, 2, ResizeFilter::Triangle).ok());
}

// The weights of a size are kept for its next resizes: resized again after others, after
// more sizes than are kept, and after the kept ones are let go, each resize gives the bytes
// of the plain sums, RGB and luma of the same sizes and both filters kept apart.
TEST(ResizeCpuTest, KeptWeightsGiveTheSameBytes) {
    std::mt19937 rng(12);
    const Rgb8Image src{61, 47, [&] {
                            std::vector<std::uint8_t> v(61 * 47 * 3);
                            for (auto& b : v) b = static_cast<std::uint8_t>(rng());
                            return v;
                        }()};
    std::vector<std::uint8_t> luma(61 * 47);
    for (auto& b : luma) b = static_cast<std::uint8_t>(rng());
    const auto check = [&](std::uint32_t w, std::uint32_t h, ResizeFilter f) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " filter " << static_cast<int>(f));
        auto out = resize_cpu(src, w, h, f);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->pixels, plain_resize(src.pixels, 3, 61, 47, w, h, f));
        auto gray = resize_gray_cpu(luma, 61, 47, w, h, f);
        ASSERT_TRUE(gray.ok());
        EXPECT_EQ(*gray, plain_resize(luma, 1, 61, 47, w, h, f));
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (std::uint32_t w = 20; w < 60; w += 3) {
            check(w, 30, ResizeFilter::Triangle);
            check(w, 30, ResizeFilter::CatmullRom);
        }
        if (round == 1) release_scratch_pools();
    }
}

// Handed over row by row, top to bottom, the rows are resize_cpu's; a resize that fails
// fails as resize_cpu does, before any row, and an empty target has none. Asked for a
// scattering of its pixels in any order, the edges included (resize_cpu_samples), each is
// the byte resize_cpu gives there, its vector code's on a processor that has it.
TEST(ResizeCpuRowsTest, HandsOverTheRowsOfResizeCpu) {
    std::mt19937 rng(13);
    for (const auto& [sw, sh, w, h] : {std::array<std::uint32_t, 4>{3000, 2000, 1536, 1024},
                                       {611, 83, 417, 57},
                                       {37, 101, 19, 50},
                                       {19, 7, 40, 9},
                                       {7, 5, 7, 5},
                                       {1, 9, 1, 4},
                                       {9, 1, 20, 1}}) {
        Rgb8Image src{sw, sh, std::vector<std::uint8_t>(std::size_t{sw} * sh * 3)};
        for (auto& b : src.pixels) b = static_cast<std::uint8_t>(rng());
        for (const ResizeFilter f : {ResizeFilter::Triangle, ResizeFilter::CatmullRom}) {
            SCOPED_TRACE(::testing::Message() << sw << "x" << sh << " to " << w << "x" << h
                                              << " filter " << static_cast<int>(f));
            std::vector<std::uint8_t> got;
            std::uint32_t next = 0;
            auto made =
                resize_cpu_rows(src, w, h, f, [&](std::uint32_t y, const std::uint8_t* row) {
                    EXPECT_EQ(y, next++);
                    got.insert(got.end(), row, row + std::size_t{w} * 3);
                });
            ASSERT_TRUE(made.ok()) << made.error().chain();
            EXPECT_EQ(next, h);
            auto whole = resize_cpu(src, w, h, f);
            ASSERT_TRUE(whole.ok());
            EXPECT_EQ(got, whole->pixels);

            std::vector<std::uint32_t> xs{w - 1, 0}, ys{h - 1, 0};
            for (int i = 0; i < 40; ++i) {
                xs.push_back(static_cast<std::uint32_t>(rng() % w));
                ys.push_back(static_cast<std::uint32_t>(rng() % h));
            }
            auto some = resize_cpu_samples(src, w, h, f, xs, ys);
            ASSERT_TRUE(some.ok()) << some.error().chain();
            ASSERT_EQ(some->width, xs.size());
            ASSERT_EQ(some->height, ys.size());
            for (std::size_t j = 0; j < ys.size(); ++j) {
                for (std::size_t i = 0; i < xs.size(); ++i) {
                    for (std::size_t c = 0; c < 3; ++c) {
                        ASSERT_EQ(some->pixels[(j * xs.size() + i) * 3 + c],
                                  whole->pixels[(std::size_t{ys[j]} * w + xs[i]) * 3 + c])
                            << "at " << xs[i] << "," << ys[j];
                    }
                }
            }
        }
    }
    const std::uint32_t outside[] = {5};
    EXPECT_FALSE(resize_cpu_samples(testing::indexed(4, 4), 5, 5, ResizeFilter::Triangle, outside,
                                    std::span<const std::uint32_t>(outside, 0))
                     .ok());
    int rows = 0;
    const auto count = [&](std::uint32_t, const std::uint8_t*) { ++rows; };
    for (const Rgb8Image& bad : {Rgb8Image{10, 10, std::vector<std::uint8_t>(299)}, Rgb8Image{}}) {
        auto failed = resize_cpu_rows(bad, 5, 5, ResizeFilter::Triangle, count);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message(),
                  resize_cpu(bad, 5, 5, ResizeFilter::Triangle).error().message());
    }
    EXPECT_TRUE(
        resize_cpu_rows(testing::indexed(4, 4), 0, 3, ResizeFilter::CatmullRom, count).ok());
    EXPECT_EQ(rows, 0);
}

TEST(ResizeCpuTest, BadInputIsAnErrorAndEmptyTargetsAreEmpty) {
    Rgb8Image short_one{10, 10, std::vector<std::uint8_t>(299)};
    EXPECT_FALSE(resize_cpu(short_one, 5, 5, ResizeFilter::Triangle).ok());
    EXPECT_FALSE(resize_cpu(Rgb8Image{0, 0, {}}, 5, 5, ResizeFilter::Triangle).ok());
    auto empty = resize_cpu(testing::indexed(4, 4), 0, 3, ResizeFilter::CatmullRom);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->width, 0u);
    EXPECT_TRUE(empty->pixels.empty());
}

TEST(ResizeCpuTest, LargeDownscaleHasExactSize) {
    auto out = resize_cpu(testing::flat(1200, 800, 5, 6, 7), 200, 133, ResizeFilter::CatmullRom);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->width, 200u);
    EXPECT_EQ(out->height, 133u);
    EXPECT_EQ(out->pixels.size(), 200u * 133u * 3u);
}

}  // namespace
}  // namespace tavo::image

namespace tavo::image {
namespace {

Rgb8Image grey_rows(std::uint32_t width, const std::vector<std::vector<std::uint8_t>>& rows) {
    Rgb8Image img{width, static_cast<std::uint32_t>(rows.size()), {}};
    for (const auto& row : rows) {
        for (std::uint8_t v : row) img.pixels.insert(img.pixels.end(), {v, v, v});
    }
    return img;
}

TEST(ResizeTriangleRoundedPassesTest, RowsAreResampledFirstAndEachPassIsRounded) {
    // 3 x 2 to 2 x 1. Horizontally (scale 1.5) output 0 weighs columns 0 and 1 by 0.625 and
    // 0.375, output 1 columns 1 and 2 by 0.375 and 0.625: row 0 (2, 9, 1) gives 4.625 and
    // 4.0, stored 5 and 4; row 1 (4, 1, 7) gives 2.875 and 4.75, stored 3 and 5. Vertically
    // the two rows average: 4 and 4.5 -> 5. Kept in floats the second value would be
    // 4.375 -> 4, and columns first it would be 4 too.
    auto out = resize_triangle_rounded_passes(grey_rows(3, {{2, 9, 1}, {4, 1, 7}}), 2, 1);
    ASSERT_TRUE(out.ok()) << out.error().chain();
    EXPECT_EQ(*out, grey_rows(2, {{4, 5}}));

    // Shrinking by 2 widens the support to two source pixels: output 0 of a 4-pixel row is
    // centred at 1 and weighs pixels 0, 1, 2 by 0.75, 0.75, 0.25.
    auto halved = resize_triangle_rounded_passes(grey_rows(4, {{10, 50, 90, 130}}), 2, 1);
    ASSERT_TRUE(halved.ok());
    EXPECT_EQ(*halved, grey_rows(2, {{39, 101}}));
}

// The vector code, where the processor has it, must give the portable code's bytes: every
// rounding of the two passes included, for sizes up and down, and widths that leave part of
// a block of eight.
TEST(ResizeTriangleRoundedPassesTest, TheVectorCodeGivesThePortableBytes) {
    struct Case {
        std::uint32_t from_w, from_h, to_w, to_h;
    };
    for (const Case c : {Case{120, 120, 448, 448}, Case{600, 600, 448, 448},
                         Case{173, 91, 448, 448}, Case{37, 53, 11, 7}, Case{5, 3, 13, 1},
                         Case{1, 1, 9, 9}, Case{448, 448, 448, 448}, Case{1000, 17, 3, 40}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.from_w << "x" << c.from_h << " to " << c.to_w << "x" << c.to_h);
        Rgb8Image noise{c.from_w, c.from_h,
                        std::vector<std::uint8_t>(std::size_t{c.from_w} * c.from_h * 3)};
        std::uint32_t state = c.from_w * 7919U + c.to_w;
        for (auto& byte : noise.pixels) {
            state = state * 1664525U + 1013904223U;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
        auto fast = resize_triangle_rounded_passes(noise, c.to_w, c.to_h);
        auto portable = resize_triangle_rounded_passes_portable(noise, c.to_w, c.to_h);
        ASSERT_TRUE(fast.ok());
        ASSERT_TRUE(portable.ok());
        EXPECT_EQ(fast->pixels, portable->pixels);
    }
}

TEST(ResizeTriangleRoundedPassesTest, FlatColoursStayAndBadInputIsRefused) {
    for (auto [w, h] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{448, 448}, {3, 700}, {1, 1}}) {
        auto out = resize_triangle_rounded_passes(testing::flat(61, 37, 255, 0, 51), w, h);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, testing::flat(w, h, 255, 0, 51));
    }
    EXPECT_FALSE(
        resize_triangle_rounded_passes(Rgb8Image{4, 4, std::vector<std::uint8_t>(47)}, 2, 2).ok());
    EXPECT_FALSE(resize_triangle_rounded_passes(Rgb8Image{0, 0, {}}, 2, 2).ok());
    auto none = resize_triangle_rounded_passes(testing::flat(4, 4, 1, 2, 3), 0, 5);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->pixels.empty());
}

}  // namespace
}  // namespace tavo::image

namespace tavo::image {
namespace {

// A luma image is resampled with the same sums as each channel of an RGB image, whatever
// the code that adds them: the luma of a grey RGB image's resize is the luma image's resize.
TEST(ResizeGrayCpuTest, IsEachChannelOfTheRgbResize) {
    struct Case {
        std::uint32_t sw, sh, w, h;
    };
    // The sharpness luma's own shrink, widths off the eight outputs the vector code takes a
    // step, a shrink whose windows are too wide for it, and enlargements.
    for (const Case c : {Case{300, 20, 205, 14}, Case{61, 9, 37, 5}, Case{640, 8, 60, 3},
                         Case{13, 11, 40, 29}, Case{9, 9, 9, 9}, Case{17, 3, 1, 1}}) {
        std::vector<std::uint8_t> luma(std::size_t{c.sw} * c.sh);
        for (std::size_t i = 0; i < luma.size(); ++i)
            luma[i] = static_cast<std::uint8_t>((i * 53 + i / c.sw * 29 + (i * i) % 7) & 0xff);
        Rgb8Image grey{c.sw, c.sh, {}};
        for (const std::uint8_t v : luma) grey.pixels.insert(grey.pixels.end(), {v, v, v});
        for (const ResizeFilter f : {ResizeFilter::Triangle, ResizeFilter::CatmullRom}) {
            SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h
                                              << " filter " << static_cast<int>(f));
            auto gray = resize_gray_cpu(luma, c.sw, c.sh, c.w, c.h, f);
            auto rgb = resize_cpu(grey, c.w, c.h, f);
            ASSERT_TRUE(gray.ok());
            ASSERT_TRUE(rgb.ok());
            ASSERT_EQ(gray->size(), std::size_t{c.w} * c.h);
            for (std::size_t i = 0; i < gray->size(); ++i) {
                ASSERT_EQ((*gray)[i], rgb->pixels[i * 3]) << "pixel " << i;
            }
        }
    }
}

}  // namespace
}  // namespace tavo::image
