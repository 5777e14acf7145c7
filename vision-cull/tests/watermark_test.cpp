// The text watermark: geometry, colours and where it lands on the pixels.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision-cull/export/watermark.hpp"

namespace tavo::vision_cull {
namespace {

// Only these four fields are set, so scale and everything else keep the defaults of
// ExportWatermark.
ExportWatermark mark(const std::string& position, double opacity = 1.0) {
    ExportWatermark w;
    w.enabled = true;
    w.text = "Tavo Studio jpg";  // descenders reach the line's descent
    w.position = position;
    w.opacity = opacity;
    return w;
}

// The expected sizes fit 3% of the longer edge and the margins 2.5% of it: 6000 gives font 180 and
// margin 150. Layout y counts upwards from the bottom edge, so the bottom baseline is margin plus
// descent, 150 + 40 = 190, and the top one is 4000 - 150 - 150 = 3700. Centred, the 190-high line
// starts at 1905 and its baseline sits 40 higher, at 1945.
TEST(WatermarkLayout, SizeMarginAndBaselineByPosition) {
    ExportWatermark w = mark("bottom_right");
    EXPECT_DOUBLE_EQ(watermark_font_size(w, 6000, 4000), 180.0);
    // 3% of 200 would be 6, so this expectation pins the lower limit of 8.
    EXPECT_DOUBLE_EQ(watermark_font_size(w, 200, 150), 8.0);
    w.scale = 2.0;
    // A portrait picture gives the same base of 180 as the landscape one, which scale 2 then
    // doubles.
    EXPECT_DOUBLE_EQ(watermark_font_size(w, 4000, 6000), 360.0);

    struct Case {
        const char* position;
        double x, y;
    };
    // 6000 x 4000, a line 1000 wide with ascent 150 and descent 40; margin 150.
    const Case cases[] = {
        {"bottom_right", 4850, 190}, {"bottom_left", 150, 190}, {"top_right", 4850, 3700},
        {"top_left", 150, 3700},     {"center", 2500, 1945},    {"middle", 4850, 190},
    };
    // The "middle" row is not a known position and expects the bottom_right numbers, which pins
    // the fallback.
    for (const auto& c : cases) {
        const auto l = watermark_layout(mark(c.position), 6000, 4000, 1000, 150, 40);
        EXPECT_DOUBLE_EQ(l.margin, 150.0);
        EXPECT_DOUBLE_EQ(l.font_size, 180.0);
        EXPECT_DOUBLE_EQ(l.x, c.x) << c.position;
        EXPECT_DOUBLE_EQ(l.y, c.y) << c.position;
    }
    EXPECT_DOUBLE_EQ(watermark_alphas(0.5).text, 0.5);
    EXPECT_DOUBLE_EQ(watermark_alphas(0.5).shadow, 0.25);
}

// The bounding box of pixels brighter than `level` in the first channel.
cv::Rect bright_box(const cv::Mat& img, int level) {
    cv::Mat plane;
    cv::extractChannel(img, plane, 0);
    cv::Mat bright = plane > level;
    std::vector<cv::Point> points;
    cv::findNonZero(bright, points);
    // No bright pixel gives an empty rectangle, whose area of 0 callers can test. Otherwise x +
    // width is one past the last bright column, and y + height one past the last bright row.
    return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

TEST(DrawWatermark, LandsWhereThePositionSays) {
    const int w = 800, h = 600;  // margin 20, font 24
    struct Case {
        const char* position;
        bool right, bottom, centre;
    };
    const Case cases[] = {{"bottom_right", true, true, false}, {"bottom_left", false, true, false},
                          {"top_right", true, false, false},   {"top_left", false, false, false},
                          {"center", false, false, true},      {"elsewhere", true, true, false}};
    // Drawing changes the picture in place, so each case starts from a fresh black one.
    for (const auto& c : cases) {
        cv::Mat img = cv::Mat::zeros(h, w, CV_8UC3);
        draw_watermark(mark(c.position), img);
        const cv::Rect box = bright_box(img, 100);
        // This check comes before the trace is set up, so it names the position itself. A failure
        // here ends the whole test, not just this case.
        ASSERT_GT(box.area(), 0) << c.position;
        SCOPED_TRACE(c.position);
        EXPECT_GT(box.width, 60);
        EXPECT_LT(box.height, 40);
        if (c.centre) {
            EXPECT_NEAR(box.x + box.width / 2.0, w / 2.0, 4);
            // The vertical tolerance is wider because the line is centred by ascent and descent,
            // while the inked pixels need not fill that height evenly.
            EXPECT_NEAR(box.y + box.height / 2.0, h / 2.0, 12);
            continue;
        }
        if (c.right) {
            EXPECT_NEAR(box.x + box.width, w - 20, 4);
        } else {
            EXPECT_NEAR(box.x, 20, 4);
        }
        if (c.bottom) {
            // This tight bound works because the sample text has descenders; without them the ink
            // would end at the baseline, well above the margin.
            EXPECT_NEAR(box.y + box.height, h - 20, 3);
        } else {
            // Glyphs may stop short of the full ascent, so the top edge gets a range below the
            // margin instead of a near match.
            EXPECT_GE(box.y, 20 - 1);
            EXPECT_LT(box.y, 20 + 12);
        }
    }
}

TEST(DrawWatermark, OffBlankOrTransparentLeavesThePixelsAlone) {
    cv::Mat base(300, 400, CV_8UC3);
    // Random pixels make a stray change visible wherever it lands, and the infinity norm is 0 only
    // if every channel of every pixel matches.
    cv::randu(base, 0, 256);
    ExportWatermark off = mark("center");
    off.enabled = false;
    ExportWatermark blank = mark("center");
    blank.text = "  \n\t ";
    ExportWatermark clear = mark("center", 0.0);
    for (const auto& wm : {off, blank, clear}) {
        cv::Mat img = base.clone();
        draw_watermark(wm, img);
        EXPECT_EQ(cv::norm(img, base, cv::NORM_INF), 0.0);
    }
}

TEST(DrawWatermark, HalfOpacityTextAndQuarterShadow) {
    cv::Mat black = cv::Mat::zeros(600, 800, CV_8UC3);
    draw_watermark(mark("center", 0.5), black);
    double lo = 0, hi = 0;
    // minMaxLoc takes single-channel data when no positions are asked for, so reshape(1) lays the
    // three channels out as one. Half of 255 is 127.5, hence 128 within 1.
    cv::minMaxLoc(black.reshape(1), &lo, &hi);
    EXPECT_NEAR(hi, 128, 1);

    // On white only the shadow shows, and it never darkens by more than a quarter.
    cv::Mat white(600, 800, CV_8UC3, cv::Scalar(255, 255, 255));
    draw_watermark(mark("center", 0.5), white);
    cv::minMaxLoc(white.reshape(1), &lo, &hi);
    // A shadow alpha of 0.25 leaves 255 * 0.75 = 191.25 at the darkest, and the upper bound of 250
    // proves that a shadow was drawn at all.
    EXPECT_GE(lo, 191);
    EXPECT_LT(lo, 250);
    // The shadow sits below the text: the darkened area reaches lower than the text does.
    cv::Mat probe = cv::Mat::zeros(600, 800, CV_8UC3);
    draw_watermark(mark("center", 1.0), probe);
    const cv::Rect text_box = bright_box(probe, 100);
    cv::Mat inv;
    // Inverting the white picture turns darkening into brightness, so bright_box can find the
    // shadow.
    cv::subtract(cv::Scalar(255, 255, 255), white, inv);
    const cv::Rect shadow_box = bright_box(inv, 5);
    EXPECT_GT(shadow_box.y + shadow_box.height, text_box.y + text_box.height);
}

TEST(DrawWatermark, SixteenBitBitmaps) {
    cv::Mat img = cv::Mat::zeros(600, 800, CV_16UC3);
    draw_watermark(mark("top_left", 1.0), img);
    double lo = 0, hi = 0;
    cv::minMaxLoc(img.reshape(1), &lo, &hi);
    // Full opacity must reach the 16-bit maximum; a colour left on the 8-bit scale would stop at
    // 255.
    EXPECT_EQ(hi, 65535);
    const cv::Rect box = bright_box(img, 30000);
    EXPECT_NEAR(box.x, 20, 4);
}

}  // namespace
}  // namespace tavo::vision_cull
