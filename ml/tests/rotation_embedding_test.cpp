// The levelling model's input window and decoding, and the edit-cluster embedding, on
// tiny generated networks.

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ml/edit_cluster_embedding.hpp"
#include "ml/model_io.hpp"
#include "ml/ort_env.hpp"
#include "ml/rotation.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml {
namespace {

using image::Rgb8Image;

// Opens a generated network from the test model folder as a new slot. It throws because a helper
// that returns a value cannot use ASSERT; gtest reports the exception as a failure of the test.
// Where a test passes *slot(...) straight to a call, the temporary slot lives until that call has
// returned.
std::unique_ptr<OnnxModelSlot> slot(const std::string& name) {
    auto bytes =
        xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) + "/" + name + ".onnx");
    auto s = new_session_from_bytes(name, bytes);
    if (!s.ok()) throw std::runtime_error(s.error().chain());
    return std::make_unique<OnnxModelSlot>(std::move(*s));
}

// The product is widened to size_t before multiplying, so large sides do not wrap in 32 bits. A
// zero side gives an image without pixels, which the refusal checks use.
Rgb8Image flat_photo(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    return Rgb8Image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, v)};
}

// Builds a 31-bin row that adds up to 1: the given bins get their values and the others share what
// is left. With bin 20 at 0.5 the other 30 get 0.5 / 30 = 0.0167. The bins must be distinct and
// below 31.
std::vector<float> confidences(std::vector<std::pair<std::size_t, float>> set) {
    std::vector<float> c(31, 0.0f);
    float rest = 1.0f;
    for (auto [i, v] : set) rest -= v;
    for (float& x : c) x = rest / static_cast<float>(31 - set.size());
    for (auto [i, v] : set) c[i] = v;
    return c;
}

TEST(RotationDecodeTest, TopBinApplyAndRefinement) {
    struct Case {
        const char* name;
        std::vector<float> conf;
        float angle, bin_angle;
        bool apply;
    };
    // Bin i stands for the angle i - 15, so bin 15 is level, 20 is 5 and 3 is -12. A top bin at
    // 0.35 is not applied with neighbours at 0.2, but a neighbour at 0.30 gets it applied and
    // moves the angle 0.58 toward that side. bin_angle keeps the unrefined value.
    const std::vector<Case> cases = {
        {"level never applies", confidences({{15, 0.9f}}), 0, 0, false},
        {"level is never refined", confidences({{15, 0.35f}, {16, 0.3f}}), 0, 0, false},
        {"sure tilt", confidences({{20, 0.5f}}), 5, 5, true},
        {"refined toward the right", confidences({{20, 0.35f}, {21, 0.30f}, {19, 0.10f}}), 5.58f, 5,
         true},
        {"refined toward the left", confidences({{20, 0.35f}, {19, 0.30f}, {21, 0.10f}}), 4.42f, 5,
         true},
        {"weak neighbours", confidences({{20, 0.35f}, {21, 0.2f}, {19, 0.2f}}), 5, 5, false},
        {"first bin, right neighbour", confidences({{0, 0.3f}, {1, 0.29f}}), -14.48f, -15, true},
        {"first bin, too weak", confidences({{0, 0.3f}}), -15, -15, false},
        {"equal tops keep the lower bin", confidences({{3, 0.45f}, {27, 0.45f}}), -12, -12, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_rotation(c.conf);
        ASSERT_TRUE(r.ok());
        EXPECT_FLOAT_EQ(r->angle, c.angle);
        EXPECT_EQ(r->bin_angle, c.bin_angle);
        EXPECT_EQ(r->apply, c.apply);
        EXPECT_EQ(r->confidences, c.conf);
    }
    auto short_row = decode_rotation(std::vector<float>(30, 0.1f));
    ASSERT_FALSE(short_row.ok());
    EXPECT_EQ(short_row.error().message(), "auto-level rotation confidences length is not 31!");
}

TEST(RotationInputTest, CentredWindowOfTheShortSideScaledPhoto) {
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    // The short side becomes 256 and the long one follows: 4000 * 256 / 3000 = 341.3, so 341.
    EXPECT_EQ(rotation_scaled_size(4000, 3000), (Size{341, 256}));
    EXPECT_EQ(rotation_scaled_size(3000, 4000), (Size{256, 341}));
    EXPECT_EQ(rotation_scaled_size(256, 256), (Size{256, 256}));
    EXPECT_EQ(rotation_scaled_size(0, 100), (Size{0, 0}));
    // A 341 x 256 photo keeps its size: columns 42 to 297 reach the model. Mark them white
    // and everything else black.
    Rgb8Image photo = flat_photo(341, 256, 0);
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 42; x < 298; ++x) {
            for (std::size_t c = 0; c < 3; ++c)
                photo.pixels[(std::size_t{y} * 341 + x) * 3 + c] = 255;
        }
    }
    auto t = rotation_input(photo);
    ASSERT_TRUE(t.ok()) << t.error().chain();
    ASSERT_EQ(t->size(), 3u * 256 * 256);
    for (std::size_t c = 0; c < 3; ++c) {
        const float white = (1.0f - kImagenetMean[c]) / kImagenetStd[c];
        // Both ends of the first row, an inner pixel and the last pixel. A window shifted by one
        // column would bring black into index 0 or 255.
        for (std::size_t i : {std::size_t{0}, std::size_t{255}, std::size_t{256 * 128 + 7},
                              std::size_t{256 * 256 - 1}}) {
            EXPECT_FLOAT_EQ((*t)[c * 256 * 256 + i], white) << c << " " << i;
        }
    }
    EXPECT_FALSE(rotation_input(flat_photo(0, 0, 0)).ok());
}

TEST(RotationRunTest, RunsTheModelAndChecksItsOutput) {
    auto ok = run_rotation(*slot("rotation"), flat_photo(400, 300, 90));
    ASSERT_TRUE(ok.ok()) << ok.error().chain();
    // The network's answer matches the decode case refined toward the right: bin angle 5 at 0.35,
    // moved to 5.58.
    EXPECT_FLOAT_EQ(ok->angle, 5.58f);
    EXPECT_EQ(ok->bin_angle, 5.0f);
    EXPECT_TRUE(ok->apply);
    EXPECT_NEAR(ok->top_confidence, 0.35f, 1e-5);

    auto short_row = run_rotation(*slot("rotation_short"), flat_photo(300, 300, 90));
    ASSERT_FALSE(short_row.ok());
    EXPECT_EQ(short_row.error().message(), "auto-level rotation confidences length is not 31!");
    EXPECT_FALSE(run_rotation(*slot("rotation_3d"), flat_photo(300, 300, 90)).ok());
    auto bad = run_rotation(*slot("rotation"), flat_photo(0, 0, 0));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to generate ML input for rotation model");
}

TEST(EditClusterEmbeddingTest, FullLengthDeterministicVector) {
    auto s = slot("edit_cluster");
    const Rgb8Image photo = flat_photo(640, 480, 200);
    reset_lock_wait_total();
    auto a = compute_edit_cluster_embedding(*s, photo);
    ASSERT_TRUE(a.ok()) << a.error().chain();
    auto b = compute_edit_cluster_embedding(*s, photo);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*a, *b);
    // The network multiplies bin i by (i + 1) / 1000 times the mean of its input.
    const float mean = ((*a)[0]) * 1000.0f;
    // Element 0 is the mean / 1000. The three planes are equally large, so the mean of the input
    // is the average of the three normalised greys, about (1.307 + 1.466 + 1.681) / 3 = 1.485.
    float expected_mean = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        expected_mean += (200.0f / 255.0f - kImagenetMean[c]) / kImagenetStd[c] / 3.0f;
    }
    EXPECT_NEAR(mean, expected_mean, 1e-3);  // the network's mean sums in float
    // The mean cancels out of the ratio, which leaves the weights of the last and first bins:
    // 1.280 / 0.001 = 1280.
    EXPECT_NEAR((*a)[1279] / (*a)[0], 1280.0f, 1e-2);

    auto short_vec = compute_edit_cluster_embedding(*slot("edit_cluster_1024"), photo);
    ASSERT_FALSE(short_vec.ok());
    EXPECT_EQ(short_vec.error().message(), "edit cluster embedding length is not 1280");
    EXPECT_FALSE(compute_edit_cluster_embedding(*s, flat_photo(0, 0, 0)).ok());
}

}  // namespace
}  // namespace tavo::ml
