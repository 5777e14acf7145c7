// Colour edit model inputs, with resizes on the CPU and on PoCL's OpenCL CPU device.

#include <cstdlib>

#include <gtest/gtest.h>

#include "image/opencl.hpp"
#include "image/util.hpp"
#include "ml/edit/colour.hpp"

namespace tavo::ml {
namespace {

using image::Rgb8Image;

Rgb8Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    // Three bytes per pixel; the width is widened first so that the product is not computed in 32
    // bits.
    return Rgb8Image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, v)};
}

std::vector<std::uint8_t> jpeg_of(Rgb8Image img) { return *image::encode_jpeg(std::move(img), 90); }

// Keeps the tensors' order, so comparing the result checks the order as well as the names.
std::vector<std::string> names(const EditModelInput& input) {
    std::vector<std::string> out;
    for (const auto& t : input.tensors) out.push_back(t.name);
    return out;
}

// The whole suite runs once without OpenCL and once on PoCL's CPU device.
class ColourInputTest : public ::testing::TestWithParam<const char*> {
  protected:
    // The variable has to be set before the contexts are initialised again. The assertion stops a
    // "cpu" run that found no device from passing on the plain CPU path.
    void SetUp() override {
        ::setenv("TAVO_AI_OCL_PREF", GetParam(), 1);
        image::init_opencl_contexts();
        ASSERT_EQ(image::opencl_available(), std::string(GetParam()) == "cpu");
    }
    // Leaves the process without OpenCL, whichever parameter ran last.
    void TearDown() override {
        ::setenv("TAVO_AI_OCL_PREF", "none", 1);
        image::init_opencl_contexts();
    }
};

TEST_P(ColourInputTest, ScalarFeaturesAreScaledAsTheModelsExpect) {
    const auto jpeg = jpeg_of(flat(64, 48, 100));
    struct Case {
        ColourFeatures in;
        float ev, year, timestamp, white_balance;
    };
    // The first row pins the inputs that must come out as 0. The second pins year 2050 at 1 and
    // two values inside the range, such as 1'700'000'000 at about 0.347.
    const std::vector<Case> cases = {
        {{2010, 1'262'257'200, 0, -9.47f}, 0.0f, 0.0f, 0.0f, 0.0f},
        {{2050, 1'700'000'000, 1, 13.0f}, 0.7140134f, 1.0f, 0.3467808f, 1.0f},
    };
    for (const Case& c : cases) {
        auto input = ColourEditModelV1().prepare_input(jpeg, c.in);
        ASSERT_TRUE(input.ok()) << input.error().chain();
        for (auto [name, value] : {std::pair{"ev", c.ev}, std::pair{"year", c.year},
                                   std::pair{"capture_time", c.timestamp},
                                   std::pair{"white_balance_mode", c.white_balance}}) {
            SCOPED_TRACE(name);
            const Tensor* t = input->find(name);
            // Stops here on a missing tensor, since the next lines dereference the pointer.
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->shape, (std::vector<std::int64_t>{1, 1}));
            ASSERT_EQ(t->data.size(), 1u);
            EXPECT_FLOAT_EQ(t->data[0], value);
        }
    }
}

TEST_P(ColourInputTest, EachVersionHasItsTensorsInModelOrder) {
    const auto jpeg = jpeg_of(flat(64, 48, 100));
    const ColourFeatures f{2020, 1'600'000'000, 1, 8.0f};
    auto v1 = ColourEditModelV1().prepare_input(jpeg, f);
    auto v2 = ColourEditModelV2().prepare_input(jpeg, f);
    auto v3 = ColourEditModelV3().prepare_input(jpeg, f);
    ASSERT_TRUE(v1.ok() && v2.ok() && v3.ok());
    EXPECT_EQ(v1->kind, EditModelKind::ColourEditModelV1);
    // The order is part of the contract: V2 has no capture_time and moves ev and year to the end,
    // and V3 keeps ev as its one scalar.
    EXPECT_EQ(names(*v1), (std::vector<std::string>{"image", "ev", "year", "capture_time",
                                                    "white_balance_mode"}));
    EXPECT_EQ(v2->kind, EditModelKind::ColourEditModelV2);
    EXPECT_EQ(names(*v2), (std::vector<std::string>{"image", "ycbcr_histogram",
                                                    "white_balance_mode", "ev", "year"}));
    EXPECT_EQ(v3->kind, EditModelKind::ColourEditModelV3);
    EXPECT_EQ(names(*v3), (std::vector<std::string>{"image", "ycbcr_histogram", "ev"}));
    for (const EditModelInput* in : {&*v1, &*v2, &*v3}) {
        EXPECT_EQ(in->find("image")->shape, (std::vector<std::int64_t>{1, 3, 320, 320}));
        EXPECT_EQ(in->find("image")->data.size(), 3u * 320 * 320);
        // The source size is that of the decoded photo, 64 x 48, not of the 320 x 320 tensor.
        EXPECT_EQ(in->source.width, 64u);
        EXPECT_EQ(in->source.height, 48u);
    }
    // Three histograms of 32 bins in one flat axis, whereas resize_to_ycbcr returns them as {3,
    // 32}.
    EXPECT_EQ(v2->find("ycbcr_histogram")->shape, (std::vector<std::int64_t>{96}));
}

TEST_P(ColourInputTest, UnusedArgumentsDoNotChangeTheRecord) {
    const auto jpeg = jpeg_of(flat(40, 30, 77));
    auto a2 = ColourEditModelV2().prepare_input(jpeg, {2020, 1, 1, 3.0f});
    // Differs from a2 in the timestamp alone, for which V2 has no tensor.
    auto b2 = ColourEditModelV2().prepare_input(jpeg, {2020, 999'999'999, 1, 3.0f});
    ASSERT_TRUE(a2.ok() && b2.ok());
    EXPECT_EQ(a2->tensors, b2->tensors);
    auto a3 = ColourEditModelV3().prepare_input(jpeg, {2020, 1, 1, 3.0f});
    // Three of the four features differ here; V3 may depend on the shared 3.0 but not on the
    // others.
    auto b3 = ColourEditModelV3().prepare_input(jpeg, {1990, 5, 0, 3.0f});
    ASSERT_TRUE(a3.ok() && b3.ok());
    EXPECT_EQ(a3->tensors, b3->tensors);
}

TEST_P(ColourInputTest, BlackPhotoGivesTheNormalisedBlackAndSingleBins) {
    const auto jpeg = jpeg_of(flat(120, 90, 0));
    auto input = ColourEditModelV2().prepare_input(jpeg, {});
    ASSERT_TRUE(input.ok()) << input.error().chain();
    const Tensor& hist = *input->find("ycbcr_histogram");
    for (std::size_t i = 0; i < 96; ++i) {
        // Black has Y 0 and neutral chroma 128. With bins 8 values wide that is bin 0 of Y, bin 16
        // of Cr (32 + 16 = 48) and bin 16 of Cb (64 + 16 = 80). Each holds the whole photo, hence
        // 1.0.
        const bool hot = i == 0 || i == 48 || i == 80;
        EXPECT_FLOAT_EQ(hist.data[i], hot ? 1.0f : 0.0f) << i;
    }
    const Tensor& img = *input->find("image");
    const float expected[3] = {(0 - 0.485f) / 0.229f, (0 - 0.456f) / 0.224f, (0 - 0.406f) / 0.225f};
    for (std::size_t c = 0; c < 3; ++c) {
        // The first, a middle and the last of the 102,400 pixels in each channel's plane; the
        // planes follow one another.
        for (std::size_t i : {std::size_t{0}, std::size_t{51'199}, std::size_t{102'399}}) {
            EXPECT_FLOAT_EQ(img.data[c * 320 * 320 + i], expected[c]);
        }
    }
    // Literal values keep the check from resting on the formula above alone.
    EXPECT_NEAR(expected[0], -2.1179f, 1e-4);
    EXPECT_NEAR(expected[1], -2.0357f, 1e-4);
    EXPECT_NEAR(expected[2], -1.8044f, 1e-4);
}

TEST_P(ColourInputTest, ImageTensorIsTheCentreOfTheSqueezedPhoto) {
    // Left half black, right half white: after squeezing to 400 x 400 and cutting at
    // x = 40..359 the first column is black and the last white.
    Rgb8Image photo = flat(200, 100, 0);
    // Whitens columns 100 to 199. The edge lands at x = 200 after the squeeze and at column 160
    // after the cut, far from the two columns checked, so blending there does not matter.
    for (std::uint32_t y = 0; y < 100; ++y) {
        for (std::uint32_t x = 100; x < 200; ++x) {
            for (int c = 0; c < 3; ++c) photo.pixels[(y * 200 + x) * 3 + c] = 255;
        }
    }
    auto t = resize_crop_and_normalize(photo);
    ASSERT_TRUE(t.ok());
    EXPECT_FLOAT_EQ(t->data[0], (0 - 0.485f) / 0.229f);
    // Index 319 is the last column of the first row in the first channel.
    EXPECT_FLOAT_EQ(t->data[319], (1 - 0.485f) / 0.229f);
}

TEST_P(ColourInputTest, HistogramsOfKnownColours) {
    // Half pure red, half pure white: Y bins 9 (76.2) and 31 (255); Cr 31 (255.5 clamped)
    // and 16 (128); Cb 10 (84.97) and 16.
    Rgb8Image photo = flat(10, 2, 255);
    // Covers the first row alone, so 10 of the 20 pixels turn red and each colour weighs 0.5.
    for (std::uint32_t x = 0; x < 10; ++x) {
        photo.pixels[x * 3 + 1] = 0;
        photo.pixels[x * 3 + 2] = 0;
    }
    auto h = resize_to_ycbcr(photo);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->shape, (std::vector<std::int64_t>{3, 32}));
    // Rows are Y, Cr and Cb in that order.
    auto at = [&](int row, int bin) { return h->data[row * 32 + bin]; };
    EXPECT_FLOAT_EQ(at(0, 9), 0.5f);
    EXPECT_FLOAT_EQ(at(0, 31), 0.5f);
    EXPECT_FLOAT_EQ(at(1, 31), 0.5f);
    EXPECT_FLOAT_EQ(at(1, 16), 0.5f);
    EXPECT_FLOAT_EQ(at(2, 10), 0.5f);
    EXPECT_FLOAT_EQ(at(2, 16), 0.5f);
}

TEST_P(ColourInputTest, LargePhotosAreDecodedForAThousandPixels) {
    const auto wide = jpeg_of(flat(6000, 4000, 30));
    auto v2 = ColourEditModelV2().prepare_input(wide, {});
    ASSERT_TRUE(v2.ok()) << v2.error().chain();
    // Decoding at a quarter of the size leaves the shorter side at 1000; an eighth would leave
    // 500.
    EXPECT_EQ(v2->source.width, 1500u);
    EXPECT_EQ(v2->source.height, 1000u);
    const auto tall = jpeg_of(flat(4000, 6000, 30));
    auto v3 = ColourEditModelV3().prepare_input(tall, {});
    ASSERT_TRUE(v3.ok()) << v3.error().chain();
    EXPECT_EQ(v3->source.width, 1000u);
    EXPECT_EQ(v3->source.height, 1500u);
    float sum = 0;
    for (float v : v3->find("ycbcr_histogram")->data) sum += v;
    // Each of the three histograms sums to 1; the tolerance absorbs float rounding over 96
    // additions.
    EXPECT_NEAR(sum, 3.0f, 1e-5);
}

TEST_P(ColourInputTest, HistogramResizeBoundary) {
    // 1000 wide is used as it is; 1001 x 1 would need a 0-pixel-high resize.
    EXPECT_TRUE(resize_to_ycbcr(flat(1000, 1, 9)).ok());
    // Scaling to 1000 wide gives a height of 1000 / 1001, which truncates to 0.
    auto too_thin = resize_to_ycbcr(flat(1001, 1, 9));
    ASSERT_FALSE(too_thin.ok());
    EXPECT_EQ(too_thin.error().chain(),
              "Couldn't resize image for ycbcr conversion: Attempted to resize image with target "
              "or source dimensions of 0; (1001, 1) -> (1000, 0)");
    // One pixel too wide as well, but the height stays near 499, so the resize goes through.
    EXPECT_TRUE(resize_to_ycbcr(flat(1001, 500, 9)).ok());
}

TEST_P(ColourInputTest, VeryThinPhotoFailsOnlyWhereHistogramsAreNeeded) {
    const auto thin = jpeg_of(flat(5000, 3, 50));
    // V1 has no histogram tensor, so the failing resize is never reached. For the others, 3 rows
    // at 1000 / 5000 come to 0.6, which truncates to 0.
    EXPECT_TRUE(ColourEditModelV1().prepare_input(thin, {}).ok());
    for (auto result : {ColourEditModelV2().prepare_input(thin, {}),
                        ColourEditModelV3().prepare_input(thin, {})}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Couldn't resize image for ycbcr conversion");
    }
}

TEST_P(ColourInputTest, DamagedHeaderFailsWithTheDecodeStep) {
    std::vector<std::uint8_t> damaged = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02, 0x08};
    auto v1 = ColourEditModelV1().prepare_input(damaged, {});
    ASSERT_FALSE(v1.ok());
    // V1 fails in the decode itself, while V2 and V3 fail earlier, when they ask for the photo's
    // size.
    EXPECT_EQ(v1.error().message(), "Couldn't decode JPEG with scale 1");
    for (auto result : {ColourEditModelV2().prepare_input(damaged, {}),
                        ColourEditModelV3().prepare_input(damaged, {})}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Failed to get JPEG size for decoding");
    }
}

// SetUp compares the parameter with "cpu", so these strings and that check must change together.
INSTANTIATE_TEST_SUITE_P(OpenClPreference, ColourInputTest, ::testing::Values("none", "cpu"));

}  // namespace
}  // namespace tavo::ml
