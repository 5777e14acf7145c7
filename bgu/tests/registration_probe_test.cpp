#include "bgu/registration_probe.hpp"

#include <cmath>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bgu/tests/bgu_fixtures.hpp"

namespace tavo::bgu {
namespace {

using Kind = RegistrationOutcome::Kind;
using testing::to_jpeg;

// Rectangles of random size and grey level on a mid-grey ground: edges everywhere, none
// of them repeating along a line.
image::Rgb8Image scene(std::uint32_t w, std::uint32_t h) {
    image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3, 128)};
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::uint32_t> size(6, 70), level(0, 255);
    for (int i = 0; i < 900; ++i) {
        const std::uint32_t rw = size(rng), rh = size(rng);
        const std::uint32_t x0 = rng() % w, y0 = rng() % h;
        const auto v = static_cast<std::uint8_t>(level(rng));
        for (std::uint32_t y = y0; y < std::min(h, y0 + rh); ++y)
            for (std::uint32_t x = x0; x < std::min(w, x0 + rw); ++x)
                for (int c = 0; c < 3; ++c) img.pixels[(std::size_t(y) * w + x) * 3 + c] = v;
    }
    return img;
}

// The picture enlarged by `zoom` about its centre (bilinear), at the same size. Each
// column's and row's source place is worked out once and the pixels are read through a
// pointer: this file is built without optimisation.
image::Rgb8Image zoomed(const image::Rgb8Image& src, float zoom) {
    const std::uint32_t w = src.width, h = src.height;
    image::Rgb8Image out{w, h, std::vector<std::uint8_t>(src.pixels.size())};
    const float cx = (float(w) - 1) / 2, cy = (float(h) - 1) / 2;
    const auto source = [zoom](float centre, std::uint32_t i, std::uint32_t n) {
        return std::clamp(centre + (float(i) - centre) / zoom, 0.0F, float(n) - 1.001F);
    };
    std::vector<float> sxs(w);
    for (std::uint32_t x = 0; x < w; ++x) sxs[x] = source(cx, x, w);
    const std::uint8_t* in = src.pixels.data();
    std::uint8_t* dst = out.pixels.data();
    for (std::uint32_t y = 0; y < h; ++y) {
        const float sy = source(cy, y, h);
        const auto y0 = std::uint32_t(sy);
        const float fy = sy - float(y0);
        const std::uint8_t* row0 = in + std::size_t(y0) * w * 3;
        const std::uint8_t* row1 = row0 + std::size_t(w) * 3;
        for (std::uint32_t x = 0; x < w; ++x, dst += 3) {
            const float sx = sxs[x];
            const auto x0 = std::uint32_t(sx);
            const float fx = sx - float(x0);
            const std::uint8_t* a = row0 + std::size_t(x0) * 3;
            const std::uint8_t* b = row1 + std::size_t(x0) * 3;
            for (int c = 0; c < 3; ++c) {
                const float v = (float(a[c]) * (1 - fx) + float(a[c + 3]) * fx) * (1 - fy) +
                                (float(b[c]) * (1 - fx) + float(b[c + 3]) * fx) * fy;
                dst[c] = std::uint8_t(std::lround(v));
            }
        }
    }
    return out;
}

// A colour look, as a style would apply: darker and warmer.
image::Rgb8Image styled_look(const image::Rgb8Image& img) {
    return testing::apply_look(img, [](const std::uint8_t* in, std::uint8_t* out) {
        out[0] = std::uint8_t(std::min(255.0, in[0] * 0.9 + 20));
        out[1] = std::uint8_t(in[1] * 0.8);
        out[2] = std::uint8_t(in[2] * 0.7);
    });
}

TEST(RegistrationProbeTest, MeasuresTheRadialScaleBetweenThePictures) {
    const image::Rgb8Image preview = scene(900, 600);
    struct Case {
        const char* what;
        float zoom;  // of the styled render against the preview
        std::uint32_t full_w, full_h;
        Kind kind;
    };
    const std::vector<Case> cases{
        {"same framing", 1.0F, 900, 600, Kind::Aligned},
        {"3 % larger", 1.03F, 900, 600, Kind::Mismatched},
        {"3 % smaller", 1 / 1.03F, 900, 600, Kind::Mismatched},
        // 0.4 % is about 2 pixels at 900 x 600 but 14 at 6000 x 4000.
        {"0.4 % at the small size", 1.004F, 900, 600, Kind::Aligned},
        {"0.4 % at the full size", 1.004F, 6000, 4000, Kind::Mismatched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const image::Rgb8Image styled = styled_look(zoomed(preview, c.zoom));
        const RegistrationOutcome out = registration_probe(styled, preview, c.full_w, c.full_h);
        ASSERT_NE(out.kind, Kind::Indeterminate);
        EXPECT_EQ(out.kind, c.kind) << out.debug();
        EXPECT_NEAR(out.radial_scale, 1 / c.zoom, 0.0015) << out.debug();
        const float half_diagonal = 0.5F * std::hypot(float(c.full_w), float(c.full_h));
        EXPECT_FLOAT_EQ(out.edge_offset_px, std::fabs(out.radial_scale - 1) * half_diagonal);
    }
}

TEST(RegistrationProbeTest, IndeterminateWithoutEnoughToCompare) {
    const image::Rgb8Image textured = scene(400, 300);
    EXPECT_EQ(registration_probe(testing::checkerboard(400, 300, 400), textured, 400, 300).kind,
              Kind::Indeterminate);  // one flat square: no edges
    EXPECT_EQ(registration_probe(scene(96, 300), textured, 400, 300).kind, Kind::Indeterminate);
    EXPECT_EQ(registration_probe(textured, scene(400, 96), 400, 96).kind, Kind::Indeterminate);
    // Two unrelated pictures match nowhere.
    image::Rgb8Image other = scene(400, 300);
    std::reverse(other.pixels.begin(), other.pixels.end());
    EXPECT_EQ(registration_probe(textured, other, 400, 300).kind, Kind::Indeterminate);
}

TEST(RegistrationProbeTest, DecodesBothJpegs) {
    const image::Rgb8Image preview = scene(1200, 800);
    const auto preview_jpeg = to_jpeg(preview, 92);
    // The render at half the preview's size: the preview is decoded at 1/2.
    const auto styled_jpeg = to_jpeg(styled_look(testing::shrink(preview, 600, 400)), 92);
    auto aligned = registration_probe_decode(styled_jpeg, preview_jpeg);
    ASSERT_TRUE(aligned.ok()) << aligned.error().chain();
    EXPECT_EQ(aligned->kind, Kind::Aligned) << aligned->debug();

    // A preview smaller than the render is decoded whole.
    const auto small_preview = to_jpeg(testing::shrink(preview, 300, 200), 92);
    auto smaller = registration_probe_decode(to_jpeg(styled_look(preview), 92), small_preview);
    ASSERT_TRUE(smaller.ok());
    EXPECT_EQ(smaller->kind, Kind::Aligned) << smaller->debug();

    const std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e'};
    auto bad_styled = registration_probe_decode(junk, preview_jpeg);
    ASSERT_FALSE(bad_styled.ok());
    EXPECT_EQ(bad_styled.error().message(),
              "Failed to decode styled JPEG for the BGU registration probe");
    auto bad_preview = registration_probe_decode(styled_jpeg, junk);
    ASSERT_FALSE(bad_preview.ok());
    EXPECT_EQ(bad_preview.error().message(), "Failed to read the unstyled preview's size");
    // A header that reads but a body that does not decode.
    std::vector<std::uint8_t> truncated(preview_jpeg.begin(), preview_jpeg.begin() + 700);
    auto bad_body = registration_probe_decode(styled_jpeg, truncated);
    if (!bad_body.ok()) {
        EXPECT_EQ(bad_body.error().message(),
                  "Failed to decode unstyled preview for the BGU registration probe");
    }
}

// The preview is decoded at 1/2, 1/4 or 1/8, which rounds its sides up: 2001 pixels give
// 501 at 1/4, the last one mostly padding. Taken as the whole picture, that stretch reads
// as a radial scale, pixels of edge offset that the two pictures do not have (4.2 for a
// 4001 x 2667 preview at 1/8: a mismatch).
TEST(RegistrationProbeTest, APreviewOfAnySizeDecodedReducedMeasuresNoOffset) {
    struct Case {
        std::uint32_t width, height, styled_width, styled_height;
    };
    for (const Case& c :
         {Case{2000, 1336, 250, 167}, Case{2001, 1337, 250, 167}, Case{2003, 1339, 500, 334},
          Case{1207, 803, 150, 100}, Case{4001, 2667, 250, 167}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        const image::Rgb8Image preview = scene(c.width, c.height);
        const auto styled = styled_look(testing::shrink(preview, c.styled_width, c.styled_height));
        auto out = registration_probe_decode(to_jpeg(styled, 92), to_jpeg(preview, 92));
        ASSERT_TRUE(out.ok()) << out.error().chain();
        EXPECT_EQ(out->kind, Kind::Aligned) << out->debug();
        EXPECT_LT(out->edge_offset_px, 1.5F) << out->debug();
    }
}

TEST(RegistrationProbeTest, DebugForms) {
    EXPECT_EQ(RegistrationOutcome{}.debug(), "Indeterminate");
    EXPECT_EQ((RegistrationOutcome{Kind::Aligned, 0.5F, 1.0F}).debug(),
              "Aligned { edge_offset_px: 0.5 }");
    EXPECT_EQ((RegistrationOutcome{Kind::Mismatched, 9.25F, 1.5F}).debug(),
              "Mismatched { edge_offset_px: 9.25, radial_scale: 1.5 }");
}

}  // namespace
}  // namespace tavo::bgu
