#include "engine/scan/asset/saliency.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tavo::engine::scan::asset {
namespace {

// A dark picture with bright squares (x, y, side), four bytes per pixel.
struct Square {
    std::uint32_t x, y, side;
};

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
    for (const std::size_t stride : {std::size_t{3 * 4}, std::size_t{3 * 4 + 20}}) {
        const auto heat = read_saliency_heatmap(float_rows(3, 2, stride));
        ASSERT_TRUE(heat.ok()) << heat.error().chain();
        EXPECT_EQ(heat->width, 3u);
        EXPECT_EQ(heat->height, 2u);
        EXPECT_EQ(heat->values, (std::vector<float>{0, 1, 2, 10, 11, 12})) << "stride " << stride;
    }
    // The last row needs no padding after it.
    auto tight = float_rows(3, 2, 16);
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
    short_rows.width = 4;  // rows narrower than four floats
    auto cut = float_rows(4, 3, 16);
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
        EXPECT_NE(heat.error().chain().find(c.error), std::string::npos)
            << c.what << ": " << heat.error().chain();
    }
}

TEST(SpectralResidualSaliency, AGridWithItsPeakOnTheBrightSquare) {
    // One bright square in the lower right quarter of a 320 x 240 picture.
    const auto in = picture(320, 240, {{220, 160, 40}});
    const auto buffer = spectral_residual_saliency(in);
    ASSERT_TRUE(buffer.ok()) << buffer.error().chain();
    ASSERT_TRUE(buffer->has_value());
    const auto heat = read_saliency_heatmap(**buffer);
    ASSERT_TRUE(heat.ok()) << heat.error().chain();
    ASSERT_EQ(heat->width, kHeatmapSide);
    ASSERT_EQ(heat->height, kHeatmapSide);
    const auto peak = std::max_element(heat->values.begin(), heat->values.end());
    EXPECT_FLOAT_EQ(*peak, 1.0f);
    EXPECT_GE(*std::min_element(heat->values.begin(), heat->values.end()), 0.0f);
    // The heat gathers in the square's quarter, not in the empty opposite one.
    const auto quarter_mean = [&](std::uint32_t x0, std::uint32_t y0) {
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
    in.rgbx.resize(in.rgbx.size() - 4);
    EXPECT_FALSE(spectral_residual_saliency(in).ok());
    EXPECT_FALSE(salient_instances(in).ok());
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
    const auto label_at = [&](std::uint32_t x, std::uint32_t y) {
        return m.labels[std::size_t{y} * m.width + x];
    };
    EXPECT_EQ(label_at(5, 5), 0) << "a dark corner is background";
    const auto max_label = *std::max_element(m.labels.begin(), m.labels.end());
    EXPECT_GE(max_label, 1);
    // Each labelled region counts no fewer pixels than the one labelled after it.
    std::vector<std::size_t> area(std::size_t{max_label} + 1, 0);
    for (const auto l : m.labels) ++area[l];
    for (std::size_t l = 2; l < area.size(); ++l) EXPECT_GE(area[l - 1], area[l]) << l;
    // Spectral residual lights the square's edges; the large square's outline is label 1.
    bool large_square_is_first = false;
    for (std::uint32_t y = 80; y < 200 && !large_square_is_first; ++y)
        for (std::uint32_t x = 40; x < 160; ++x)
            if (label_at(x, y) == 1) large_square_is_first = true;
    EXPECT_TRUE(large_square_is_first);
}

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

    friend bool operator==(const Readings&, const Readings&) = default;
};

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
    const Readings alone_a = readings_of(a, false);
    const Readings alone_b = readings_of(b, false);
    ASSERT_NE(alone_a, alone_b);

    struct Case {
        const char* name;
        bool instances_first;
    };
    for (const Case c : {Case{"heatmap first", false}, Case{"instances first", true}}) {
        SCOPED_TRACE(c.name);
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
    EXPECT_EQ(readings_of(b, true), alone_b);
}

TEST(SaliencyMapScope, AFailedMapIsNotKept) {
    auto short_input = picture(64, 48, {{10, 10, 20}});
    short_input.rgbx.resize(100);
    const SaliencyMapScope scope(short_input);
    EXPECT_FALSE(spectral_residual_saliency(short_input).ok());
    EXPECT_FALSE(salient_instances(short_input).ok());
}

}  // namespace
}  // namespace tavo::engine::scan::asset
