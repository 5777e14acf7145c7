/*
 * Checks the saliency code in two ways: by the properties of its results on small synthetic
 * pictures, and byte for byte against the same steps done with plain OpenCV calls. The helpers
 * build inputs from fixed seeds, and the two readers, the heatmap grid and the instance mask, are
 * run on them inside and outside a SaliencyMapScope and in both orders, since both readers draw on
 * one saliency map. The later tests feed each single pass (shrink, blur, value range, threshold,
 * region ranking) a table of odd, tiny, flat and padded images and compare it with the OpenCV
 * function it stands in for. Results computed before a scope opens or a thread count changes serve
 * as the reference for those computed after.
 */
#include "engine/scan/asset/saliency.hpp"

#include "engine/scan/asset/opencv_threads.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>

namespace tavo::engine::scan::asset {
namespace {

// A dark picture with bright squares (x, y, side), four bytes per pixel.
struct Square {
    std::uint32_t x, y, side;
};

// Squares are written without clipping, so x + side must stay within the width and y + side within
// the height. In the 320 x 240 picture {220, 160, 40} fills columns 220 to 259 and rows 160 to
// 199. With no squares the result is a flat dark gray picture.
ml::foreground::VisionInput picture(std::uint32_t width, std::uint32_t height,
                                    std::initializer_list<Square> squares) {
    ml::foreground::VisionInput in;
    in.width = in.orig_width = width;
    in.height = in.orig_height = height;
    in.rgbx.assign(std::size_t{width} * height * 4, 0);
    for (std::size_t i = 0; i < in.rgbx.size(); i += 4) {
        in.rgbx[i] = in.rgbx[i + 1] = in.rgbx[i + 2] = 30;
        in.rgbx[i + 3] = 255;
    }
    for (const Square& s : squares) {
        for (std::uint32_t y = s.y; y < s.y + s.side; ++y) {
            for (std::uint32_t x = s.x; x < s.x + s.side; ++x) {
                std::uint8_t* p = &in.rgbx[(std::size_t{y} * width + x) * 4];
                p[0] = 250;
                p[1] = 240;
                p[2] = 220;
            }
        }
    }
    return in;
}

// Each cell holds y * 10 + x, so a value names its own place: a 3 x 2 buffer reads 0, 1, 2, 10,
// 11, 12, and a row read at a wrong offset shows at once. bytes_per_row must be at least width *
// 4, or the rows would overlap and the last write would run past the end.
SaliencyBuffer float_rows(std::uint32_t width, std::uint32_t height, std::size_t bytes_per_row) {
    SaliencyBuffer b;
    b.width = width;
    b.height = height;
    b.bytes_per_row = bytes_per_row;
    b.bytes.assign(bytes_per_row * height, 0xEE);  // padding that must never be read
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const float v = static_cast<float>(y * 10 + x);
            std::memcpy(b.bytes.data() + y * bytes_per_row + x * sizeof(float), &v, sizeof v);
        }
    }
    return b;
}

TEST(SaliencyHeatmapRead, CopiesEachRowPastItsPadding) {
    // The strides are 12 bytes, which is three floats with no padding, and 32 bytes, which leaves
    // 20 bytes of 0xEE after each row.
    for (const std::size_t stride : {std::size_t{3 * 4}, std::size_t{3 * 4 + 20}}) {
        const auto heat = read_saliency_heatmap(float_rows(3, 2, stride));
        ASSERT_TRUE(heat.ok()) << heat.error().chain();
        EXPECT_EQ(heat->width, 3u);
        EXPECT_EQ(heat->height, 2u);
        EXPECT_EQ(heat->values, (std::vector<float>{0, 1, 2, 10, 11, 12})) << "stride " << stride;
    }
    // The last row needs no padding after it.
    auto tight = float_rows(3, 2, 16);
    // One full stride of 16 bytes plus the 12 bytes of the second row's three floats: 28 bytes,
    // not 32.
    tight.bytes.resize(16 + 12);
    EXPECT_TRUE(read_saliency_heatmap(tight).ok());
}

TEST(SaliencyHeatmapRead, RefusesBuffersItCannotRead) {
    struct Case {
        const char* what;
        SaliencyBuffer buffer;
        std::string error;
    };
    auto wrong_format = float_rows(2, 2, 8);
    wrong_format.pixel_format = 0x42475241;
    auto short_rows = float_rows(3, 2, 12);
    // The bytes stay as they were made, with 12 per row, while a width of 4 now asks for 16.
    short_rows.width = 4;  // rows narrower than four floats
    auto cut = float_rows(4, 3, 16);
    // Three rows of 16 bytes need 48, and 47 are left. Unlike the tight buffer of the test above,
    // what is missing here is part of a value, not padding.
    cut.bytes.resize(16 * 2 + 15);  // the last row one byte short
    auto empty = float_rows(2, 2, 8);
    empty.bytes.clear();
    const Case cases[] = {
        {"no bytes", empty, "Saliency pixel buffer base address is null"},
        {"format", wrong_format,
         "Unexpected saliency pixel format: 0x42475241, expected 32-bit float (0x4c303066)"},
        {"narrow rows", short_rows, "too short for 4x2"},
        {"cut last row", cut, "too short for 4x3"},
    };
    for (const Case& c : cases) {
        const auto heat = read_saliency_heatmap(c.buffer);
        ASSERT_FALSE(heat.ok()) << c.what;
        // The text is searched for within the whole error chain, so context added around the
        // reader's message does not break the test.
        EXPECT_NE(heat.error().chain().find(c.error), std::string::npos)
            << c.what << ": " << heat.error().chain();
    }
}

TEST(SpectralResidualSaliency, AGridWithItsPeakOnTheBrightSquare) {
    // One bright square in the lower right quarter of a 320 x 240 picture.
    const auto in = picture(320, 240, {{220, 160, 40}});
    const auto buffer = spectral_residual_saliency(in);
    ASSERT_TRUE(buffer.ok()) << buffer.error().chain();
    // There are two levels to check: the result may be an error, and a good result may still hold
    // no buffer. Both must be ruled out before the double dereference below.
    ASSERT_TRUE(buffer->has_value());
    const auto heat = read_saliency_heatmap(**buffer);
    ASSERT_TRUE(heat.ok()) << heat.error().chain();
    ASSERT_EQ(heat->width, kHeatmapSide);
    ASSERT_EQ(heat->height, kHeatmapSide);
    // The grid the engine's layers tell the pass, which measures the sharpness against it.
    const VisionLayers layers = platform_vision_layers();
    EXPECT_EQ(layers.heatmap_width, heat->width);
    EXPECT_EQ(layers.heatmap_height, heat->height);
    const auto peak = std::max_element(heat->values.begin(), heat->values.end());
    // The grid is scaled by its own peak, so the hottest cell is 1 whatever the strength of the
    // raw map.
    EXPECT_FLOAT_EQ(*peak, 1.0f);
    EXPECT_GE(*std::min_element(heat->values.begin(), heat->values.end()), 0.0f);
    // The heat gathers in the square's quarter, not in the empty opposite one.
    const auto quarter_mean = [&](std::uint32_t x0, std::uint32_t y0) {
        // Sums half x half cells from the corner (x0, y0) and divides by their number. The call
        // with both corners at kHeatmapSide / 2 covers the lower right quarter, where the square
        // lies, and the call with (0, 0) covers the upper left.
        double sum = 0.0;
        const std::uint32_t half = kHeatmapSide / 2;
        for (std::uint32_t y = y0; y < y0 + half; ++y)
            for (std::uint32_t x = x0; x < x0 + half; ++x)
                sum += heat->values[y * kHeatmapSide + x];
        return sum / (half * half);
    };
    const double with_square = quarter_mean(kHeatmapSide / 2, kHeatmapSide / 2);
    const double empty = quarter_mean(0, 0);
    EXPECT_GT(with_square, 2.0 * empty) << with_square << " vs " << empty;
}

TEST(SpectralResidualSaliency, RefusesAnInputShorterThanItsSize) {
    auto in = picture(64, 48, {});
    // A 64 x 48 picture needs 12288 bytes. Taking off 4 leaves it one pixel short, the smallest
    // shortage of whole pixels.
    in.rgbx.resize(in.rgbx.size() - 4);
    EXPECT_FALSE(spectral_residual_saliency(in).ok());
    EXPECT_FALSE(salient_instances(in).ok());
    // With a width of 0 the bytes left are more than the size asks for, so this refusal has to
    // come from the size itself and not from a shortage.
    in.width = 0;
    EXPECT_FALSE(spectral_residual_saliency(in).ok());
}

TEST(SalientInstances, TheBrightRegionsLabelledLargestFirst) {
    // A large square on the left, a smaller one on the right.
    const auto in = picture(400, 300, {{40, 80, 120}, {290, 200, 50}});
    const auto mask = salient_instances(in);
    ASSERT_TRUE(mask.ok()) << mask.error().chain();
    ASSERT_TRUE(mask->has_value());
    const auto& m = **mask;
    ASSERT_EQ(m.width, 400u);
    ASSERT_EQ(m.height, 300u);
    ASSERT_EQ(m.labels.size(), std::size_t{400} * 300);
    // Labels lie row after row without padding, one byte per pixel, as the size check above has
    // just established.
    const auto label_at = [&](std::uint32_t x, std::uint32_t y) {
        return m.labels[std::size_t{y} * m.width + x];
    };
    EXPECT_EQ(label_at(5, 5), 0) << "a dark corner is background";
    const auto max_label = *std::max_element(m.labels.begin(), m.labels.end());
    EXPECT_GE(max_label, 1);
    // Each labelled region counts no fewer pixels than the one labelled after it.
    std::vector<std::size_t> area(std::size_t{max_label} + 1, 0);
    // Index 0 gathers the background pixels, which take no part in the ranking. The comparison
    // therefore starts with label 2 against label 1, and equal areas are allowed.
    for (const auto l : m.labels) ++area[l];
    for (std::size_t l = 2; l < area.size(); ++l) EXPECT_GE(area[l - 1], area[l]) << l;
    // Spectral residual lights the square's edges; the large square's outline is label 1.
    bool large_square_is_first = false;
    // The search covers the large square's own box, columns 40 to 159 and rows 80 to 199. One
    // pixel of label 1 is enough, because the middle of the square may be unlit.
    for (std::uint32_t y = 80; y < 200 && !large_square_is_first; ++y)
        for (std::uint32_t x = 40; x < 160; ++x)
            if (label_at(x, y) == 1) large_square_is_first = true;
    EXPECT_TRUE(large_square_is_first);
}

// Having no regions is a normal outcome, not an error: the result is ok and the optional inside it
// is empty. Callers have to tell the two apart.
TEST(SalientInstances, AFlatPictureHasNone) {
    const auto in = picture(128, 96, {});
    const auto mask = salient_instances(in);
    ASSERT_TRUE(mask.ok()) << mask.error().chain();
    EXPECT_FALSE(mask->has_value());
}

// What the two requests give for one input, as bytes to compare.
struct Readings {
    std::vector<std::uint8_t> heatmap;
    std::vector<std::uint8_t> labels;

    // Compares both byte vectors. The != used by ASSERT_NE is derived from this operator.
    friend bool operator==(const Readings&, const Readings&) = default;
};

// Runs both readers on one input in the order asked for, because the one that runs first may find
// no map yet while the second may find one already made. A reader that fails or gives nothing
// records a test failure and leaves its vector empty, and the function still returns.
Readings readings_of(const ml::foreground::VisionInput& in, bool instances_first) {
    Readings r;
    const auto heatmap = [&] {
        auto h = spectral_residual_saliency(in);
        EXPECT_TRUE(h.ok() && h->has_value());
        if (h.ok() && h->has_value()) r.heatmap = (*h)->bytes;
    };
    const auto labels = [&] {
        auto m = salient_instances(in);
        EXPECT_TRUE(m.ok() && m->has_value());
        if (m.ok() && m->has_value()) r.labels = (*m)->labels;
    };
    if (instances_first) {
        labels();
        heatmap();
    } else {
        heatmap();
        labels();
    }
    return r;
}

TEST(SaliencyMapScope, InputsReadInAScopeGiveWhatTheyGiveOutsideIt) {
    const auto a = picture(320, 240, {{40, 60, 90}});
    const auto b = picture(320, 240, {{200, 30, 60}, {30, 170, 40}});
    // The reference readings are taken before any scope is open, so they cannot have come from a
    // scope's map.
    const Readings alone_a = readings_of(a, false);
    const Readings alone_b = readings_of(b, false);
    // If both inputs gave the same bytes, a scope that served the wrong map would go unnoticed
    // below.
    ASSERT_NE(alone_a, alone_b);

    struct Case {
        const char* name;
        bool instances_first;
    };
    for (const Case c : {Case{"heatmap first", false}, Case{"instances first", true}}) {
        SCOPED_TRACE(c.name);
        // No map is asked for in advance here, so the first reader to run meets a scope that has
        // just been opened. That is why both orders are tried.
        const SaliencyMapScope scope(a);
        EXPECT_EQ(readings_of(a, c.instances_first), alone_a);
        // Another input read inside the scope gets its own map, not the scope's.
        EXPECT_EQ(readings_of(b, c.instances_first), alone_b);
        {
            const SaliencyMapScope inner(b);
            EXPECT_EQ(readings_of(b, c.instances_first), alone_b);
            EXPECT_EQ(readings_of(a, c.instances_first), alone_a);
        }
        // The outer scope serves again once the inner one is closed.
        EXPECT_EQ(readings_of(a, c.instances_first), alone_a);
    }
    // With all scopes closed, an input that had one of its own must still read as it did at the
    // start.
    EXPECT_EQ(readings_of(b, true), alone_b);
}

// Maps are made in buffers used again from photo to photo: a map still held keeps its values
// while others are made in buffers let go meanwhile, more of them than the buffers kept.
TEST(SaliencyMapScope, AHeldMapKeepsItsValuesWhileOthersAreMadeInReusedBuffers) {
    std::vector<ml::foreground::VisionInput> inputs;
    std::vector<Readings> alone;
    // The sizes run from 320 x 240 for the first input to 362 x 222 for the last, whose square
    // starts at (150, 94) with a side of 80 and so still fits. The vector is filled before any
    // scope opens, so no push_back moves an input while a scope is open on it.
    for (std::uint32_t i = 0; i < 7; ++i) {
        // Odd sizes, so that no two maps are the same size either.
        inputs.push_back(
            picture(320 + 7 * i, 240 - 3 * i, {{30 + 20 * i, 40 + 9 * i, 50 + 5 * i}}));
        alone.push_back(readings_of(inputs.back(), false));
    }
    // Neighbouring inputs must differ in their readings, or a buffer overwritten by the next map
    // could still compare equal.
    for (std::size_t i = 1; i < alone.size(); ++i) ASSERT_NE(alone[i], alone[i - 1]);
    // Recursion keeps the scopes of inputs 0 to i open together, so seven maps are held at the
    // deepest level, and then lets them go one at a time from the inside out. It is a
    // std::function because the lambda has to call itself by name.
    std::function<void(std::size_t)> nest = [&](std::size_t i) {
        if (i == inputs.size()) return;
        SCOPED_TRACE(i);
        SaliencyMapScope scope(inputs[i]);
        ASSERT_TRUE(scope.make_map_now());
        nest(i + 1);
        // A map made, read and let go in a buffer the scopes inside let go of.
        const std::size_t other = (i + 3) % inputs.size();
        {
            // For i from 0 to 3 the other input is i + 3, whose own scope has already closed. For
            // i of 4, 5 and 6 it is 0, 1 and 2, whose outer scopes are still open, so a second
            // scope on the same input is covered too. The block closes it before input i is read
            // again.
            const SaliencyMapScope again(inputs[other]);
            EXPECT_EQ(readings_of(inputs[other], false), alone[other]);
        }
        EXPECT_EQ(readings_of(inputs[i], true), alone[i]);
    };
    nest(0);
}

TEST(SaliencyMapScope, AFailedMapIsNotKept) {
    auto short_input = picture(64, 48, {{10, 10, 20}});
    // The size asks for 12288 bytes and 100 remain. After the failed attempt the scope stays open,
    // and both readers must report the error again instead of being served an unfinished map.
    short_input.rgbx.resize(100);
    SaliencyMapScope scope(short_input);
    EXPECT_FALSE(scope.make_map_now());
    EXPECT_FALSE(spectral_residual_saliency(short_input).ok());
    EXPECT_FALSE(salient_instances(short_input).ok());
}

// Made at once, the map is all either reader needs: with the input's pixels gone, both give
// what they give from the pixels, in either order. The engine's layers say so.
TEST(SaliencyMapScope, AMapMadeAtOnceLetsTheInputsPixelsGo) {
    EXPECT_TRUE(platform_vision_layers().read_through_map);
    const auto a = picture(320, 240, {{40, 60, 90}});
    const Readings alone = readings_of(a, false);
    for (const bool instances_first : {false, true}) {
        SCOPED_TRACE(instances_first);
        // A copy per round, because its pixels are thrown away below and the next round needs them
        // again.
        auto input = a;
        SaliencyMapScope scope(input);
        ASSERT_TRUE(scope.make_map_now());
        EXPECT_TRUE(scope.make_map_now());  // made once, still held
        // Swapping with an empty vector releases the memory, which clear() would keep. A reader
        // that still went to the pixels would find none and be refused.
        std::vector<std::uint8_t>().swap(input.rgbx);
        EXPECT_EQ(readings_of(input, instances_first), alone);
    }
}

// The map made from the decode, reading only the pixels of the vision input the detector
// reads, is the map of the whole input: its grid and instances are the same bytes, whether
// the input is the decode's own pixels or its resize, for photos and for noise, whose every
// pixel differs from its neighbours (a pixel read that the decode's map left out would show).
TEST(SaliencyMapScope, AMapMadeFromTheDecodeIsTheMapOfItsInput) {
    struct Case {
        std::uint32_t width, height;
        bool noise;
    };
    const Case cases[] = {{3000, 2000, false}, {3000, 2000, true},  {1500, 1000, false},
                          {1500, 1000, true},  {2000, 3000, false}, {2753, 1836, true},
                          {1366, 2049, true},  {641, 427, false},   {203, 131, true},
                          {37, 23, true}};
    // One generator runs through all the cases, so the pixels of a case depend on the cases before
    // it. Reordering or removing a case changes the pictures of those that follow.
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << (c.noise ? " noise" : ""));
        image::Rgb8Image decoded{c.width, c.height,
                                 std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 3)};
        for (std::uint32_t y = 0; y < c.height; ++y) {
            for (std::uint32_t x = 0; x < c.width; ++x) {
                std::uint8_t* p = &decoded.pixels[(std::size_t{y} * c.width + x) * 3];
                // Two blocks of different size stand out from the background. At 3000 x 2000 they
                // cover columns 601 to 1499 with rows 501 to 1499, and columns 2001 to 2399 with
                // rows 251 to 665.
                const bool subject = (x > c.width / 5 && x < c.width / 2 && y > c.height / 4 &&
                                      y < 3 * c.height / 4) ||
                                     (x > 2 * c.width / 3 && x < 4 * c.width / 5 &&
                                      y > c.height / 8 && y < c.height / 3);
                // The background rises from 40 at the left edge to at most 89 at the right. Grain
                // adds up to 23, giving no more than 112 there and 223 in a block, so the cast to
                // a byte does not wrap.
                const int base = subject ? 200 : 40 + static_cast<int>(x * 50 / c.width);
                for (int k = 0; k < 3; ++k) {
                    p[k] = static_cast<std::uint8_t>(c.noise ? rng() : base + rng() % 24);
                }
            }
        }
        const auto input = ml::foreground::prepare_vision_input(decoded, c.width * 2, c.height * 2);
        ASSERT_TRUE(input.ok()) << input.error().chain();
        // Noise may have no region above Otsu's threshold: what either reader gives, or its
        // error, is compared.
        const auto readings = [](const ml::foreground::VisionInput& in, bool instances_first) {
            // Slot 0 holds the heatmap and slot 1 the labels, whichever runs first. An error, an
            // empty result and real bytes become different strings, so one comparison covers all
            // three outcomes and, unlike in readings_of, a failure is not reported here.
            std::vector<std::string> r(2);
            const auto heatmap = [&] {
                auto h = spectral_residual_saliency(in);
                r[0] = !h.ok()          ? "error " + h.error().chain()
                       : h->has_value() ? std::string((*h)->bytes.begin(), (*h)->bytes.end())
                                        : "none";
            };
            const auto labels = [&] {
                auto m = salient_instances(in);
                r[1] = !m.ok()          ? "error " + m.error().chain()
                       : m->has_value() ? std::string((*m)->labels.begin(), (*m)->labels.end())
                                        : "none";
            };
            if (instances_first) labels();
            heatmap();
            if (!instances_first) labels();
            return r;
        };
        const auto whole = readings(*input, false);
        EXPECT_NE(whole[0].substr(0, 5), "error");
        // The word "none" has four characters, so the size check rules out an empty result.
        if (!c.noise) EXPECT_GT(whole[1].size(), 5U) << "a photo with subjects has instances";
        for (const bool instances_first : {false, true}) {
            SCOPED_TRACE(instances_first);
            // The copy keeps every field of the vision input except its pixels, which are dropped
            // on the next line. A match below therefore shows that the decode supplied all that
            // the readers used.
            ml::foreground::VisionInput shape = *input;
            std::vector<std::uint8_t>().swap(shape.rgbx);
            SaliencyMapScope scope(shape);
            ASSERT_TRUE(scope.make_map_from(decoded));
            // Compared whole, not printed: a map is megabytes.
            EXPECT_TRUE(readings(shape, instances_first) == whole);
        }
    }
    // A decode too short for its size makes no map.
    image::Rgb8Image cut{640, 480, std::vector<std::uint8_t>(1000)};
    // The size asks for 921600 bytes of RGB and the decode has 1000. The shape has no pixels of
    // its own either, so there is nothing else to make the map from.
    ml::foreground::VisionInput shape;
    shape.width = shape.orig_width = 640;
    shape.height = shape.orig_height = 480;
    SaliencyMapScope scope(shape);
    EXPECT_FALSE(scope.make_map_from(cut));
}

// The saliency step as it was first written, kept to pin the faster one to its bytes: the
// detector fed a colour copy of the input, the grid and the instances read from its map.
cv::Mat colour_path_map(const ml::foreground::VisionInput& in) {
    // The Mat is a header over the input's own pixels, not a copy, so the input has to outlive it.
    // The const_cast is there because the constructor takes a mutable pointer; cvtColor only reads
    // through it.
    const cv::Mat rgbx(static_cast<int>(in.height), static_cast<int>(in.width), CV_8UC4,
                       const_cast<std::uint8_t*>(in.rgbx.data()));
    cv::Mat bgr;
    cv::cvtColor(rgbx, bgr, cv::COLOR_RGBA2BGR);
    cv::Mat map;
    EXPECT_TRUE(cv::saliency::StaticSaliencySpectralResidual::create()->computeSaliency(bgr, map));
    // Both functions below read the map with at<float>, which would misread any other element
    // type.
    EXPECT_EQ(map.type(), CV_32F);
    return map;
}

// Gives the grid as packed floats, row after row, each divided by the grid's peak: with a peak of
// 0.5, a cell of 0.125 becomes 0.25. An empty vector stands for no heat, and the negated
// comparison sends a NaN peak the same way.
std::vector<std::uint8_t> colour_path_heatmap(const cv::Mat& map) {
    cv::Mat grid;
    cv::resize(map, grid, cv::Size(kHeatmapSide, kHeatmapSide), 0, 0, cv::INTER_AREA);
    double peak = 0.0;
    cv::minMaxLoc(grid, nullptr, &peak);
    if (!(peak > 0.0)) return {};
    std::vector<std::uint8_t> bytes(std::size_t{kHeatmapSide} * kHeatmapSide * sizeof(float));
    for (int y = 0; y < grid.rows; ++y) {
        for (int x = 0; x < grid.cols; ++x) {
            // The division is done in double and narrowed to float afterwards. Dividing in float
            // could change the last bit, and these bytes are compared exactly.
            const float v = std::clamp(static_cast<float>(grid.at<float>(y, x) / peak), 0.0f, 1.0f);
            std::memcpy(bytes.data() + (std::size_t(y) * kHeatmapSide + x) * sizeof v, &v,
                        sizeof v);
        }
    }
    return bytes;
}

std::vector<std::uint8_t> colour_path_labels(const cv::Mat& map) {
    double low = 0.0, peak = 0.0;
    cv::minMaxLoc(map, &low, &peak);
    // A map whose values span less than 5 % of its peak counts as flat. With a peak of 1.0, a low
    // of 0.96 gives no instances, while a low of 0.90 goes on.
    if (!(peak > 0.0) || peak - low < 0.05 * peak) return {};
    cv::Mat bytes;
    map.convertTo(bytes, CV_8U, 255.0 / peak);
    // GaussianBlur needs an odd kernel, so the lowest bit is set, and 3 is the smallest side used.
    // A shorter edge of 1024 gives 32 and then 33, one of 1023 gives 31, and one of 23 gives 0,
    // then 1, then 3.
    const int side = std::max(3, (std::min(bytes.cols, bytes.rows) / 32) | 1);
    cv::GaussianBlur(bytes, bytes, cv::Size(side, side), 0);
    cv::Mat binary;
    cv::threshold(bytes, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
    // Regions under 0.2 % of the picture are dropped. For 1537 x 1023 the limit is 3144.702, so
    // 3145 pixels are the fewest that pass.
    const double min_area = 0.002 * bytes.cols * bytes.rows;
    std::vector<int> kept;
    // Label 0 is the background in OpenCV's numbering and is included in the count, so the regions
    // start at 1.
    for (int label = 1; label < count; ++label)
        if (stats.at<int>(label, cv::CC_STAT_AREA) >= min_area) kept.push_back(label);
    if (kept.empty()) return {};
    // The sort has to be stable: regions of equal area stay in label order, and the bytes of the
    // result depend on that.
    std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) {
        return stats.at<int>(a, cv::CC_STAT_AREA) > stats.at<int>(b, cv::CC_STAT_AREA);
    });
    // A label is one byte and 0 means background, which leaves 255 ranks. Smaller regions beyond
    // them become background.
    if (kept.size() > 255) kept.resize(255);
    // Maps an OpenCV label to its rank, with 0 for dropped regions. If labels 1, 2 and 3 had areas
    // of 5000, 9000 and 10 and the limit were 3145, label 2 would become 1, label 1 would become 2
    // and label 3 would become 0.
    std::vector<std::uint8_t> relabel(static_cast<std::size_t>(count), 0);
    for (std::size_t i = 0; i < kept.size(); ++i)
        relabel[static_cast<std::size_t>(kept[i])] = static_cast<std::uint8_t>(i + 1);
    std::vector<std::uint8_t> out;
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x)
            out.push_back(relabel[static_cast<std::size_t>(labels.at<int>(y, x))]);
    return out;
}

// Noise in every byte (the fourth too: it is never read), or a photo's shading, blocks and
// grain, at sizes whose rows fit no vector width.
ml::foreground::VisionInput generated(std::uint32_t width, std::uint32_t height, bool noise,
                                      std::uint32_t seed) {
    // The generator is local, so the same size, kind and seed give the same picture in whichever
    // test asks for it.
    std::mt19937 rng(seed);
    ml::foreground::VisionInput in;
    in.width = in.orig_width = width;
    in.height = in.orig_height = height;
    in.rgbx.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &in.rgbx[(std::size_t{y} * width + x) * 4];
            if (noise) {
                for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(rng());
                continue;
            }
            const bool block =
                (x > width / 5 && x < width / 2 && y > height / 4 && y < 3 * height / 4) ||
                (x > 2 * width / 3 && x < 4 * width / 5 && y < height / 3);
            // One grain value is drawn per pixel and shared by its three colours, so it changes
            // the brightness more than the hue.
            const int grain = static_cast<int>(rng() % 24);
            // The highest value is 210 + 23 = 233 in a block and 30 + 89 + 23 = 142 outside, so
            // nothing wraps. Outside the blocks the first channel brightens towards the right and
            // the second towards the bottom.
            p[0] = static_cast<std::uint8_t>(block ? 210 + grain : 30 + x * 90 / width + grain);
            p[1] = static_cast<std::uint8_t>(block ? 180 + grain : 50 + y * 70 / height + grain);
            p[2] = static_cast<std::uint8_t>(block ? 90 + grain : 60 + grain);
            p[3] = 255;
        }
    }
    return in;
}

// The saliency map the detector makes of a generated photo (or of noise).
cv::Mat detector_map(std::uint32_t width, std::uint32_t height, bool noise, std::uint32_t seed) {
    const auto in = generated(width, height, noise, seed);
    const cv::Mat rgbx(static_cast<int>(in.height), static_cast<int>(in.width), CV_8UC4,
                       const_cast<std::uint8_t*>(in.rgbx.data()));
    cv::Mat gray, map;
    cv::cvtColor(rgbx, gray, cv::COLOR_RGBA2GRAY);
    EXPECT_TRUE(cv::saliency::StaticSaliencySpectralResidual::create()->computeSaliency(gray, map));
    return map;
}

// Compares row by row with each row's own pointer, so views with gaps between their rows work and
// the gaps are left out. Bytes are stricter than float equality: 0.0 and -0.0 count as different.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

cv::Mat random_floats(int width, int height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    cv::Mat m(height, width, CV_32F);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) m.at<float>(y, x) = unit(rng);
    return m;
}

// Zero but for two cells, one inside and one in the very last row and column, where a pass that
// stopped early would lose it.
cv::Mat peaked_floats(int width, int height) {
    cv::Mat m(height, width, CV_32F, cv::Scalar(0.0f));
    m.at<float>(height / 3, width / 2) = 1.0f;
    m.at<float>(height - 1, width - 1) = 0.75f;
    return m;
}

TEST(SaliencyPasses, TheAreaShrinkGivesOpenCVsFloats) {
    struct Case {
        const char* what;
        cv::Mat map;
        int out_width, out_height;
    };
    const cv::Mat wide = random_floats(1600, 1100, 7);
    // The ratios vary on purpose. 136 x 204 splits into whole cells of 2 x 3 values, 68 x 100 is
    // whole across but fractional down, 1536 / 68 is fractional, and 50 x 40 has fewer values than
    // the grid. The padded case is a view into a map 1600 wide, so its rows do not follow each
    // other directly.
    const Case cases[] = {
        {"photo map", detector_map(1536, 1024, false, 3), 68, 68},
        {"portrait photo map", detector_map(1024, 1536, false, 4), 68, 68},
        {"noise map", detector_map(1536, 1024, true, 5), 68, 68},
        {"odd photo map", detector_map(1537, 1023, false, 6), 68, 68},
        {"odd sizes", random_floats(203, 131, 8), 68, 68},
        {"one row more", random_floats(69, 70, 9), 68, 68},
        {"whole columns, part rows", random_floats(68, 100, 10), 68, 68},
        {"other grid", random_floats(641, 427, 11), 17, 9},
        {"flat", cv::Mat(1024, 1536, CV_32F, cv::Scalar(0.37f)), 68, 68},
        {"zero", cv::Mat(1023, 1537, CV_32F, cv::Scalar(0.0f)), 68, 68},
        {"peaked", peaked_floats(1536, 1024), 68, 68},
        {"padded rows", wide(cv::Rect(13, 7, 1536, 1024)), 68, 68},
        {"whole cells", random_floats(136, 204, 12), 68, 68},
        {"same size", random_floats(68, 68, 13), 68, 68},
        {"smaller than the grid", random_floats(50, 40, 14), 68, 68},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.map.type(), CV_32F);
        cv::Mat expected;
        cv::resize(c.map, expected, cv::Size(c.out_width, c.out_height), 0, 0, cv::INTER_AREA);
        // Filled with -1 beforehand, so that a cell the pass fails to write shows in the
        // comparison.
        cv::Mat got(c.out_height, c.out_width, CV_32F, cv::Scalar(-1.0f));
        // step1() is the row stride counted in floats, not bytes. It exceeds the column count for
        // the view into the wider map.
        saliency_passes::shrink_area(c.map.ptr<float>(), c.map.step1(), c.map.cols, c.map.rows,
                                     c.out_width, c.out_height, got.ptr<float>());
        EXPECT_TRUE(same_bytes(got, expected));
    }
}

cv::Mat random_bytes(int width, int height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    cv::Mat m(height, width, CV_8U);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) m.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(rng());
    return m;
}

// A map made bytes as the instances step makes them.
cv::Mat map_bytes(const cv::Mat& map) {
    // The map's peak has to be above 0, because the scale divides by it without a check. With a
    // peak of 0.5, a value of 0.1 becomes 51 and the peak itself 255.
    double peak = 0.0;
    cv::minMaxLoc(map, nullptr, &peak);
    cv::Mat bytes;
    map.convertTo(bytes, CV_8U, 255.0 / peak);
    return bytes;
}

TEST(SaliencyPasses, TheByteBlurGivesOpenCVsBytes) {
    struct Case {
        const char* what;
        cv::Mat bytes;
        int side;
    };
    cv::Mat peaked(300, 200, CV_8U, cv::Scalar(0));
    // at() takes the row first, so this spike lies at column 50 of row 100. The other two sit in
    // opposite corners, where the kernel reaches over the edge on two sides.
    peaked.at<std::uint8_t>(100, 50) = 255;
    peaked.at<std::uint8_t>(0, 0) = 255;
    peaked.at<std::uint8_t>(299, 199) = 255;
    // The sides of the photo maps are those the instance step would choose: 33 for a shorter edge
    // of 1024 and 31 for 1023. In the 7 x 5 image a kernel of 33 reaches past both edges at every
    // pixel, so the border rule decides much of the result.
    const Case cases[] = {
        {"photo map", map_bytes(detector_map(1536, 1024, false, 3)), 33},
        {"portrait photo map", map_bytes(detector_map(1024, 1536, false, 4)), 33},
        {"odd photo map", map_bytes(detector_map(1537, 1023, false, 6)), 31},
        {"noise", random_bytes(641, 427, 20), 13},
        {"small noise", random_bytes(37, 23, 21), 3},
        {"noise, five taps", random_bytes(203, 131, 22), 5},
        {"noise, seven taps", random_bytes(100, 77, 23), 7},
        {"noise, nine taps", random_bytes(99, 64, 24), 9},
        {"noise, many taps", random_bytes(333, 250, 25), 65},
        {"smaller than the kernel", random_bytes(7, 5, 26), 33},
        {"one column", random_bytes(1, 50, 27), 3},
        {"one row", random_bytes(50, 1, 28), 3},
        {"white", cv::Mat(130, 170, CV_8U, cv::Scalar(255)), 33},
        {"black", cv::Mat(130, 170, CV_8U, cv::Scalar(0)), 33},
        {"peaked", peaked, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // blur_bytes is given a width and a height but no stride, so the rows have to follow each
        // other without gaps.
        ASSERT_TRUE(c.bytes.isContinuous());
        cv::Mat expected;
        cv::GaussianBlur(c.bytes, expected, cv::Size(c.side, c.side), 0);
        cv::Mat got(c.bytes.size(), CV_8U, cv::Scalar(7));
        saliency_passes::blur_bytes(c.bytes.ptr(), c.bytes.cols, c.bytes.rows, c.side, got.ptr());
        EXPECT_TRUE(same_bytes(got, expected));
    }
}

// The instance mask as it was made with OpenCV's labelling: every region's area counted from
// its labels, the kept ones ranked by area, ties in label order.
std::vector<std::uint8_t> labelled_ranks(const cv::Mat& binary, double min_area, int most) {
    // Ranks the regions of a binary image, 1 for the largest, and gives an empty vector when none
    // reaches min_area. The number of ranks, most, must not exceed 255, or the cast to a byte
    // would wrap to the background value.
    cv::Mat labels;
    const int count = cv::connectedComponents(binary, labels, 8, CV_32S);
    std::vector<int> area(static_cast<std::size_t>(count), 0);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x)
            ++area[static_cast<std::size_t>(labels.at<int>(y, x))];
    std::vector<int> kept;
    for (int label = 1; label < count; ++label)
        if (area[static_cast<std::size_t>(label)] >= min_area) kept.push_back(label);
    if (kept.empty()) return {};
    std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) {
        return area[static_cast<std::size_t>(a)] > area[static_cast<std::size_t>(b)];
    });
    if (kept.size() > static_cast<std::size_t>(most)) kept.resize(static_cast<std::size_t>(most));
    std::vector<std::uint8_t> rank(static_cast<std::size_t>(count), 0);
    for (std::size_t i = 0; i < kept.size(); ++i)
        rank[static_cast<std::size_t>(kept[i])] = static_cast<std::uint8_t>(i + 1);
    std::vector<std::uint8_t> out;
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x)
            out.push_back(rank[static_cast<std::size_t>(labels.at<int>(y, x))]);
    return out;
}

// Bytes of 255 with the given chance in a hundred, else 0.
cv::Mat random_binary(int width, int height, int percent, std::uint32_t seed) {
    std::mt19937 rng(seed);
    cv::Mat m(height, width, CV_8U);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m.at<std::uint8_t>(y, x) = static_cast<int>(rng() % 100) < percent ? 255 : 0;
    return m;
}

// The instances step's binary image of a map.
// The instances step's blurred bytes of a map.
cv::Mat blurred_bytes(const cv::Mat& map) {
    // The blur side follows the same rule as in colour_path_labels, so the threshold and ranking
    // tests see images like those of the real step.
    cv::Mat bytes = map_bytes(map);
    const int side = std::max(3, (std::min(bytes.cols, bytes.rows) / 32) | 1);
    cv::GaussianBlur(bytes, bytes, cv::Size(side, side), 0);
    return bytes;
}

TEST(SaliencyPasses, TheValueRangeIsOpenCVs) {
    // Shifting by 0.5 puts values on both sides of zero, and the infinity below must come back as
    // the low end, so the scan cannot begin from an assumed range of 0 to 1.
    cv::Mat signs = random_floats(203, 131, 40) - 0.5;
    signs.at<float>(5, 7) = -std::numeric_limits<float>::infinity();
    const cv::Mat wide = random_floats(1600, 1100, 41);
    const cv::Mat cases[] = {
        detector_map(1536, 1024, false, 3),
        detector_map(1537, 1023, true, 5),
        signs,
        peaked_floats(1536, 1024),
        cv::Mat(7, 3, CV_32F, cv::Scalar(0.25f)),
        wide(cv::Rect(13, 7, 1531, 1021)),
        random_floats(1, 1, 42),
    };
    for (const cv::Mat& m : cases) {
        SCOPED_TRACE(::testing::Message() << m.cols << "x" << m.rows);
        double low = 0, high = 0, cv_low = 0, cv_high = 0;
        ASSERT_TRUE(
            saliency_passes::value_range(m.ptr<float>(), m.step1(), m.cols, m.rows, low, high));
        cv::minMaxLoc(m, &cv_low, &cv_high);
        EXPECT_EQ(low, cv_low);
        EXPECT_EQ(high, cv_high);
    }
    // A NaN is left to OpenCV.
    cv::Mat with_nan = random_floats(64, 48, 43);
    // The NaN sits in the last column of its row, where a scan working in blocks could miss it.
    with_nan.at<float>(40, 63) = std::numeric_limits<float>::quiet_NaN();
    // Both start at 7, a value outside the map's range, to show that a refused map leaves the
    // caller's variables as they were.
    double low = 7, high = 7;
    EXPECT_FALSE(saliency_passes::value_range(with_nan.ptr<float>(), with_nan.step1(),
                                              with_nan.cols, with_nan.rows, low, high));
    EXPECT_EQ(low, 7);
    EXPECT_EQ(high, 7);
}

TEST(SaliencyPasses, OtsusThresholdIsOpenCVs) {
    // Any threshold from 40 to 199 splits these two values in the same way, so the result also
    // depends on matching OpenCV's choice among equals. The ramp below holds each byte value 37
    // times.
    cv::Mat two(50, 61, CV_8U, cv::Scalar(40));
    two(cv::Rect(0, 0, 20, 50)).setTo(200);
    cv::Mat ramp(37, 256, CV_8U);
    for (int y = 0; y < ramp.rows; ++y)
        for (int x = 0; x < ramp.cols; ++x)
            ramp.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(x);
    const cv::Mat cases[] = {
        blurred_bytes(detector_map(1536, 1024, false, 3)),
        blurred_bytes(detector_map(1024, 1536, false, 4)),
        blurred_bytes(detector_map(1537, 1023, false, 6)),
        blurred_bytes(detector_map(641, 427, true, 7)),
        random_bytes(203, 131, 44),
        random_bytes(3, 1, 45),
        two,
        ramp,
        cv::Mat(20, 30, CV_8U, cv::Scalar(90)),
    };
    for (const cv::Mat& m : cases) {
        SCOPED_TRACE(::testing::Message() << m.cols << "x" << m.rows);
        ASSERT_TRUE(m.isContinuous());
        cv::Mat ignored;
        const double expected =
            cv::threshold(m, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        // The threshold depends only on how often each byte occurs, so a pointer and a count are
        // enough, without a width. That needs continuous rows, as checked above.
        EXPECT_EQ(saliency_passes::otsu_threshold(m.ptr(), m.total()), expected);
    }
}

TEST(SaliencyPasses, TheRankedRegionsAreOpenCVsLabelsRanked) {
    // OpenCV picks another labelling algorithm when it has worker threads. Running on the calling
    // threads fixes which one numbers the regions here, and the order of ties rests on that
    // numbering.
    run_opencv_on_calling_threads();
    struct Case {
        const char* what;
        cv::Mat bytes;
        int above;
        double min_area;
        int most;
    };
    // The lit pixels touch only at their corners, so they are one region of 40 with eight
    // neighbours and 40 regions with four. The byte of 1 in the far corner is a region of its own,
    // because anything above 0 counts, and it ranks second.
    cv::Mat diagonal(40, 40, CV_8U, cv::Scalar(0));
    for (int i = 0; i < 40; ++i) diagonal.at<std::uint8_t>(i, 39 - i) = 255;
    diagonal.at<std::uint8_t>(0, 0) = 1;
    cv::Mat checks(31, 45, CV_8U);
    // Joined at the corners, the lit cells of the board form a single region of 697 of its 1395
    // pixels.
    for (int y = 0; y < checks.rows; ++y)
        for (int x = 0; x < checks.cols; ++x) checks.at<std::uint8_t>(y, x) = (x + y) % 2 ? 255 : 0;
    const auto otsu = [](const cv::Mat& bytes) {
        cv::Mat ignored;
        // OpenCV returns the threshold as a double. On byte images it is a whole number, so the
        // cast to the integer limit loses nothing.
        return static_cast<int>(
            cv::threshold(bytes, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));
    };
    const cv::Mat photo = blurred_bytes(detector_map(1536, 1024, false, 3));
    const cv::Mat odd_photo = blurred_bytes(detector_map(1537, 1023, false, 6));
    const cv::Mat noise = random_bytes(641, 427, 39);
    // Noise gives thousands of regions, many of one area: the ties (and which of them the
    // 255 ranks reach) follow OpenCV's numbering.
    const Case cases[] = {
        {"photo", photo, otsu(photo), 0.002 * 1536 * 1024, 255},
        {"odd photo", odd_photo, otsu(odd_photo), 0.002 * 1537 * 1023, 255},
        {"photo, low threshold", photo, 3, 1, 255},
        {"noise, half", random_binary(1536, 1024, 50, 30), 0, 1, 255},
        {"noise, sparse", random_binary(641, 427, 10, 31), 0, 1, 255},
        {"noise, dense", random_binary(641, 427, 90, 32), 0, 1, 255},
        {"noise bytes", noise, 100, 1, 255},
        {"noise bytes, high threshold", noise, 254, 1, 255},
        {"noise bytes, all above", noise, -1, 1, 255},
        {"noise bytes, none above", noise, 255, 1, 255},
        {"noise, odd sizes", random_binary(203, 131, 40, 33), 0, 3, 255},
        {"noise, few ranks", random_binary(97, 61, 30, 34), 0, 2, 7},
        {"one column", random_binary(1, 50, 50, 35), 0, 1, 255},
        {"one row", random_binary(50, 1, 50, 36), 0, 1, 255},
        {"tiny", random_binary(3, 3, 50, 37), 0, 1, 255},
        {"diagonal, any nonzero byte", diagonal, 0, 1, 255},
        {"checks", checks, 0, 1, 255},
        {"nothing kept", random_binary(64, 64, 20, 38), 0, 1000, 255},
        {"empty", cv::Mat(30, 20, CV_8U, cv::Scalar(0)), 0, 1, 255},
        {"full", cv::Mat(30, 20, CV_8U, cv::Scalar(255)), 0, 1, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.bytes.isContinuous());
        cv::Mat binary;
        // A byte belongs to a region when it is strictly greater than the limit. At 254 only bytes
        // of 255 remain, at 255 none do, and at -1 even zeros count, which makes the whole image
        // one region.
        cv::threshold(c.bytes, binary, c.above, 255, cv::THRESH_BINARY);
        EXPECT_EQ(saliency_passes::rank_components(c.bytes.ptr(), c.bytes.cols, c.bytes.rows,
                                                   c.above, c.min_area, c.most),
                  labelled_ranks(binary, c.min_area, c.most));
    }
}

TEST(SaliencyAgainstTheColourPath, TheMapTheGridAndTheInstancesKeepTheirBytes) {
    struct Case {
        std::uint32_t width, height;
        bool noise;
    };
    const Case cases[] = {{37, 23, true},    {203, 131, true},  {641, 427, true},
                          {203, 131, false}, {641, 427, false}, {1537, 1023, false}};
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << (c.noise ? " noise" : ""));
        // The seed goes up with each case, so no two cases share a random sequence.
        const auto in = generated(c.width, c.height, c.noise, seed++);
        const cv::Mat old_map = colour_path_map(in);

        // The detector's map from the gray image is the map from the colour copy.
        const cv::Mat rgbx(static_cast<int>(in.height), static_cast<int>(in.width), CV_8UC4,
                           const_cast<std::uint8_t*>(in.rgbx.data()));
        cv::Mat gray, new_map;
        cv::cvtColor(rgbx, gray, cv::COLOR_RGBA2GRAY);
        ASSERT_TRUE(
            cv::saliency::StaticSaliencySpectralResidual::create()->computeSaliency(gray, new_map));
        ASSERT_EQ(new_map.type(), old_map.type());
        ASSERT_EQ(new_map.size(), old_map.size());
        ASSERT_TRUE(old_map.isContinuous() && new_map.isContinuous());
        // A single memcmp over the whole map is valid because the type, the size and the absence
        // of row gaps were asserted just above.
        EXPECT_EQ(std::memcmp(old_map.data, new_map.data, old_map.total() * old_map.elemSize()), 0);

        const auto heatmap = spectral_residual_saliency(in);
        ASSERT_TRUE(heatmap.ok()) << heatmap.error().chain();
        // An empty optional from the engine corresponds to the empty vector of the colour path, so
        // a picture without heat compares equal as well.
        EXPECT_EQ(heatmap->has_value() ? (*heatmap)->bytes : std::vector<std::uint8_t>(),
                  colour_path_heatmap(old_map));
        const auto mask = salient_instances(in);
        ASSERT_TRUE(mask.ok()) << mask.error().chain();
        const auto old_labels = colour_path_labels(old_map);
        EXPECT_EQ(mask->has_value() ? (*mask)->labels : std::vector<std::uint8_t>(), old_labels);
        // Noise may have no region large enough, and then both sides are empty and agree. For a
        // photo that would make the comparison above hollow, so labels are required.
        if (!c.noise) {
            EXPECT_FALSE(old_labels.empty()) << "a photo with subjects has instances";
        }
    }
}

// The engine runs OpenCV without worker threads; with them (the library's default) every
// step gives the same bytes, the component labelling, which picks another algorithm when
// it has threads, included.
TEST(SaliencyAgainstTheColourPath, OpenCVsThreadCountChangesNoByte) {
    // The thread count is a setting of the whole process, so it is kept here and put back at the
    // end for the tests that follow.
    const int default_threads = cv::getNumThreads();
    std::uint32_t seed = 20;
    for (const auto& [width, height] :
         {std::pair{203u, 131u}, std::pair{641u, 427u}, std::pair{1537u, 1023u}}) {
        SCOPED_TRACE(::testing::Message() << width << "x" << height);
        const auto in = generated(width, height, false, seed++);
        cv::setNumThreads(8);
        const Readings threaded = readings_of(in, false);
        run_opencv_on_calling_threads();
        const Readings on_caller = readings_of(in, false);
        // EXPECT, not ASSERT, lets the loop run on after a mismatch and reach the line that
        // restores the thread count.
        EXPECT_EQ(threaded, on_caller);
    }
    cv::setNumThreads(default_threads);
}

}  // namespace
}  // namespace tavo::engine::scan::asset
