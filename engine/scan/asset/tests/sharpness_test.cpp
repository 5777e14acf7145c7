#include "engine/scan/asset/sharpness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/log.hpp"
#include "engine/scan/asset/tests/pass_test_support.hpp"
#include "image/util.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::engine::scan::asset {
namespace {

using testing::photo;

std::vector<std::uint8_t> stripes(std::uint32_t width, std::uint32_t height, std::uint32_t period) {
    std::vector<std::uint8_t> luma(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            luma[std::size_t{y} * width + x] = (x / period) % 2 == 0 ? 20 : 230;
    return luma;
}

SaliencyHeatmap uniform_heat(std::uint32_t width, std::uint32_t height, float v = 1.0f) {
    return SaliencyHeatmap{std::vector<float>(std::size_t{width} * height, v), width, height};
}

TEST(Sharpness, DecodeScaleAndResizeKeepTheLongerSideAtOrAbove2048ThenAtMost2048) {
    struct Case {
        std::uint32_t w, h, scale;
        std::optional<jaypeg::Dimensions> resize;  // of the size decoded at that scale
    };
    for (const Case c : {Case{4000, 3000, 1, jaypeg::Dimensions{2048, 1536}},
                         Case{8192, 5464, 4, std::nullopt}, Case{2048, 1000, 1, std::nullopt},
                         Case{4096, 10, 2, std::nullopt}, Case{4095, 10, 1, {{2048, 5}}},
                         Case{40000, 30000, 8, {{2048, 1536}}}, Case{100, 50, 1, std::nullopt}}) {
        EXPECT_EQ(luma_scale(c.w, c.h), c.scale) << c.w << "x" << c.h;
        const std::uint32_t dw = (c.w + c.scale - 1) / c.scale, dh = (c.h + c.scale - 1) / c.scale;
        EXPECT_EQ(luma_resize_target(dw, dh), c.resize) << c.w << "x" << c.h;
    }
}

TEST(Sharpness, MeasuresOfKnownImages) {
    EXPECT_EQ(edge_strength(99), 0.0f);
    EXPECT_FLOAT_EQ(edge_strength(100), 0.001f);
    EXPECT_EQ(edge_strength(2000000), 1.0f);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> luma;
        std::uint32_t w, h;
        SaliencyHeatmap heat;
        float sobel, laplacian, coherence, tolerance;
    };
    const std::vector<std::uint8_t> grey(64 * 48, 128);
    // One bright column: every interior pixel beside it has gx = +-4 * 100 = 400... and the
    // Laplacian is 2 * 100 / 1020 on the neighbours, 2 * 100 / 1020 at the column itself.
    const std::vector<Case> cases = {
        {"flat grey", grey, 64, 48, uniform_heat(8, 6), 0.0f, 0.0f, 0.0f, 0.0f},
        {"vertical stripes", stripes(64, 48, 4), 64, 48, uniform_heat(64, 48), -1.0f, -1.0f, 1.0f,
         1e-6f},
        {"two rows", std::vector<std::uint8_t>(64 * 2, 7), 64, 2, uniform_heat(4, 1), 0.0f, 0.0f,
         0.0f, 0.0f},
        {"no heat", stripes(64, 48, 4), 64, 48, uniform_heat(8, 6, 0.0f), 0.0f, -1.0f, 1.0f, 1e-6f},
    };
    for (const Case& c : cases) {
        const SharpnessScores s = measure_luma(c.luma, c.w, c.h, c.heat);
        if (c.sobel >= 0) {
            EXPECT_NEAR(s.sobel_score, c.sobel, c.tolerance) << c.name;
        }
        if (c.laplacian >= 0) {
            EXPECT_NEAR(s.laplacian_global, c.laplacian, c.tolerance) << c.name;
        }
        EXPECT_NEAR(s.gradient_coherence, c.coherence, c.tolerance) << c.name;
    }
}

TEST(Sharpness, SobelScoreWeighsTheEdgeMapByTheHeatmapCells) {
    // A 6 x 3 image whose single interior row holds edges only left of the centre: the
    // step from 0 to 100 between columns 2 and 3 gives gx = 400 at x = 2 and x = 3.
    std::vector<std::uint8_t> luma(6 * 3, 0);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 3; x < 6; ++x) luma[y * 6 + x] = 100;
    const float edge = edge_strength(400 * 400);
    // Same size: R is the edge map itself.
    SaliencyHeatmap same = uniform_heat(6, 3, 0.0f);
    same.values[1 * 6 + 2] = 1.0f;
    EXPECT_FLOAT_EQ(measure_luma(luma, 6, 3, same).sobel_score, edge);
    // Two cells of 3 x 3 pixels: the left cell averages one edge pixel of nine, the right
    // one as well; only the right cell is hot.
    SaliencyHeatmap cells{{0.0f, 2.0f}, 2, 1};
    EXPECT_FLOAT_EQ(measure_luma(luma, 6, 3, cells).sobel_score, edge / 9.0f);
    // Laplacian: |100 - 0| at x = 2 and |0 - 100| at x = 3 over 4 interior pixels.
    EXPECT_FLOAT_EQ(measure_luma(luma, 6, 3, cells).laplacian_global, 200.0f / 1020.0f / 4.0f);
}

// The three measures of scattered pixels worked out pixel by pixel, at widths across the
// blocks and vectors the edge pass sums by: the same edge map and sums, so the same scores.
TEST(Sharpness, MeasuresOfAnyWidthMatchTheirPixelByPixelSums) {
    for (const std::uint32_t w : {3u, 9u, 10u, 17u, 18u, 41u, 1026u, 1100u, 2051u}) {
        const std::uint32_t h = 5;
        std::vector<std::uint8_t> luma(std::size_t{w} * h);
        for (std::size_t i = 0; i < luma.size(); ++i)
            luma[i] = static_cast<std::uint8_t>((i * 131 + (i * i) % 251 + i / w * 7) & 0xff);
        // A heatmap of the luma's own size weighs each edge pixel by its own heat.
        SaliencyHeatmap heat{std::vector<float>(luma.size()), w, h};
        for (std::size_t i = 0; i < heat.values.size(); ++i)
            heat.values[i] = static_cast<float>(i % 13) / 13.0f;
        std::int64_t sxx = 0, syy = 0, sxy = 0, lap = 0;
        double weighted = 0.0, total_heat = 0.0;
        const auto at = [&](std::uint32_t x, std::uint32_t y) -> std::int64_t {
            return luma[std::size_t{y} * w + x];
        };
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                float edge = 0.0f;
                if (x >= 1 && x + 1 < w && y >= 1 && y + 1 < h) {
                    const std::int64_t gx = at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1) -
                                            at(x - 1, y - 1) - 2 * at(x - 1, y) - at(x - 1, y + 1);
                    const std::int64_t gy = at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) -
                                            at(x - 1, y - 1) - 2 * at(x, y - 1) - at(x + 1, y - 1);
                    edge = edge_strength(static_cast<std::int32_t>(gx * gx + gy * gy));
                    sxx += gx * gx;
                    syy += gy * gy;
                    sxy -= gx * gy;
                    lap += std::abs(at(x, y - 1) + at(x, y + 1) + at(x - 1, y) + at(x + 1, y) -
                                    4 * at(x, y));
                }
                const float v = heat.values[std::size_t{y} * w + x];
                weighted += static_cast<double>(v) * edge;
                total_heat += v;
            }
        }
        const double n = static_cast<double>(w - 2) * (h - 2);
        const double jxx = sxx / n, jyy = syy / n, jxy = sxy / n;
        const double d = std::sqrt((jxx - jyy) * (jxx - jyy) + 4.0 * jxy * jxy);
        const double l1 = (jxx + jyy + d) / 2.0, l2 = (jxx + jyy - d) / 2.0;
        const SharpnessScores s = measure_luma(luma, w, h, heat);
        EXPECT_EQ(s.sobel_score, static_cast<float>(weighted / total_heat)) << w;
        EXPECT_EQ(s.laplacian_global,
                  static_cast<float>(std::min(static_cast<double>(lap) / 1020.0 / n, 1.0)))
            << w;
        EXPECT_EQ(s.gradient_coherence, static_cast<float>((l1 - l2) / (1e-12 + l1 + l2))) << w;
    }
}

// The Sobel score against a heatmap of fewer cells than pixels worked out pixel by pixel:
// each cell the mean of the edge pixels it covers, added row by row, left to right, in a
// double; cells of uneven and overlapping spans, rows of cells past and short of the four
// the sums are taken by at once.
TEST(Sharpness, CellAveragesOfAnySizeMatchTheirPixelByPixelSums) {
    struct Case {
        std::uint32_t w, h, cells_x, cells_y;
    };
    for (const Case c : {Case{2051, 23, 68, 5}, Case{1365, 17, 68, 7}, Case{97, 31, 7, 3},
                         Case{301, 9, 13, 9}, Case{40, 12, 3, 2}, Case{6, 3, 1, 1}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.w << "x" << c.h << " against " << c.cells_x << "x" << c.cells_y);
        std::vector<std::uint8_t> luma(std::size_t{c.w} * c.h);
        for (std::size_t i = 0; i < luma.size(); ++i)
            luma[i] = static_cast<std::uint8_t>((i * 131 + (i * i) % 251 + i / c.w * 7) & 0xff);
        SaliencyHeatmap heat{std::vector<float>(std::size_t{c.cells_x} * c.cells_y), c.cells_x,
                             c.cells_y};
        for (std::size_t i = 0; i < heat.values.size(); ++i)
            heat.values[i] = static_cast<float>(i % 5 + 1) / 5.0f;
        const auto at = [&](std::uint32_t x, std::uint32_t y) -> std::int32_t {
            return luma[std::size_t{y} * c.w + x];
        };
        const auto edge = [&](std::uint32_t x, std::uint32_t y) {
            if (x < 1 || x + 1 >= c.w || y < 1 || y + 1 >= c.h) return 0.0f;
            const std::int32_t gx = at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1) -
                                    at(x - 1, y - 1) - 2 * at(x - 1, y) - at(x - 1, y + 1);
            const std::int32_t gy = at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) -
                                    at(x - 1, y - 1) - 2 * at(x, y - 1) - at(x + 1, y - 1);
            return edge_strength(gx * gx + gy * gy);
        };
        // Cell t of n over `limit` pixels covers [floor(t s), ceil((t + 1) s)), s = limit / n,
        // at least one pixel and within the image.
        const auto span = [](std::uint32_t t, std::uint32_t n, std::uint32_t limit) {
            const double s = static_cast<double>(limit) / n;
            const auto lo = static_cast<std::int64_t>(std::floor(t * s));
            const auto hi = static_cast<std::int64_t>(std::ceil((t + 1) * s));
            return std::pair<std::int64_t, std::int64_t>{
                lo,
                std::min<std::int64_t>(limit, std::max(std::min<std::int64_t>(hi, limit), lo + 1))};
        };
        double weighted = 0.0, total_heat = 0.0;
        for (std::uint32_t ty = 0; ty < c.cells_y; ++ty) {
            const auto [y0, y1] = span(ty, c.cells_y, c.h);
            for (std::uint32_t tx = 0; tx < c.cells_x; ++tx) {
                const auto [x0, x1] = span(tx, c.cells_x, c.w);
                double sum = 0.0;
                for (std::int64_t y = y0; y < y1; ++y)
                    for (std::int64_t x = x0; x < x1; ++x)
                        sum += edge(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                const auto mean =
                    static_cast<float>(sum / static_cast<double>((y1 - y0) * (x1 - x0)));
                const float v = heat.values[std::size_t{ty} * c.cells_x + tx];
                weighted += static_cast<double>(v) * mean;
                total_heat += v;
            }
        }
        EXPECT_EQ(measure_luma(luma, c.w, c.h, heat).sobel_score,
                  static_cast<float>(weighted / total_heat));
    }
}

// The edges made before the heatmap give measure_luma's very floats once it comes, for any
// heatmap of the grid they were made for; for another grid they give nothing.
TEST(Sharpness, EdgesMadeAheadOfTheHeatmapMeasureLikeTheLuma) {
    std::srand(7);
    struct Case {
        std::uint32_t width, height, cells_x, cells_y;
    };
    for (const Case c : {Case{2048, 1365, 68, 68}, Case{37, 23, 4, 2}, Case{300, 200, 68, 68},
                         Case{3, 3, 1, 1}, Case{2, 5, 2, 2}, Case{64, 48, 64, 48}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << " cells " << c.cells_x << "x" << c.cells_y);
        std::vector<std::uint8_t> luma(std::size_t{c.width} * c.height);
        for (auto& v : luma) v = static_cast<std::uint8_t>(std::rand() % 256);
        const LumaEdges edges = luma_edges(luma, c.width, c.height, c.cells_x, c.cells_y);
        SaliencyHeatmap peaked = uniform_heat(c.cells_x, c.cells_y, 0.0f);
        for (auto& v : peaked.values) v = static_cast<float>(std::rand() % 1000) / 999.0f;
        const SaliencyHeatmap heatmaps[] = {peaked, uniform_heat(c.cells_x, c.cells_y, 0.0f),
                                            SaliencyHeatmap{}};
        for (const SaliencyHeatmap& heatmap : heatmaps) {
            const auto ahead = measure_edges(edges, heatmap);
            if (heatmap.width == c.width && heatmap.height == c.height) {
                // The luma's own grid is weighed pixel by pixel, from the luma only.
                EXPECT_FALSE(ahead);
                continue;
            }
            ASSERT_TRUE(ahead);
            const SharpnessScores whole = measure_luma(luma, c.width, c.height, heatmap);
            EXPECT_EQ(ahead->sobel_score, whole.sobel_score);
            EXPECT_EQ(ahead->laplacian_global, whole.laplacian_global);
            EXPECT_EQ(ahead->gradient_coherence, whole.gradient_coherence);
        }
        if (c.cells_x != c.width || c.cells_y != c.height) {
            EXPECT_FALSE(measure_edges(edges, uniform_heat(c.cells_x + 1, c.cells_y)));
        }
    }
}

TEST(Sharpness, LumaIsDecodedAndShrunkFromTheJpeg) {
    const std::uint32_t w = 4000, h = 3000;
    const auto pixels = jaypeg::testing::gradient_rgb(w, h);
    const auto jpeg = jaypeg::testing::libjpeg_encode(pixels, w, h, 3);
    auto luma = load_sharpness_luma(jpeg);
    ASSERT_TRUE(luma.ok()) << luma.error().chain();
    EXPECT_EQ(luma->width, 2048u);
    EXPECT_EQ(luma->height, 1536u);
    EXPECT_EQ(luma->pixels.size(), 2048u * 1536u);
}

TEST(Sharpness, TheLumaOfTheOneRgbDecodeMeasuresLikeTheDecodedLuma) {
    // The gradient's sharp wrap-around edges, at a size that is shrunk and one that is not:
    // the luma taken from the RGB decode gives the sizes and nearly the measures of the
    // luma decoded on its own.
    for (const auto& [w, h] : {std::pair{2400u, 1600u}, std::pair{1620u, 1080u}}) {
        SCOPED_TRACE(w);
        const auto jpeg =
            jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(w, h), w, h, 3);
        auto own = load_sharpness_luma(jpeg);
        auto rgb = image::decode_jpeg_at_scale(jpeg, luma_scale(w, h));
        ASSERT_TRUE(own.ok() && rgb.ok());
        auto derived = sharpness_luma_from_rgb(*rgb);
        ASSERT_TRUE(derived.ok()) << derived.error().chain();
        EXPECT_EQ(derived->width, own->width);
        EXPECT_EQ(derived->height, own->height);
        const auto heat = uniform_heat(8, 6);
        const SharpnessScores a = measure_luma(own->pixels, own->width, own->height, heat);
        const SharpnessScores b =
            measure_luma(derived->pixels, derived->width, derived->height, heat);
        EXPECT_NEAR(a.sobel_score, b.sobel_score, 0.02f);
        EXPECT_NEAR(a.laplacian_global, b.laplacian_global, 0.02f);
        EXPECT_NEAR(a.gradient_coherence, b.gradient_coherence, 0.02f);
        const auto asset = photo(5);
        const auto measured = measure_sharpness(jpeg, heat, asset, &*rgb);
        ASSERT_TRUE(measured);
        EXPECT_EQ(*measured, b);
    }
}

TEST(Sharpness, AnUnreadablePreviewIsOnlyAWarning) {
    base::log::ScopedCapture capture;
    const std::vector<std::uint8_t> not_jpeg = {'h', 'e', 'l', 'l', 'o'};
    const auto asset = photo(4);
    EXPECT_FALSE(measure_sharpness(not_jpeg, uniform_heat(4, 4), asset));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn, "sharpness: gray decode failed for " + meta::asset_display(asset)));
    EXPECT_TRUE(capture->contains("Failed to get JPEG size for DSP decode"));

    auto jpeg = testing::flat_jpeg(64, 48, 100);
    jpeg.resize(jpeg.size() / 2);
    EXPECT_FALSE(load_sharpness_luma(jpeg).ok());
}

}  // namespace
}  // namespace tavo::engine::scan::asset
