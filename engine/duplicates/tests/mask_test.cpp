// Masks laid over each other: nearest-neighbour resampling, and the segmentation level's
// measurements and decisions for pairs of hand-drawn masks.

#include "engine/duplicates/mask.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/duplicates/tests/cascade_fixtures.hpp"

namespace tavo::engine::duplicates {
namespace {

using data::FilterReason;
using testing::aid;
using ::testing::ElementsAre;
using testing::face;

// A w x h mask whose foreground is the rectangle of rows [y0, y1) and columns [x0, x1).
ForegroundMask rect(std::uint32_t w, std::uint32_t h, std::uint32_t y0, std::uint32_t y1,
                    std::uint32_t x0, std::uint32_t x1) {
    // Widening w before the multiplication keeps the pixel count from wrapping at 32 bits.
    ForegroundMask m{w, h, std::vector<std::uint8_t>(std::size_t{w} * h, 0)};
    for (auto y = y0; y < y1; ++y) {
        // Pixels lie row by row. Callers keep x1 within w and y1 within h: a larger x1 would spill
        // into the next row.
        for (auto x = x0; x < x1; ++x) m.pixels[std::size_t{y} * w + x] = 1;
    }
    return m;
}

TEST(ResizeMaskTest, TakesTheSourcePixelNearestEachTargetCentre) {
    // Every source pixel distinct: 10 * row + column.
    ForegroundMask m{4, 4, {}};
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) m.pixels.push_back(static_cast<std::uint8_t>(10 * y + x));
    }
    // The centre of target 0 lies at (0 + 0.5) * 4 / 2 = 1 and that of target 1 at (1 + 0.5) * 4 /
    // 2 = 3, so rows and columns 1 and 3 are taken.
    EXPECT_THAT(resize_mask_nearest(m, 2, 2).pixels, ElementsAre(11, 13, 31, 33));
    EXPECT_EQ(resize_mask_nearest(m, 4, 4), m);
    // Up and across: 4 -> 8 columns repeats each, 4 -> 3 rows takes rows 0, 2, 3.
    const auto wide = resize_mask_nearest(m, 8, 3);
    EXPECT_EQ(wide.width, 8u);
    EXPECT_EQ(wide.height, 3u);
    EXPECT_THAT(std::vector<std::uint8_t>(wide.pixels.begin(), wide.pixels.begin() + 8),
                ElementsAre(0, 0, 1, 1, 2, 2, 3, 3));
    // Row centres for 4 -> 3 are 0.5 * 4 / 3 = 0.67, 1.5 * 4 / 3 = 2 and 2.5 * 4 / 3 = 3.33, cut
    // down to rows 0, 2 and 3. Index 8 starts the second target row, so it holds source row 2,
    // column 0.
    EXPECT_EQ(wide.pixels[8], 20);
    EXPECT_EQ(wide.pixels[16], 30);
    // A mask too short for its size is never read past its end.
    const ForegroundMask short_mask{4, 4, {1, 1}};
    // The four samples would sit at offsets 5, 7, 13 and 15 of a buffer with two pixels, so each
    // of them becomes background.
    EXPECT_EQ(resize_mask_nearest(short_mask, 2, 2).pixels, std::vector<std::uint8_t>(4, 0));
}

// One pair of foregrounds with the decision and the measurements expected for it. An empty tune
// keeps the default thresholds.
struct LevelCase {
    std::string name;
    ForegroundEntry a;
    ForegroundEntry b;
    FilterReason reason;
    // Expected measurements; NaN: absent.
    float iou_avg = std::numeric_limits<float>::quiet_NaN();
    float directional = std::numeric_limits<float>::quiet_NaN();
    float ratio = std::numeric_limits<float>::quiet_NaN();
    std::function<void(features::DuplicateThresholds&)> tune = {};
};

// With the default sharpness both photos measure the same, so sharpness cannot decide a case about
// shapes.
ForegroundEntry entry(ForegroundMask m, double lapm = 0, double teng = 0) {
    return ForegroundEntry{std::move(m), lapm, teng};
}

void expect_measured(const std::optional<float>& got, float want, const std::string& what) {
    if (std::isnan(want)) {
        EXPECT_EQ(got, std::nullopt) << what;
    } else {
        // On failure ASSERT leaves this function before the dereference below, which requires the
        // function to return void.
        ASSERT_TRUE(got.has_value()) << what;
        EXPECT_NEAR(*got, want, 1e-6F) << what;
    }
}

TEST(SegmentationLevelTest, MasksAlignedByTheirCentresDecide) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A column mask of 20 rows: the centre of rows 0..5 is 2.5, of rows 0..7 is 3.5.
    const auto column = [](std::uint32_t rows) { return rect(1, 20, 0, rows, 0, 1); };
    // The distance ratio is the shift in pixels divided by the mask's diagonal.
    const float diagonal = std::hypot(1.0F, 20.0F);
    // Opens both limits fully, so the rounding cases pass and their shift can be read from the
    // ratio.
    const auto all_max = [](features::DuplicateThresholds& t) {
        t.segmentation.iou_avg_max = 1;
        t.segmentation.centroid_dist_ratio_max = 1;
    };
    // The shape measures are the parts of the union that belong to one mask alone. For the block
    // and the bar the union is 36 + 20 - 12 = 44, with 24 pixels only in the block and 8 only in
    // the bar: the average is 16/44 and the difference between the two sides is also 16/44.
    const std::vector<LevelCase> cases = {
        {"identical masks", entry(rect(100, 100, 20, 60, 30, 70)),
         entry(rect(100, 100, 20, 60, 30, 70)), FilterReason::Pass, 0, 0, 0},
        {"a translation by 10 pixels is undone, but moved too far",
         entry(rect(100, 100, 20, 60, 30, 70)), entry(rect(100, 100, 20, 60, 40, 80)),
         FilterReason::SegmentationCentroidDistRatioExceeded, 0, 0,
         10.0F / std::hypot(100.0F, 100.0F)},
        {"masks of 200x100 and 100x200 meet at 100x100", entry(rect(200, 100, 0, 100, 0, 100)),
         entry(rect(100, 200, 0, 200, 0, 50)), FilterReason::Pass, 0, 0, 0},
        {"a centre 2.5 rows away shifts by 2 (halves to even)", entry(column(6)), entry(column(1)),
         FilterReason::Pass, nan, nan, 2.0F / diagonal, all_max},
        {"a centre 3.5 rows away shifts by 4", entry(column(8)), entry(column(1)),
         FilterReason::Pass, nan, nan, 4.0F / diagonal, all_max},
        // A 6x6 block against a 2x10 bar on the same centre: 12 shared pixels of 44.
        {"a different shape", entry(rect(10, 10, 2, 8, 2, 8)), entry(rect(10, 10, 0, 10, 4, 6)),
         FilterReason::SegmentationIouAvgExceeded, (24.0F / 44 + 8.0F / 44) / 2, 16.0F / 44, 0},
        {"one foreground inside the other, one-sided beyond the limit",
         entry(rect(10, 10, 2, 8, 2, 8)), entry(rect(10, 10, 4, 6, 4, 6)),
         FilterReason::SegmentationIouAbsExceeded, 32.0F / 36 / 2, 32.0F / 36, 0,
         [](features::DuplicateThresholds& t) {
             // Of the 36 pixels of the union 32 lie only in the larger mask and none only in the
             // smaller. The average is 0.44 and the one-sided difference 0.89, so the average
             // limit is opened to let the 0.5 limit decide.
             t.segmentation.iou_avg_max = 1;
             t.segmentation.iou_directional_diff_max = 0.5F;
         }},
        {"the negative entry has no foreground", entry(rect(10, 10, 2, 8, 2, 8)),
         entry(ForegroundMask{1, 1, {0}}), FilterReason::SegmentationMetricsComputeFailed},
        {"an empty mask", entry(rect(10, 10, 2, 8, 2, 8)), entry(ForegroundMask{0, 0, {}}),
         FilterReason::SegmentationMetricsComputeFailed},
        {"a mask shorter than its size is missing", entry(rect(10, 10, 2, 8, 2, 8)),
         entry(ForegroundMask{10, 10, {1, 1, 1}}), FilterReason::SegmentationMissingMask},
    };
    for (const auto& c : cases) {
        // Fresh thresholds for each case, so one case's tuning does not reach the next.
        features::DuplicateThresholds t;
        if (c.tune) c.tune(t);
        ForegroundTable masks{{aid(1), c.a}, {aid(2), c.b}};
        data::DuplicateAssessment d;
        // No faces are passed, so no main-subject face can switch off the sharpness comparison.
        EXPECT_EQ(compare_foregrounds(aid(1), aid(2), masks, {}, t, d), c.reason) << c.name;
        if (c.reason == FilterReason::SegmentationMetricsComputeFailed ||
            c.reason == FilterReason::SegmentationMissingMask) {
            // Without a usable pair of masks nothing is recorded, not even the sharpness
            // difference, although both entries carry sharpness values.
            EXPECT_EQ(d.seg_iou_avg, std::nullopt) << c.name;
            EXPECT_EQ(d.seg_centroid_dist_ratio, std::nullopt) << c.name;
            EXPECT_EQ(d.sharpness_lapm_diff, std::nullopt) << c.name;
            continue;
        }
        // A NaN here leaves the measurement unchecked, as in the column cases, where only the
        // shift is of interest.
        if (!std::isnan(c.iou_avg)) expect_measured(d.seg_iou_avg, c.iou_avg, c.name);
        if (!std::isnan(c.directional)) {
            expect_measured(d.seg_iou_directional_diff, c.directional, c.name);
        }
        expect_measured(d.seg_centroid_dist_ratio, c.ratio, c.name);
    }
}

// A photo of a burst is in many pairs: each of its pairs is measured as if it were its only
// one, and a copied table whose mask then changes measures the changed mask.
TEST(SegmentationLevelTest, AMaskInManyPairsIsMeasuredAsInOne) {
    const std::vector<ForegroundMask> drawn = {
        rect(100, 100, 20, 60, 30, 70), rect(100, 100, 20, 60, 40, 80),
        rect(100, 100, 25, 65, 28, 68), rect(100, 100, 0, 30, 0, 40),
        rect(50, 40, 10, 30, 5, 25),  // of another size
    };
    // Bundles the decision with its three measurements, so one comparison covers them all. It is
    // exact, without a tolerance: the same pair must give the same bits.
    const auto measured = [](const ForegroundTable& masks, int a, int b) {
        data::DuplicateAssessment d;
        const FilterReason reason = compare_foregrounds(aid(a), aid(b), masks, {}, {}, d);
        return std::tuple{reason, d.seg_iou_avg, d.seg_iou_directional_diff,
                          d.seg_centroid_dist_ratio};
    };
    ForegroundTable burst;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        // Photo ids start at 1, so photo a has the mask drawn[a - 1].
        burst.emplace(aid(static_cast<int>(i + 1)), entry(drawn[i]));
    }
    const int photos = static_cast<int>(drawn.size());
    // The second round meets a table whose masks have already been through every pair, which must
    // not alter a result.
    for (int round = 0; round < 2; ++round) {
        for (int a = 1; a <= photos; ++a) {
            // Runs over both orders of a pair and over a photo paired with itself.
            for (int b = 1; b <= photos; ++b) {
                const ForegroundTable alone{{aid(a), entry(drawn[a - 1])},
                                            {aid(b), entry(drawn[b - 1])}};
                EXPECT_EQ(measured(burst, a, b), measured(alone, a, b))
                    << "photos " << a << " and " << b << ", round " << round;
            }
        }
    }
    // Copied only after the rounds above, so whatever the comparisons may have left in the table
    // is copied too.
    ForegroundTable changed = burst;
    changed.at(aid(1)).mask = drawn[3];
    const ForegroundTable alone{{aid(1), entry(drawn[3])}, {aid(2), entry(drawn[1])}};
    EXPECT_EQ(measured(changed, 1, 2), measured(alone, 1, 2));
    // Shows that the two masks do measure differently, so the check before it could not have
    // passed on results of the old mask.
    EXPECT_NE(measured(changed, 1, 2), measured(burst, 1, 2));
}

TEST(SegmentationLevelTest, APhotoWithoutAnEntryIsAMissingMask) {
    ForegroundTable masks{{aid(1), entry(rect(4, 4, 0, 2, 0, 2))}};
    // Tried in both orders, so the absent entry is once the second photo and once the first.
    for (const auto& [a, b] : {std::pair{aid(1), aid(2)}, std::pair{aid(2), aid(1)}}) {
        data::DuplicateAssessment d;
        EXPECT_EQ(compare_foregrounds(a, b, masks, {}, {}, d),
                  FilterReason::SegmentationMissingMask);
        EXPECT_EQ(d.seg_iou_avg, std::nullopt);
    }
}

TEST(SegmentationLevelTest, SharpnessCountsOnlyWithoutAMainSubjectFace) {
    // The same mask on both photos makes the shape measures 0, which leaves the decision to
    // sharpness.
    const auto mask = rect(10, 10, 2, 8, 2, 8);
    struct Case {
        std::string name;
        double lapm_b;
        double teng_b;
        std::vector<DuplicateFace> faces_b;
        FilterReason reason;
        // Whether the two sharpness differences are expected to be recorded.
        bool compared;
    };
    auto weak = face(7);
    weak.main_subject_score = 0.5F;  // below faceMssvMin 0.9
    auto main = face(8);
    main.main_subject_score = 0.9F;  // reaches it exactly
    // Comparisons with NaN are false, so such a difference exceeds no limit.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Photo A measures LAPM 0 and TENG 500.
    const std::vector<Case> cases = {
        {"equally sharp", 0.02, 520, {}, FilterReason::Pass, true},
        {"LAPM apart by more than 0.045",
         0.05,
         500,
         {},
         FilterReason::SegmentationSharpnessLapmExceeded,
         true},
        {"TENG apart by more than 70",
         0.0,
         571,
         {},
         FilterReason::SegmentationSharpnessTengExceeded,
         true},
        {"exactly at both limits", 0.045, 570, {}, FilterReason::Pass, true},
        {"a face below the main-subject score still compares",
         2.0,
         500,
         {weak},
         FilterReason::SegmentationSharpnessLapmExceeded,
         true},
        {"a main-subject face on either photo skips the test",
         9.0,
         9000,
         {weak, main},
         FilterReason::Pass,
         false},
        {"a measure that is not a number fails nothing", nan, nan, {}, FilterReason::Pass, true},
    };
    for (const auto& c : cases) {
        ForegroundTable masks{{aid(1), entry(mask, 0.0, 500)},
                              {aid(2), entry(mask, c.lapm_b, c.teng_b)}};
        FaceTable faces;
        // Photo A has no entry in the face table, nor has B when its list is empty. Both count as
        // photos without a main-subject face.
        if (!c.faces_b.empty()) faces[aid(2)] = c.faces_b;
        data::DuplicateAssessment d;
        EXPECT_EQ(compare_foregrounds(aid(1), aid(2), masks, faces, {}, d), c.reason) << c.name;
        EXPECT_EQ(d.sharpness_lapm_diff.has_value(), c.compared) << c.name;
        EXPECT_EQ(d.sharpness_teng_diff.has_value(), c.compared) << c.name;
        // NaN is not equal to itself, so for that case only the presence of the differences is
        // checked.
        if (c.compared && !std::isnan(c.lapm_b)) {
            // Photo A's LAPM is 0, so the difference is B's own value, narrowed to single
            // precision.
            EXPECT_EQ(*d.sharpness_lapm_diff, static_cast<float>(c.lapm_b)) << c.name;
            EXPECT_EQ(*d.sharpness_teng_diff, static_cast<float>(std::abs(500 - c.teng_b)))
                << c.name;
        }
        // The shape is measured in every case, also when a main-subject face skips the sharpness
        // test.
        EXPECT_EQ(d.seg_iou_avg, 0.0F) << c.name;
    }
}

}  // namespace
}  // namespace tavo::engine::duplicates
