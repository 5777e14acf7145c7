// The pose model's keypoint decoding, the foreground instances' conversion onto the full
// photo with their prepared input, and the Lanczos3 resampler.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ml/birefnet.hpp"
#include "ml/foreground_instances.hpp"
#include "ml/lanczos3.hpp"
#include "ml/simcc_keypoints.hpp"

namespace tavo::ml {
namespace {

using pose_estimation::decode_simcc_keypoints;
using pose_estimation::FloatArrayView;
using pose_estimation::KeypointBox;

// The box is exactly 288 x 384, the size the expectations below divide by, so one model pixel is
// one photo pixel. Its top-left corner is at 500 - 144 = 356, 400 - 192 = 208.
constexpr KeypointBox kBox{500.0f, 400.0f, 288.0f, 384.0f};

// Rows of `width` bins, zero but for the given (bin, value) pairs.
std::vector<float> rows(std::size_t width, std::vector<std::vector<std::pair<int, float>>> set,
                        float fill = 0.0f) {
    // The outer index of `set` is the keypoint, so keypoint k owns the bins from k * width up to
    // (k + 1) * width. A bin at or past `width` would land in the next keypoint's row, or past the
    // end for the last one.
    std::vector<float> out(width * set.size(), fill);
    for (std::size_t k = 0; k < set.size(); ++k) {
        for (auto [bin, value] : set[k]) out[k * width + bin] = value;
    }
    return out;
}

TEST(SimccKeypointsTest, DecodesPositionsScoresAndEntropies) {
    // Keypoint 0: maxima 2 and 4 at bin 0 -> e = 3 at the box's top-left.
    // Keypoint 1: maxima -1 and 0.5 -> e = -0.25, not detected.
    // Keypoint 2: equal maxima at bins 10 and 20 horizontally: the last one wins.
    const std::size_t wx = 576, wy = 768;
    // The fill of -100 keeps the unset bins out of the entropy: next to a peak of 5 each weighs
    // about exp(-105), which stays negligible even summed over hundreds of bins. With a fill of 0
    // they would blur the ln 2 expected for keypoint 2.
    auto x = rows(wx, {{{0, 2.0f}}, {{3, -1.0f}}, {{10, 5.0f}, {20, 5.0f}}}, -100.0f);
    auto y = rows(wy, {{{0, 4.0f}}, {{7, 0.5f}}, {{30, 1.0f}}}, -100.0f);
    // The shape reads as one photo, three keypoints and the bins. There are two bins per model
    // pixel on each axis, 576 for 288 and 768 for 384, which is why bin 20 below means location
    // 10.0.
    auto kps = decode_simcc_keypoints(FloatArrayView::contiguous(x.data(), {1, 3, wx}),
                                      FloatArrayView::contiguous(y.data(), {1, 3, wy}), kBox);
    ASSERT_TRUE(kps.ok()) << kps.error().chain();
    ASSERT_EQ(kps->size(), 3u);

    // A detected keypoint's score is the sigmoid of the mean of its two maxima: (2 + 4) / 2 = 3
    // and 1 / (1 + exp(-3)) = 0.9526.
    EXPECT_NEAR((*kps)[0].score, 0.9526f, 1e-4f);
    EXPECT_FLOAT_EQ((*kps)[0].x, kBox.cx - kBox.width / 2);
    EXPECT_FLOAT_EQ((*kps)[0].y, kBox.cy - kBox.height / 2);

    // An undetected keypoint gets -1 for both coordinates, an entropy of 0 and the raw mean as its
    // score, without the sigmoid. Its negative score therefore tells it apart from a detected one,
    // whose sigmoid lies above 0.
    EXPECT_EQ((*kps)[1].x, -1.0f);
    EXPECT_EQ((*kps)[1].y, -1.0f);
    EXPECT_FLOAT_EQ((*kps)[1].score, -0.25f);
    EXPECT_EQ((*kps)[1].entropy, 0.0f);

    // Bin 20 is location 10.0 in model pixels; bin 30 vertically is 15.0.
    EXPECT_FLOAT_EQ((*kps)[2].x, kBox.cx + (10.0f / 288.0f) * kBox.width - kBox.width / 2);
    // With this box the sums come to x = 500 + 10 - 144 = 366 and y = 400 + 15 - 192 = 223. Had
    // the first of the equal maxima won, x would be 361.
    EXPECT_FLOAT_EQ((*kps)[2].y, kBox.cy + (15.0f / 384.0f) * kBox.height - kBox.height / 2);
    // Two equal peaks far above the rest: the horizontal entropy is ln 2, the larger one.
    EXPECT_NEAR((*kps)[2].entropy, std::log(2.0f), 1e-5f);
}

TEST(SimccKeypointsTest, EntropyFollowsTheSpreadOfTheLogits) {
    struct Case {
        std::vector<float> x;
        std::vector<float> y;
        float entropy;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The result is the larger of the two axes' entropies. In the second case y is all but certain
    // and x gives ln 4; in the third y is uniform over two bins and gives ln 2, so the infinite x
    // must neither exceed that nor turn the result into NaN.
    const std::vector<Case> cases = {
        {{3.0f}, {3.0f}, 0.0f},                                      // single bins
        {{1.0f, 1.0f, 1.0f, 1.0f}, {5.0f, -50.0f}, std::log(4.0f)},  // uniform over 4
        {{inf, 0.0f}, {2.0f, 2.0f}, std::log(2.0f)},  // an infinite maximum counts as 0
    };
    for (const auto& c : cases) {
        // In each case the mean of the maxima is above 0. Otherwise the keypoint would count as
        // undetected and its entropy would read 0 whatever the logits.
        auto kps = decode_simcc_keypoints(
            FloatArrayView::contiguous(c.x.data(), {1, 1, c.x.size()}),
            FloatArrayView::contiguous(c.y.data(), {1, 1, c.y.size()}), kBox);
        ASSERT_TRUE(kps.ok());
        EXPECT_NEAR((*kps)[0].entropy, c.entropy, 1e-5f);
    }
}

TEST(SimccKeypointsTest, RefusesArraysOutsideTheContract) {
    std::vector<float> data(64, 0.0f);
    const auto good = FloatArrayView::contiguous(data.data(), {1, 2, 8});
    auto strided = good;
    // Strides count floats, not bytes. The furthest element is 1 * 16 + 7 * 2 = 30, inside the 64
    // floats of `data`, so this view is refused for its layout and not for its reach.
    strided.strides = {32, 16, 2};  // every other element
    struct Case {
        FloatArrayView x, y;
        const char* message;
    };
    // A one-dimensional array gets its own message, ahead of the general one about three
    // dimensions. The last case differs in the keypoint count alone; the bin counts of the two
    // axes may differ, hence the `_` in the message.
    const std::vector<Case> cases = {
        {FloatArrayView::contiguous(data.data(), {16}), good, "simcc_x missing keypoint dimension"},
        {strided, good, "simcc_x row not contiguous"},
        {good, strided, "simcc_y row not contiguous"},
        {FloatArrayView::contiguous(data.data(), {2, 8}), good,
         "simcc_x must have three dimensions, got 2"},
        {good, FloatArrayView::contiguous(data.data(), {1, 3, 8}),
         "simcc_y shape (1, 3, _) doesn't match simcc_x (1, 2, _)"},
    };
    for (const auto& c : cases) {
        auto kps = decode_simcc_keypoints(c.x, c.y, kBox);
        ASSERT_FALSE(kps.ok()) << c.message;
        EXPECT_EQ(kps.error().message(), c.message);
    }
}

using foreground::Box;
using foreground::InstanceMask;
TEST(ForegroundInstancesTest, VisionInputKeepsTheShorterSideAtMost1024) {
    struct Case {
        std::uint32_t w, h, ew, eh;
    };
    // The first size is already small enough and is not enlarged. 4000 x 3000 scales by 1024 /
    // 3000, so 1365.33 becomes 1365. In 6000 x 1025 the longer side stays at 5994, since the limit
    // applies to the shorter side alone.
    for (auto c : std::vector<Case>{{1024, 683, 1024, 683},
                                    {4000, 3000, 1365, 1024},
                                    {3000, 4000, 1024, 1365},
                                    {6000, 1025, 5994, 1024},
                                    {2049, 2049, 1024, 1024}}) {
        auto [w, h] = foreground::vision_input_size(c.w, c.h);
        EXPECT_EQ(w, c.ew) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.eh) << c.w << "x" << c.h;
    }
}

TEST(ForegroundInstancesTest, PrepareExpandsPixelsAndRemembersTheFullSize) {
    image::Rgb8Image big{4000, 3000, {}};
    big.pixels.resize(std::size_t{4000} * 3000 * 3);
    // One colour throughout makes the resampled bytes predictable: normalised weights give back
    // the same value at any scale. Three different channel values still reveal a swapped channel.
    for (std::size_t i = 0; i < big.pixels.size(); i += 3) {
        big.pixels[i] = 200;
        big.pixels[i + 1] = 100;
        big.pixels[i + 2] = 50;
    }
    // The full size is passed apart from the pixels because the photo handed in may already be a
    // reduced copy, here half of 8000 x 6000. It is only carried along, and the prepared size
    // follows from the 4000 x 3000 pixels.
    auto input = foreground::prepare_vision_input(big, 8000, 6000);
    ASSERT_TRUE(input.ok()) << input.error().chain();
    EXPECT_EQ(input->width, 1365u);
    EXPECT_EQ(input->height, 1024u);
    EXPECT_EQ(input->orig_width, 8000u);
    EXPECT_EQ(input->orig_height, 6000u);
    ASSERT_EQ(input->rgbx.size(), std::size_t{1365} * 1024 * 4);
    // Row 512, column 700, well inside the picture. The rows are packed without padding, so the
    // row step is 1365 pixels of 4 bytes, the fourth byte being a constant 255.
    const std::size_t mid = (512 * 1365 + 700) * 4;
    EXPECT_EQ(input->rgbx[mid + 0], 200);
    EXPECT_EQ(input->rgbx[mid + 1], 100);
    EXPECT_EQ(input->rgbx[mid + 2], 50);
    EXPECT_EQ(input->rgbx[mid + 3], 255);

    // Small enough: the pixels are taken as they are.
    image::Rgb8Image small{2, 1, {1, 2, 3, 4, 5, 6}};
    auto same = foreground::prepare_vision_input(small, 2, 1);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->rgbx, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));

    // A 4 x 4 photo needs 48 bytes and this one has 3, so the call must report an error and not
    // read past the buffer.
    image::Rgb8Image short_buffer{4, 4, {1, 2, 3}};
    EXPECT_FALSE(foreground::prepare_vision_input(short_buffer, 4, 4).ok());
}

TEST(ForegroundInstancesTest, PrepareExpandsEveryPixelAtSizesNoVectorStepDivides) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    // The shorter sides are all under 1024, so nothing is resampled and each byte can be compared
    // exactly. The pixel counts 1, 9, 9, 10, 407 and 2046 each leave a remainder after steps of 4
    // or 8 pixels, which exercises the tail of the row.
    for (const auto& [w, h] : {std::pair{1u, 1u}, std::pair{3u, 3u}, std::pair{9u, 1u},
                               std::pair{10u, 1u}, std::pair{37u, 11u}, std::pair{1023u, 2u}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        for (auto& b : img.pixels) b = static_cast<std::uint8_t>(rng());
        const auto input = foreground::prepare_vision_input(img, w, h);
        ASSERT_TRUE(input.ok()) << input.error().chain();
        std::vector<std::uint8_t> want;
        for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
            want.insert(want.end(), {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], 255});
        }
        EXPECT_EQ(input->rgbx, want);
    }
}

TEST(ForegroundInstancesTest, MapsLabelsOntoTheFullPhoto) {
    // 4 x 2 mask, two instances, onto an 8 x 4 photo: every mask pixel covers 2 x 2.
    const InstanceMask labels{4,
                              2,
                              {0, 1, 1, 0,  //
                               0, 2, 0, 0}};
    auto r = foreground::foreground_from_instance_mask(labels, 8, 4);
    EXPECT_EQ(r.width, 8u);
    EXPECT_EQ(r.height, 4u);
    // Three labelled mask pixels of 2 x 2 photo pixels each. The set holds pixel numbers counted
    // row by row, row * width + column.
    EXPECT_EQ(r.mask.cardinality(), 12u);
    // Label 1 covers columns 2..5 of rows 0..1; label 2 columns 2..3 of rows 2..3.
    for (std::uint32_t row = 0; row < 4; ++row) {
        for (std::uint32_t col = 0; col < 8; ++col) {
            const bool expected = row < 2 ? (col >= 2 && col < 6) : (col >= 2 && col < 4);
            EXPECT_EQ(r.mask.contains(row * 8 + col), expected) << row << "," << col;
        }
    }
    // A box is left, top, width and height as fractions of the mask, so it holds for the photo at
    // any size. The union spans columns 1 and 2 of 4 and both rows: 1/4, 0, 2/4, 2/2.
    EXPECT_EQ(r.bbox, (Box{0.25f, 0.0f, 0.5f, 1.0f}));
    ASSERT_EQ(r.instance_bboxes.size(), 2u);
    EXPECT_EQ(r.instance_bboxes[0], (Box{0.25f, 0.0f, 0.5f, 0.5f}));  // the larger first
    EXPECT_EQ(r.instance_bboxes[1], (Box{0.25f, 0.5f, 0.25f, 0.5f}));
}

TEST(ForegroundInstancesTest, RunsCoverExactlyThePixelsOfEachMaskPixel) {
    // Scattered labels, several runs per row, at uneven scales both up and down: the set
    // equals the union of every labelled mask pixel's own block.
    InstanceMask labels{7, 5, std::vector<std::uint8_t>(35, 0)};
    // A small generator whose unsigned arithmetic wraps by definition, so the labels are the same
    // on every platform.
    std::uint32_t seed = 12345;
    for (auto& v : labels.labels) {
        seed = seed * 1103515245u + 12345u;
        // About a third of the pixels become background and the rest take labels 1 to 4.
        v = (seed >> 16) % 3 == 0 ? 0 : static_cast<std::uint8_t>(1 + (seed >> 20) % 4);
    }
    for (auto [w, h] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{23, 17}, {7, 5}, {5, 3}, {100, 9}}) {
        auto r = foreground::foreground_from_instance_mask(labels, w, h);
        const float sx = static_cast<float>(w) / 7.0f, sy = static_cast<float>(h) / 5.0f;
        std::vector<bool> expected(std::size_t{w} * h, false);
        for (std::uint32_t y = 0; y < 5; ++y) {
            for (std::uint32_t x = 0; x < 7; ++x) {
                if (labels.labels[y * 7 + x] == 0) continue;
                // Mask pixel x owns the columns from floor(sx * x) up to, but not including,
                // floor(sx * (x + 1)). At width 23, sx is 3.29 and pixel 1 owns columns 3 to 5.
                // Neighbours share the same edge expression, so blocks neither overlap nor leave
                // gaps. The minimum keeps a product rounded upwards from passing the photo's edge.
                const auto r1 = std::min(static_cast<std::uint32_t>(std::floor(sy * (y + 1))), h);
                const auto c1 = std::min(static_cast<std::uint32_t>(std::floor(sx * (x + 1))), w);
                for (auto row = static_cast<std::uint32_t>(std::floor(sy * y)); row < r1; ++row) {
                    for (auto col = static_cast<std::uint32_t>(std::floor(sx * x)); col < c1;
                         ++col) {
                        expected[row * w + col] = true;
                    }
                }
            }
        }
        std::uint64_t count = 0;
        for (std::uint32_t i = 0; i < w * h; ++i) {
            ASSERT_EQ(r.mask.contains(i), expected[i]) << w << "x" << h << " at " << i;
            count += expected[i];
        }
        // The loop looks only at pixel numbers below w * h. Equal counts then show that the set
        // holds nothing beyond the photo.
        EXPECT_EQ(r.mask.cardinality(), count);
    }
}

TEST(ForegroundInstancesTest, BoxesAndPixelsOfLongRunsAndGapsPixelByPixel) {
    // Runs of one label, of labels side by side and long gaps, at widths no eight divides:
    // each box, in the order of the pixels' own reading, and each pixel of the mask.
    struct Case {
        std::uint32_t mw, mh, w, h;
    };
    std::mt19937 rng(9);
    for (const Case c : {Case{67, 29, 131, 61}, Case{8, 3, 8, 3}, Case{203, 17, 600, 40}}) {
        SCOPED_TRACE(::testing::Message() << c.mw << "x" << c.mh);
        InstanceMask labels{c.mw, c.mh, std::vector<std::uint8_t>(std::size_t{c.mw} * c.mh, 0)};
        // The index runs through the mask as one flat array, so a run may continue from the end of
        // one row into the start of the next. Neighbouring runs can also draw the same label and
        // merge.
        for (std::size_t i = 0; i < labels.labels.size();) {
            const std::size_t run = 1 + rng() % 23;
            const auto label = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 6);
            for (std::size_t k = 0; k < run && i < labels.labels.size(); ++k)
                labels.labels[i++] = label;
        }
        const auto r = foreground::foreground_from_instance_mask(labels, c.w, c.h);

        // One slot for each value a label byte can take, so a label indexes it directly. `seen`
        // keeps the labels in the order of their first pixel, which later decides ties between
        // boxes of equal area.
        std::array<std::optional<std::array<std::uint32_t, 4>>, 256> boxes;
        std::vector<std::uint8_t> seen;
        std::optional<std::array<std::uint32_t, 4>> all;
        // Rows are visited from top to bottom, so the first y stays the top and the latest y is
        // the bottom without comparing. Columns start again on each row and need both a minimum
        // and a maximum. Visiting the pixels in another order would break this.
        const auto widen = [](auto& box, std::uint32_t x, std::uint32_t y) {
            if (!box) box = std::array<std::uint32_t, 4>{x, y, x, y};
            (*box)[0] = std::min((*box)[0], x);
            (*box)[2] = std::max((*box)[2], x);
            (*box)[3] = y;
        };
        for (std::uint32_t y = 0; y < c.mh; ++y) {
            for (std::uint32_t x = 0; x < c.mw; ++x) {
                const std::uint8_t l = labels.labels[std::size_t{y} * c.mw + x];
                if (l == 0) continue;
                if (!boxes[l]) seen.push_back(l);
                widen(boxes[l], x, y);
                widen(all, x, y);
            }
        }
        // The stored corners are inclusive, hence the + 1: a box covering the single column 3 has
        // a width of 1, not 0. The results are compared exactly, so the divisions must be done in
        // the same way as in the tested code.
        const auto fractions = [&](const std::array<std::uint32_t, 4>& b) {
            const float w = static_cast<float>(c.mw), h = static_cast<float>(c.mh);
            return Box{static_cast<float>(b[0]) / w, static_cast<float>(b[1]) / h,
                       static_cast<float>(b[2] - b[0] + 1) / w,
                       static_cast<float>(b[3] - b[1] + 1) / h};
        };
        std::vector<Box> want;
        for (const auto l : seen) want.push_back(fractions(*boxes[l]));
        // Largest area first. The stable sort leaves boxes of equal area in first-seen order,
        // which is part of the expected result.
        std::stable_sort(want.begin(), want.end(),
                         [](const Box& a, const Box& b) { return a[2] * a[3] > b[2] * b[3]; });
        ASSERT_TRUE(all.has_value());
        EXPECT_EQ(r.bbox, fractions(*all));
        EXPECT_EQ(r.instance_bboxes, want);

        const float sx = static_cast<float>(c.w) / static_cast<float>(c.mw);
        const float sy = static_cast<float>(c.h) / static_cast<float>(c.mh);
        std::uint64_t count = 0;
        for (std::uint32_t y = 0; y < c.mh; ++y) {
            for (std::uint32_t x = 0; x < c.mw; ++x) {
                if (labels.labels[std::size_t{y} * c.mw + x] == 0) continue;
                const auto r0 = static_cast<std::uint32_t>(std::floor(sy * static_cast<float>(y)));
                const auto r1 = std::min(
                    static_cast<std::uint32_t>(std::floor(sy * static_cast<float>(y + 1))), c.h);
                const auto c0 = static_cast<std::uint32_t>(std::floor(sx * static_cast<float>(x)));
                const auto c1 = std::min(
                    static_cast<std::uint32_t>(std::floor(sx * static_cast<float>(x + 1))), c.w);
                for (std::uint32_t row = r0; row < r1; ++row) {
                    for (std::uint32_t col = c0; col < c1; ++col) {
                        ASSERT_TRUE(r.mask.contains(row * c.w + col)) << row << "," << col;
                        // The blocks are disjoint, so each photo pixel is counted once. Together
                        // with the check above, an equal cardinality proves that the mask has no
                        // pixel outside the blocks.
                        ++count;
                    }
                }
            }
        }
        EXPECT_EQ(r.mask.cardinality(), count);
    }
}

TEST(ForegroundInstancesTest, EmptyMasksAndPhotosSmallerThanTheMask) {
    auto none =
        foreground::foreground_from_instance_mask({3, 3, std::vector<std::uint8_t>(9, 0)}, 30, 30);
    EXPECT_TRUE(none.mask.isEmpty());
    EXPECT_TRUE(none.instance_bboxes.empty());
    // Without any labelled pixel the overall box falls back to the whole photo, while the list of
    // instance boxes stays empty. Callers have to look at the mask or the list to tell that
    // nothing was found.
    EXPECT_EQ(none.bbox, (Box{0.0f, 0.0f, 1.0f, 1.0f}));

    // A 4 x 4 mask full of one label onto a 2 x 2 photo: some mask pixels map to empty
    // ranges, and nothing lands outside the photo.
    auto small =
        foreground::foreground_from_instance_mask({4, 4, std::vector<std::uint8_t>(16, 3)}, 2, 2);
    // At a scale of 0.5, mask column 0 maps to the range 0 to 0 and column 2 to 1 to 1, both
    // empty, while columns 1 and 3 give photo columns 0 and 1. Rows do the same, so all 4 pixels
    // are covered and the last is number 3.
    EXPECT_EQ(small.mask.cardinality(), 4u);
    EXPECT_EQ(small.mask.maximum(), 3u);
    EXPECT_EQ(small.bbox, (Box{0.0f, 0.0f, 1.0f, 1.0f}));
}

TEST(ForegroundInstancesTest, ReadsEightBitMasksOnly) {
    // Rows padded to 4 bytes; the padding is skipped.
    const std::vector<std::uint8_t> buffer = {1, 0, 2, 99, 0, 3, 0, 99};
    // The arguments after the buffer are the bytes per row, then width and height. The value 99
    // marks the padding byte, so a reader that took the width as the row step would show it among
    // the labels.
    auto mask = foreground::read_instance_mask(buffer.data(), 4, 3, 2, foreground::kOneComponent8);
    ASSERT_TRUE(mask.ok());
    EXPECT_EQ(mask->labels, (std::vector<std::uint8_t>{1, 0, 2, 0, 3, 0}));

    auto wrong = foreground::read_instance_mask(buffer.data(), 4, 3, 2, 0x42475241);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(),
              "Unexpected instanceMask pixel format: 0x42475241, expected 8-bit (0x4C303038)");
    auto null = foreground::read_instance_mask(nullptr, 4, 3, 2, foreground::kOneComponent8);
    ASSERT_FALSE(null.ok());
    EXPECT_EQ(null.error().message(), "Instance mask pixel buffer base address is null");
}

TEST(ForegroundInstancesTest, DetectRunsTheGivenRequestOnly) {
    EXPECT_FALSE(foreground::is_foreground_detection_available());
    foreground::VisionInput input;
    input.width = input.height = 2;
    input.orig_width = 20;
    input.orig_height = 10;

    // Without a request of its own the call depends on the platform's detection, which is not
    // available where this test runs. The error must name the function a caller should ask first.
    auto unavailable = foreground::detect_foreground_instances(input);
    ASSERT_FALSE(unavailable.ok());
    EXPECT_NE(unavailable.error().message().find("is_foreground_detection_available()"),
              std::string::npos);

    // Finding nothing is a success holding an empty optional, kept apart from a failed request,
    // which is an error.
    auto nothing = foreground::detect_foreground_instances(
        input, [](const foreground::VisionInput&) -> base::Result<std::optional<InstanceMask>> {
            return std::optional<InstanceMask>();
        });
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(nothing->has_value());

    // The 2 x 2 mask is mapped onto the original 20 x 10 and not onto the prepared 2 x 2, so its
    // one labelled pixel grows to 10 x 5.
    auto found = foreground::detect_foreground_instances(
        input, [](const foreground::VisionInput&) -> base::Result<std::optional<InstanceMask>> {
            return std::optional<InstanceMask>(InstanceMask{2, 2, {1, 0, 0, 0}});
        });
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->width, 20u);
    EXPECT_EQ((*found)->height, 10u);
    EXPECT_EQ((*found)->mask.cardinality(), 50u);  // a 10 x 5 block

    auto failed = foreground::detect_foreground_instances(
        input, [](const foreground::VisionInput&) -> base::Result<std::optional<InstanceMask>> {
            return base::Error("Vision request failed: busy");
        });
    ASSERT_FALSE(failed.ok());
    // The request's own error reaches the caller with its message unchanged.
    EXPECT_EQ(failed.error().message(), "Vision request failed: busy");
}

TEST(Lanczos3Test, KernelAndResampling) {
    // The kernel is sinc(x) * sinc(x / 3). At 0 the formula is 0 / 0, so the value 1 needs a case
    // of its own. At 0.5 it is 0.6366 * 0.9549 = 0.6079.
    EXPECT_FLOAT_EQ(lanczos3(0.0f), 1.0f);
    EXPECT_NEAR(lanczos3(1.0f), 0.0f, 1e-6f);
    EXPECT_NEAR(lanczos3(0.5f), 0.6079f, 1e-4f);
    EXPECT_LT(lanczos3(1.5f), 0.0f);  // the negative lobe
    // From a distance of 3 on the kernel is cut to exactly 0. At 1 the sine of a rounded pi leaves
    // a tiny remainder, hence the tolerance there.
    EXPECT_EQ(lanczos3(3.0f), 0.0f);
    EXPECT_EQ(lanczos3(-4.0f), 0.0f);

    // A flat image stays flat at any size; a vertical edge stays sharp and in place.
    image::Rgb8Image flat{7, 5, std::vector<std::uint8_t>(7 * 5 * 3, 77)};
    auto up = resize_lanczos3(flat, 16, 11);
    ASSERT_TRUE(up.ok());
    for (auto v : up->pixels) ASSERT_EQ(v, 77);

    image::Rgb8Image edge{40, 4, std::vector<std::uint8_t>(40 * 4 * 3, 0)};
    for (std::size_t y = 0; y < 4; ++y) {
        for (std::size_t x = 20; x < 40; ++x) {
            for (std::size_t c = 0; c < 3; ++c) edge.pixels[(y * 40 + x) * 3 + c] = 255;
        }
    }
    // Halving the width doubles the kernel's reach to 6 source pixels. Output column 2 is centred
    // on 5 and column 17 on 35, too far from the edge at 20 to see it, so they are exact. Columns
    // 9 and 10 are centred on 19 and 21 and mix in a little of the other side, so they only get
    // bounds.
    auto down = resize_lanczos3(edge, 20, 4);
    ASSERT_TRUE(down.ok());
    EXPECT_EQ(down->pixels[(1 * 20 + 2) * 3], 0);
    EXPECT_EQ(down->pixels[(1 * 20 + 17) * 3], 255);
    EXPECT_LT(down->pixels[(1 * 20 + 9) * 3], 40);
    EXPECT_GT(down->pixels[(1 * 20 + 10) * 3], 215);

    EXPECT_FALSE(resize_lanczos3({0, 0, {}}, 4, 4).ok());
    EXPECT_FALSE(resize_lanczos3({4, 4, {1}}, 2, 2).ok());
}

// Buffers handed back from a larger or smaller photo give every photo the bytes a fresh
// resampling gives it, up or down, with widths whose taps differ near the edges.
TEST(Lanczos3Test, ReusedBuffersGiveWhatFreshOnesGive) {
    const auto noisy = [](std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
        image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        std::uint32_t state = seed;
        for (auto& v : img.pixels) {
            state = state * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            v = static_cast<std::uint8_t>(state >> 24);
        }
        return img;
    };
    struct Case {
        std::uint32_t w, h, to_w, to_h;
    };
    // Both buffers live outside the loop so that each case inherits the size and contents left by
    // the one before. The cases alternate between large and small targets, so the buffers have to
    // shrink as well as grow; declaring them inside the loop would leave nothing to test.
    image::Rgb8Image out;
    std::vector<float> between;
    std::uint32_t seed = 1;
    for (const Case c :
         {Case{640, 427, 1024, 1024}, Case{33, 17, 9, 40}, Case{1600, 1067, 1024, 1024},
          Case{5, 3, 23, 7}, Case{1024, 1024, 1024, 1024}}) {
        SCOPED_TRACE(fmt::format("{}x{} to {}x{}", c.w, c.h, c.to_w, c.to_h));
        const auto photo = noisy(c.w, c.h, seed++);
        auto fresh = resize_lanczos3(photo, c.to_w, c.to_h);
        ASSERT_TRUE(fresh.ok());
        ASSERT_TRUE(resize_lanczos3_into(photo, c.to_w, c.to_h, out, between).ok());
        EXPECT_EQ(out, *fresh);
    }
}

// The bytes of a plain two-pass resampling: each whole pass summed tap by tap into zeroed
// floats, one channel at a time, each sum clamped and rounded only at the end.
image::Rgb8Image plain_lanczos3(const image::Rgb8Image& src, std::uint32_t width,
                                std::uint32_t height) {
    struct Axis {
        std::vector<std::uint32_t> first;
        std::vector<std::vector<float>> weights;
    };
    const auto axis = [](std::uint32_t from, std::uint32_t to) {
        Axis a;
        const float ratio = static_cast<float>(from) / static_cast<float>(to);
        // When shrinking, the kernel is stretched by the ratio so that every source pixel
        // contributes; when enlarging it keeps its natural width. For 40 to 20 the support is 6,
        // and output 9, centred on 19, takes source pixels 13 to 24.
        const float scale = std::max(ratio, 1.0f);
        const float support = 3.0f * scale;
        for (std::uint32_t i = 0; i < to; ++i) {
            const float centre = (static_cast<float>(i) + 0.5f) * ratio;
            const float lo = std::clamp(std::floor(centre - support), 0.0f, from - 1.0f);
            // The lower bound of lo + 1 guarantees at least one tap, and the upper bound keeps the
            // taps inside the source. Near the borders the window is cut short and not mirrored.
            const float hi =
                std::clamp(std::ceil(centre + support), lo + 1.0f, static_cast<float>(from));
            std::vector<float> w;
            float sum = 0.0f;
            for (auto j = static_cast<std::uint32_t>(lo); j < static_cast<std::uint32_t>(hi); ++j) {
                w.push_back(lanczos3((static_cast<float>(j) + 0.5f - centre) / scale));
                sum += w.back();
            }
            // Dividing by the sum makes the weights add up to 1, also where the border cut some of
            // them off. This is what keeps a flat image flat. A sum of 0 is left alone, as
            // dividing by it would give infinities or NaN.
            if (sum != 0.0f) {
                for (float& v : w) v /= sum;
            }
            a.first.push_back(static_cast<std::uint32_t>(lo));
            a.weights.push_back(std::move(w));
        }
        return a;
    };
    const Axis rows = axis(src.height, height);
    const Axis cols = axis(src.width, width);
    const std::size_t row_len = std::size_t{src.width} * 3;
    // Rows are resampled first, so this buffer has the source's width and the target's height. It
    // stays in floats, with values below 0 and above 255 kept: rounding or clamping here would
    // change the bytes of the second pass.
    std::vector<float> between(row_len * height, 0.0f);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::size_t k = 0; k < rows.weights[y].size(); ++k) {
            for (std::size_t i = 0; i < row_len; ++i) {
                // Float addition depends on its order, so the taps are added from first to last.
                // Summing them in another grouping could change the last bits and, now and then, a
                // byte.
                between[y * row_len + i] +=
                    rows.weights[y][k] *
                    static_cast<float>(src.pixels[(rows.first[y] + k) * row_len + i]);
            }
        }
    }
    image::Rgb8Image out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                float v = 0.0f;
                for (std::size_t k = 0; k < cols.weights[x].size(); ++k) {
                    v += cols.weights[x][k] * between[y * row_len + (cols.first[x] + k) * 3 + c];
                }
                // Clamping comes before the cast because converting an out-of-range float to a
                // byte is undefined. Adding 0.5 and truncating rounds to nearest: 76.6 becomes
                // 77.1 and then 77, while 255 becomes 255.5 and stays 255.
                out.pixels[(std::size_t{y} * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
            }
        }
    }
    return out;
}

// The resampling keeps each sum's products in the plain order, whatever the processor's
// vectors, on sizes whose rows end inside a vector, on one-pixel sides, up and down, on
// noise and on hard edges that overshoot past 0 and 255.
TEST(Lanczos3Test, GivesThePlainTwoPassBytes) {
    struct Case {
        std::uint32_t w, h, to_w, to_h;
        bool edges;
    };
    std::mt19937 rng(11);
    for (const Case c :
         {Case{1200, 800, 1024, 1024, false}, Case{800, 1200, 1024, 1024, true},
          Case{37, 29, 64, 13, false}, Case{1, 1, 5, 3, false}, Case{13, 1, 1, 9, true},
          Case{301, 7, 299, 11, true}, Case{64, 64, 31, 97, false},
          // Shrunk three times and eighty times in height: eight rows' taps fit together,
          // and then they do not.
          Case{90, 120, 50, 40, true}, Case{48, 2000, 40, 24, false}}) {
        SCOPED_TRACE(fmt::format("{}x{} to {}x{}", c.w, c.h, c.to_w, c.to_h));
        image::Rgb8Image photo{c.w, c.h, std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 3)};
        for (std::size_t i = 0; i < photo.pixels.size(); ++i) {
            // The edge pattern is diagonal stripes, two black pixels then three white, from (row +
            // column) % 5. Dividing i by 3 first gives all three channels of a pixel the same
            // value.
            photo.pixels[i] = c.edges ? ((i / 3 / c.w + i / 3 % c.w) % 5 < 2 ? 0 : 255)
                                      : static_cast<std::uint8_t>(rng());
        }
        auto resized = resize_lanczos3(photo, c.to_w, c.to_h);
        ASSERT_TRUE(resized.ok());
        EXPECT_EQ(resized->pixels, plain_lanczos3(photo, c.to_w, c.to_h).pixels);
    }
}

// The segmenter's input is the photo resampled to 1024 x 1024 and normalised plane by plane,
// whether the rows are made one at a time or the photo is already of that size.
TEST(Lanczos3Test, TheSegmenterInputNormalisesTheResampledPhoto) {
    std::mt19937 rng(5);
    // The three sizes shrink, keep and enlarge the photo. The aspect ratio is not kept: 1200 x 800
    // is stretched to fill the square.
    for (const auto [w, h] : {std::pair{1200u, 800u}, std::pair{1024u, 1024u}, std::pair{3u, 2u}}) {
        SCOPED_TRACE(fmt::format("{}x{}", w, h));
        image::Rgb8Image photo{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        for (auto& v : photo.pixels) v = static_cast<std::uint8_t>(rng());
        auto input = birefnet::prepare_input(photo);
        ASSERT_TRUE(input.ok());
        auto resized = resize_lanczos3(photo, birefnet::kSide, birefnet::kSide);
        ASSERT_TRUE(resized.ok());
        constexpr std::size_t kPlane = std::size_t{birefnet::kSide} * birefnet::kSide;
        ASSERT_EQ(input->size(), 3 * kPlane);
        constexpr std::array<float, 3> kMean = {0.485f, 0.456f, 0.406f};
        constexpr std::array<float, 3> kStd = {0.229f, 0.224f, 0.225f};
        // Mismatches are counted and checked once, as a separate expectation for each of the 3 *
        // 1024 * 1024 values could flood the log.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < kPlane; ++i) {
            for (std::size_t c = 0; c < 3; ++c) {
                // The comparison is exact, so the order of operations matters: divide by 255,
                // subtract the mean, divide by the deviation. A first-channel byte of 255 gives (1
                // - 0.485) / 0.229, about 2.249.
                const float want =
                    (static_cast<float>(resized->pixels[i * 3 + c]) / 255.0f - kMean[c]) / kStd[c];
                // The photo interleaves its channels, three bytes per pixel, while the input holds
                // one whole plane after another. Pixel i of channel c therefore moves from i * 3 +
                // c to c * kPlane + i.
                if ((*input)[c * kPlane + i] != want) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
}  // namespace tavo::ml
