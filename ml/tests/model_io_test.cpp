// Input preparation and output reading shared by the image models.

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "ml/model_io.hpp"

namespace tavo::ml {
namespace {

TEST(ModelIoTest, NormalizeImagenetUsesTheChannelStatistics) {
    // Mid-grey in every channel, contiguous.
    std::vector<float> grey(2 * 2 * 3, 0.5f);
    // Normalising is (value - mean) / deviation per channel: (0.5 - 0.485) / 0.229 = 0.0655, (0.5
    // - 0.456) / 0.224 = 0.1964 and (0.5 - 0.406) / 0.225 = 0.4178.
    normalize_imagenet(StridedView<float, 3>::contiguous(grey.data(), {2, 2, 3}));
    for (std::size_t i = 0; i < grey.size(); i += 3) {
        EXPECT_NEAR(grey[i], 0.0655f, 1e-4f);
        EXPECT_NEAR(grey[i + 1], 0.1964f, 1e-4f);
        EXPECT_NEAR(grey[i + 2], 0.4178f, 1e-4f);
    }
    // A strided view (every other column) changes exactly the elements it covers.
    std::vector<float> wide(1 * 4 * 3, 1.0f);
    // Strides count floats, not bytes: 12 from row to row, 6 from column to column (two pixels of
    // three channels) and 1 between channels. Logical columns 0 and 1 are therefore stored columns
    // 0 and 2.
    StridedView<float, 3> every_other{wide.data(), {1, 2, 3}, {12, 6, 1}};
    normalize_imagenet(every_other);
    for (std::size_t col = 0; col < 4; ++col) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Stored columns 1 and 3 lie between the view's elements and must still hold the 1.0
            // they started with.
            const float expected =
                col % 2 == 0 ? (1.0f - kImagenetMean[c]) / kImagenetStd[c] : 1.0f;
            EXPECT_FLOAT_EQ(wide[col * 3 + c], expected) << col << "," << c;
        }
    }
}

TEST(ModelIoTest, NormalizeImagenetOfEveryValueAtSizesNoEightPixelStepDivides) {
    std::mt19937 rng(8);
    // 8 and 200 pixels are whole multiples of eight, while 1, 9 and 61 leave 1, 1 and 5 pixels
    // over, so both whole steps and leftovers are covered.
    for (const std::size_t pixels :
         {std::size_t{1}, std::size_t{8}, std::size_t{9}, std::size_t{61}, std::size_t{200}}) {
        SCOPED_TRACE(pixels);
        std::vector<float> values(pixels * 3);
        for (auto& v : values) v = static_cast<float>(rng() % 256) / 255.0f;
        // The call works in place, so the inputs are kept in a second vector to compute the
        // expected values from.
        auto normalised = values;
        normalize_imagenet(std::span<float>(normalised));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The comparison is exact, not near: whatever route the function takes through the
            // pixels, it must round just as this scalar expression does.
            ASSERT_EQ(normalised[i], (values[i] - kImagenetMean[i % 3]) / kImagenetStd[i % 3]) << i;
        }
    }
}

TEST(ModelIoTest, SquareNormalizedInputResizesThenNormalizes) {
    const image::Rgb8Image one{1, 1, {255, 0, 128}};
    // Enlarging a single pixel can only repeat it, so the expected values do not depend on the
    // resize filter: 2 x 2 pixels of 3 channels give 12 floats, the same three over and over.
    auto got = square_normalized_input(one, 2);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 12u);
    for (std::size_t i = 0; i < 12; i += 3) {
        EXPECT_NEAR((*got)[i], (1.0f - 0.485f) / 0.229f, 1e-5f);
        EXPECT_NEAR((*got)[i + 1], (0.0f - 0.456f) / 0.224f, 1e-5f);
        EXPECT_NEAR((*got)[i + 2], (128.0f / 255.0f - 0.406f) / 0.225f, 1e-5f);
    }
    // A side of zero and an image without pixels both yield no value instead of an empty tensor.
    EXPECT_FALSE(square_normalized_input(one, 0).has_value());
    EXPECT_FALSE(square_normalized_input(image::Rgb8Image{0, 0, {}}, 4).has_value());
}

TEST(ModelIoTest, ChannelsFirstReordersEveryValue) {
    // Value = 100 * row + 10 * column + channel, so every place is recognisable.
    const std::size_t rows = 2, cols = 3;
    std::vector<float> hwc(rows * cols * 3);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t x = 0; x < cols; ++x)
            for (std::size_t c = 0; c < 3; ++c)
                hwc[(r * cols + x) * 3 + c] = static_cast<float>(100 * r + 10 * x + c);
    const auto chw =
        to_channels_first(StridedView<const float, 3>::contiguous(hwc.data(), {2, 3, 3}));
    // The same data seen with a leading batch dimension of 1 must give the same planes, since that
    // dimension adds no elements.
    const auto nchw =
        to_channels_first(StridedView<const float, 4>::contiguous(hwc.data(), {1, 2, 3, 3}));
    ASSERT_EQ(chw.size(), hwc.size());
    EXPECT_EQ(nchw, chw);
    for (std::size_t k = 0; k < chw.size(); ++k) {
        // This inverts k = c * 6 + r * 3 + x. For k = 10 it gives c = 1, r = 1 and x = 1, so the
        // value there must be 111.
        const std::size_t c = k / (rows * cols), r = (k / cols) % rows, x = k % cols;
        EXPECT_EQ(chw[k], static_cast<float>(100 * r + 10 * x + c)) << k;
    }
    // A transposed view (columns as rows) is read through its strides.
    const StridedView<const float, 3> transposed{hwc.data(), {3, 2, 3}, {3, 9, 1}};
    // Logical row 0, column 1 of the transposed view is offset 0 * 3 + 1 * 9 = 9 in the buffer,
    // the first channel of stored row 1, column 0. Reading the buffer straight through would not
    // give 100 at that place.
    const auto t = to_channels_first(transposed);
    EXPECT_EQ(t[1], 100.0f);  // channel 0, row 0 (column 0), column 1 (row 1)
}

TEST(ModelIoTest, ChannelsFirstOfContiguousPixelsKeepsEveryValuesBits) {
    // Random bits (NaNs and negative zeros among them) at sizes no eight-pixel step divides.
    std::mt19937 rng(4);
    for (const auto& [rows, cols] :
         {std::pair<std::size_t, std::size_t>{1, 1}, {1, 8}, {3, 5}, {7, 9}, {17, 13}, {45, 100}}) {
        SCOPED_TRACE(::testing::Message() << rows << "x" << cols);
        std::vector<std::uint32_t> bits(rows * cols * 3);
        for (auto& b : bits) b = static_cast<std::uint32_t>(rng());
        std::vector<float> hwc(bits.size());
        // Copying the bytes keeps each bit pattern as drawn, where a numeric conversion would only
        // produce ordinary numbers.
        std::memcpy(hwc.data(), bits.data(), bits.size() * sizeof(float));
        const auto chw =
            to_channels_first(StridedView<const float, 3>::contiguous(hwc.data(), {rows, cols, 3}));
        ASSERT_EQ(chw.size(), hwc.size());
        const std::size_t n = rows * cols;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < 3; ++c) {
                std::uint32_t got = 0;
                // Bits are compared instead of floats because a NaN is unequal to itself and -0
                // equals +0, so a float comparison would fail on correct NaNs and miss a lost
                // sign.
                std::memcpy(&got, &chw[c * n + i], sizeof got);
                ASSERT_EQ(got, bits[i * 3 + c]) << i << "," << c;
            }
        }
    }
}

TEST(ModelIoTest, ImagenetPlanesOfBytesAreEachBytesOwnNormalisedValue) {
    std::mt19937 rng(6);
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{61}, std::size_t{256 + 3}}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> rgb(n * 3);
        for (auto& b : rgb) b = static_cast<std::uint8_t>(rng());
        std::vector<float> planes(n * 3, -1.0f);
        // The caller provides room for n * 3 floats. The three planes lie end to end, so channel c
        // of pixel i lands at c * n + i.
        imagenet_planes_into(rgb.data(), n, planes.data());
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < 3; ++c) {
                // The byte is divided by 255 before the mean is taken off. The check is exact, so
                // a rearranged formula that rounds differently in the last bit would fail.
                const float want =
                    (static_cast<float>(rgb[i * 3 + c]) / 255.0f - kImagenetMean[c]) /
                    kImagenetStd[c];
                ASSERT_EQ(planes[c * n + i], want) << i << "," << c;
            }
        }
    }
}

// Appended after what the vector holds, plane after plane, across the chunks the planes are
// grown by: each value the byte's own, divided by 255 and, for the image models' statistics,
// normalised; the normalised planes bit for bit those of imagenet_planes_into.
TEST(ModelIoTest, AppendedChannelPlanesAreEachBytesOwnValue) {
    std::mt19937 rng(8);
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{61}, std::size_t{2048},
                                std::size_t{2 * 2048 + 5}}) {
        std::vector<std::uint8_t> rgb(n * 3);
        for (auto& b : rgb) b = static_cast<std::uint8_t>(rng());
        std::vector<float> whole(n * 3);
        imagenet_planes_into(rgb.data(), n, whole.data());
        for (const bool imagenet : {false, true}) {
            SCOPED_TRACE(::testing::Message() << n << (imagenet ? " normalised" : " unit"));
            // The sentinel in front shows that appending leaves earlier contents alone, and it
            // shifts each expected index by one.
            std::vector<float> planes{42.0f};
            // Each call appends one plane of n values, so the channels must be asked for in order
            // 0, 1, 2 to build the channels-first layout.
            for (std::size_t c = 0; c < 3; ++c)
                append_channel_plane(planes, rgb.data(), n, c, imagenet);
            ASSERT_EQ(planes.size(), 1 + n * 3);
            EXPECT_EQ(planes[0], 42.0f);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t c = 0; c < 3; ++c) {
                    const float unit = static_cast<float>(rgb[i * 3 + c]) / 255.0f;
                    const float want =
                        imagenet ? (unit - kImagenetMean[c]) / kImagenetStd[c] : unit;
                    ASSERT_EQ(planes[1 + c * n + i], want) << i << "," << c;
                }
            }
            if (imagenet) {
                // The sentinel is skipped on one side only, and 4 is the size of a float in bytes.
                // Comparing memory also tells -0 from +0, which the element checks above cannot.
                EXPECT_EQ(0, std::memcmp(planes.data() + 1, whole.data(), whole.size() * 4));
            }
        }
    }
}

TEST(ModelIoTest, SquareNormalizedPlanesAreTheInputsChannelsFirst) {
    std::mt19937 rng(9);
    image::Rgb8Image photo{37, 23, std::vector<std::uint8_t>(37 * 23 * 3)};
    for (auto& b : photo.pixels) b = static_cast<std::uint8_t>(rng());
    // For the 37 x 23 photo, sides 1 and 9 shrink both dimensions and 64 enlarges both.
    for (const std::uint32_t side : {1u, 9u, 64u}) {
        SCOPED_TRACE(side);
        const auto hwc = square_normalized_input(photo, side);
        const auto planes = square_normalized_planes(photo, side);
        ASSERT_TRUE(hwc.has_value());
        ASSERT_TRUE(planes.has_value());
        // The direct route must equal the two-step route exactly, so the resize and the
        // normalising may not differ between the two functions even by rounding.
        EXPECT_EQ(*planes, to_channels_first(StridedView<const float, 3>::contiguous(
                               hwc->data(), {side, side, 3})));
    }
    EXPECT_FALSE(square_normalized_planes(photo, 0).has_value());
}

TEST(ModelIoTest, SoftmaxInPlace) {
    struct Case {
        std::vector<float> in;
        std::vector<float> out;
        float sum;
    };
    // The returned sum is that of the exponentials after the maximum is subtracted, not of the
    // results. For {1, 2, 3} it is e^-2 + e^-1 + 1 = 0.1353 + 0.3679 + 1 = 1.5032; for two equal
    // values it is 1 + 1 = 2. An empty input gives 0.
    const std::vector<Case> cases = {
        {{0, 0}, {0.5f, 0.5f}, 2.0f},
        {{3.5f}, {1.0f}, 1.0f},
        {{}, {}, 0.0f},
        {{1, 2, 3}, {0.09003057f, 0.24472847f, 0.66524096f}, 1.50321472f},
        // Large values do not overflow: the maximum is subtracted first.
        {{1000, 1000}, {0.5f, 0.5f}, 2.0f},
    };
    for (const auto& c : cases) {
        auto v = c.in;
        const float s = softmax_in_place(std::span<float>(v));
        EXPECT_NEAR(s, c.sum, 1e-5f);
        ASSERT_EQ(v.size(), c.out.size());
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.out[i], 1e-6f);
    }
    // Over a reversed strided view, positions stay put.
    std::vector<float> backing{1, 99, 2, 99, 3};
    // The view starts at the last element and steps back by two, so it reads 3, 2, 1 and skips the
    // 99s. The largest share must therefore land in backing[4], where the 3 was.
    StridedView<float, 1> reversed{backing.data() + 4, {3}, {-2}};
    softmax_in_place(reversed);
    EXPECT_NEAR(backing[4], 0.66524096f, 1e-6f);
    EXPECT_NEAR(backing[0], 0.09003057f, 1e-6f);
    EXPECT_EQ(backing[1], 99.0f);
    // Of equal maxima -0 and +0, the total order puts +0 above -0; either gives 1/2.
    std::vector<float> zeros{-0.0f, 0.0f};
    softmax_in_place(std::span<float>(zeros));
    EXPECT_FLOAT_EQ(zeros[0], 0.5f);
}

TEST(ModelIoTest, PlaneMeanSubtractionWrapsAround) {
    std::vector<std::int16_t> plane{0, 200, -32768, 32767, 5, 6};
    // The first column of a 3 x 2 plane only.
    StridedView<std::int16_t, 2> column{plane.data(), {3, 1}, {2, 1}};
    // The view covers indexes 0, 2 and 4. There 0 becomes -104, 5 becomes -99, and -32768 - 104 =
    // -32872 wraps by 65536 to 32664. The second column keeps its values.
    subtract_plane_mean(column, 104);
    EXPECT_EQ(plane, (std::vector<std::int16_t>{-104, 200, 32664, 32767, -99, 6}));
    std::vector<std::int16_t> low{-32768};
    // The smallest step past the lower limit: -32768 - 1 wraps to 32767 instead of sticking at
    // -32768.
    subtract_plane_mean(StridedView<std::int16_t, 2>::contiguous(low.data(), {1, 1}), 1);
    EXPECT_EQ(low[0], 32767);
}

TEST(ModelIoTest, CopyOutFollowsTheLogicalOrder) {
    const std::vector<float> backing{0, 1, 2, 3, 4, 5};
    EXPECT_EQ(copy_out(StridedView<const float, 1>::contiguous(backing.data(), {6})), backing);
    // A negative stride starts at the far end: from index 5 in steps of -2 the view reads indexes
    // 5, 3 and 1.
    EXPECT_EQ(copy_out({backing.data() + 5, {3}, {-2}}), (std::vector<float>{5, 3, 1}));
    EXPECT_EQ(copy_out({backing.data() + 1, {2}, {3}}), (std::vector<float>{1, 4}));
    // The pointer is valid but the length is zero, so the length alone must decide that nothing is
    // copied.
    EXPECT_TRUE(copy_out({backing.data(), {0}, {1}}).empty());
}

}  // namespace
}  // namespace tavo::ml
