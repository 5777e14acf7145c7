#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "test_support.hpp"
#include "vision-cull/analysis/sharpness.hpp"

namespace tavo::vision_cull {
namespace {

Image image_of(const cv::Mat& rgb) {
    Image img;
    img.pixels = rgb;
    return img;
}

Image blurred(const cv::Mat& rgb, double sigma) {
    cv::Mat out;
    cv::GaussianBlur(rgb, out, cv::Size(0, 0), sigma);
    return image_of(out);
}

TEST(MeasureSharpness, FlatCrispBlurredAndTooSmall) {
    const Image flat = image_of(cv::Mat(64, 64, CV_8UC3, cv::Scalar(128, 128, 128)));
    EXPECT_EQ(measure_sharpness(flat, 0, 0, 1, 1), 0.0f);

    const Image crisp = image_of(testing::checkerboard_rgb(64, 64, 4));
    EXPECT_EQ(measure_sharpness(crisp, 0, 0, 1, 1), 100.0f);

    // Larger squares, so that a blur shows in the steepest edges.
    const cv::Mat squares = testing::checkerboard_rgb(128, 128, 16);
    EXPECT_EQ(measure_sharpness(image_of(squares), 0, 0, 1, 1), 100.0f);
    const float soft = measure_sharpness(blurred(squares, 1.5), 0, 0, 1, 1);
    const float softer = measure_sharpness(blurred(squares, 2.5), 0, 0, 1, 1);
    EXPECT_GT(soft, 1.0f);
    EXPECT_LT(soft, 100.0f);
    EXPECT_LT(softer, soft);

    // 0.2 of 64 pixels is 12.8, made 13 whole pixels: under 16.
    EXPECT_EQ(measure_sharpness(crisp, 0, 0, 0.2, 0.2), 0.0f);
    EXPECT_EQ(measure_sharpness(crisp, 0.9, 0.9, 0.5, 0.5), 0.0f);  // clipped to 7 pixels
    EXPECT_EQ(measure_sharpness(crisp, 0, 0, 0.25, 0.25), 100.0f);  // exactly 16
    EXPECT_EQ(measure_sharpness(Image{}, 0, 0, 1, 1), 0.0f);
}

TEST(MeasureSharpness, EvenRampsReadAsTheSoftestValue) {
    // A linear ramp gives every window the edge ratio 1/6, below 0.17: sharpness 1.0.
    cv::Mat ramp(64, 64, CV_8UC3);
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 64; ++c)
            ramp.at<cv::Vec3b>(r, c) = cv::Vec3b::all(static_cast<uchar>(c * 4));
    }
    EXPECT_EQ(measure_sharpness(image_of(ramp), 0, 0, 1, 1), 1.0f);
}

TEST(MeasureSharpness, LargeRegionsAreSampledDown) {
    // A 1024-pixel checkerboard of 16-pixel squares is sampled at 256: still crisp.
    const Image big = image_of(testing::checkerboard_rgb(1024, 512, 16));
    EXPECT_EQ(measure_sharpness(big, 0, 0, 1, 1), 100.0f);
}

TEST(FocusIssueOf, Outcomes) {
    const Image crisp = image_of(testing::checkerboard_rgb(512, 384, 4));
    EXPECT_EQ(focus_issue_of(crisp, 72.0f), "");
    EXPECT_EQ(focus_issue_of(crisp, 90.0f), "");
    EXPECT_EQ(focus_issue_of(crisp, 0.0f), "");
    EXPECT_EQ(focus_issue_of(crisp, std::numeric_limits<float>::quiet_NaN()), "");

    // One crisp tile in a flat frame: something else was in focus.
    cv::Mat frame(384, 512, CV_8UC3, cv::Scalar(90, 90, 90));
    testing::checkerboard_rgb(128, 128, 4).copyTo(frame(cv::Rect(384, 256, 128, 128)));
    EXPECT_EQ(focus_issue_of(image_of(frame), 40.0f), "missed_focus");
    EXPECT_EQ(focus_issue_of(image_of(frame), 90.0f - 12.0f + 0.5f), "");  // at or above 72

    // Edges in one direction only: the camera moved.
    cv::Mat stripes(384, 512, CV_8UC3);
    for (int r = 0; r < 384; ++r)
        stripes.row(r).setTo(cv::Scalar::all((r / 8) % 2 != 0 ? 230 : 20));
    EXPECT_EQ(focus_issue_of(image_of(stripes), 50.0f), "camera_shake");

    // Blurred in every direction alike.
    EXPECT_EQ(focus_issue_of(blurred(testing::checkerboard_rgb(512, 384, 64), 6.0), 30.0f), "soft");
}

TEST(FocusScoreOf, Table) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float s;
        std::optional<float> score;
    } cases[] = {{47.25f, 4.7f},       {55.5f, 5.6f},         {100.0f, 10.0f},
                 {5.0f, 1.0f},         {10.0f, 1.0f},         {150.0f, 10.0f},
                 {0.0f, std::nullopt}, {-3.0f, std::nullopt}, {inf, std::nullopt},
                 {nan, std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(focus_score_of(c.s), c.score) << c.s;
}

}  // namespace
}  // namespace tavo::vision_cull
