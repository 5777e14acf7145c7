// The image steps of an export: colour space, output size, decoding, turning, sharpening.
#include <lcms2.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "test_support.hpp"
#include "vision-cull/export/image_processing.hpp"
#include "vision-cull/platform/color.hpp"

namespace tavo::vision_cull {
namespace {

using testing::TempDir;

// Reads the English description from an ICC profile held in memory, to check that the bytes are a
// real profile and the intended one. Bytes that Little CMS cannot open give an empty string, so a
// comparison fails without a crash. The profile handle is closed before returning.
std::string profile_description(const std::vector<std::uint8_t>& icc) {
    cmsHPROFILE p = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    if (p == nullptr) return "";
    char text[256] = {};
    cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", text, sizeof text);
    cmsCloseProfile(p);
    return text;
}

// Letter case, spaces and hyphens do not matter, so "Display P3" and "display-p3" are one name,
// and short forms such as "P3" are accepted too. Each accepted name must also bring a profile that
// can be embedded.
TEST(ResolveColorSpace, NamesAreNormalisedAndUnknownOnesQuoted) {
    struct Case {
        const char* text;
        TargetColorSpaceKind kind;
    };
    const Case cases[] = {
        {"sRGB", TargetColorSpaceKind::srgb},
        {"S RGB", TargetColorSpaceKind::srgb},
        {"Display P3", TargetColorSpaceKind::displayP3},
        {"display-p3", TargetColorSpaceKind::displayP3},
        {"P3", TargetColorSpaceKind::displayP3},
        {"Adobe RGB", TargetColorSpaceKind::adobeRGB},
        {"AdobeRGB-1998", TargetColorSpaceKind::adobeRGB},
        {"ProPhoto RGB", TargetColorSpaceKind::proPhotoRGB},
        {"prophoto", TargetColorSpaceKind::proPhotoRGB},
    };
    for (const auto& c : cases) {
        auto r = resolve_color_space(c.text);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->kind, c.kind) << c.text;
        EXPECT_FALSE(r->icc.empty()) << c.text;
    }
    for (const char* bad : {"Rec2020", "", "sRGB_2"}) {
        auto r = resolve_color_space(bad);
        ASSERT_FALSE(r.ok()) << bad;
        // The message repeats the name as the caller wrote it, capitals included, not the
        // normalised form used for matching.
        EXPECT_EQ(r.error().message(), std::string("unsupported color_space \"") + bad + "\"");
    }
    EXPECT_EQ(profile_description(resolve_color_space("P3")->icc), "Display P3");
}

TEST(ResolveColorSpace, P3ProfileHoldsColoursBeyondSrgb) {
    // Pure sRGB red lies inside P3, so in P3 it is no longer fully saturated; P3 white stays
    // white.
    cv::Mat px(1, 2, CV_8UC3);
    // Pixels are in red, green, blue order here, not OpenCV's usual blue, green, red.
    px.at<cv::Vec3b>(0, 0) = {255, 0, 0};
    px.at<cv::Vec3b>(0, 1) = {255, 255, 255};
    const auto p3 = resolve_color_space("Display P3")->icc;
    // The empty source profile stands for sRGB, so the numbers below are those of sRGB red seen
    // from P3.
    cv::Mat out = convert_to_profile(px, {}, p3, CV_8U);
    ASSERT_FALSE(out.empty());
    const auto red = out.at<cv::Vec3b>(0, 0);
    // P3's own red is stronger, so sRGB red needs only about 234 of 255, plus some green and blue
    // to pull it back towards sRGB's hue.
    EXPECT_NEAR(red[0], 234, 3);
    EXPECT_GT(red[1], 40);
    EXPECT_LT(red[2], 50);
    const auto white = out.at<cv::Vec3b>(0, 1);
    for (int c = 0; c < 3; ++c) EXPECT_GE(white[c], 254);
    cv::Mat wide = convert_to_profile(px, {}, p3, CV_16U);
    ASSERT_EQ(wide.type(), CV_16UC3);
    // 257 maps 8 bits onto 16, since 255 * 257 = 65535. The tolerance of 3 levels is scaled in the
    // same way.
    EXPECT_NEAR(wide.at<cv::Vec3w>(0, 0)[0], 234 * 257, 3 * 257);
}

// Each mode is turned into one number, the long edge of the output. For megapixels the scale is a
// square root: 6 of 24 megapixels is a quarter of the area, so half the edge, 3000. For
// short_edge, 1000 of 4000 is a quarter, so 6000 becomes 1500.
TEST(ExportTargetLongEdge, ModesOnA6000By4000Photo) {
    struct Case {
        const char* mode;
        // Caps the result at the photo's own long edge: 150 percent gives 6000 with it and 9000
        // without.
        bool dont_enlarge;
        // w and h are the size as shown, after turning. max_px counts for long_edge and for
        // unknown modes, and 0 there means no limit.
        std::int64_t w, h, max_px;
        // A percentage, a number of megapixels or a length in pixels, depending on the mode.
        double value;
        std::int64_t expected;
    };
    // No result falls below 16: 0.1 percent of 6000 would be 6, and a negative amount or a photo
    // of size 0 x 0 also ends at 16.
    const Case cases[] = {
        {"long_edge", true, 6000, 4000, 2048, 0, 2048},
        {"long_edge", true, 6000, 4000, 0, 0, 6000},
        {"long_edge", true, 6000, 4000, 9000, 0, 6000},
        {"long_edge", false, 6000, 4000, 9000, 0, 9000},
        {"no_such_mode", true, 6000, 4000, 2048, 0, 2048},
        {"percent", true, 6000, 4000, 0, 50, 3000},
        {"percent", true, 6000, 4000, 0, 150, 6000},
        {"percent", false, 6000, 4000, 0, 150, 9000},
        {"megapixels", true, 6000, 4000, 0, 6, 3000},
        {"short_edge", true, 6000, 4000, 0, 1000, 1500},
        {"width", true, 6000, 4000, 0, 1500, 1500},
        // Stored 6000 x 4000 with orientation 6 shows 4000 wide: width 2000 halves it.
        {"width", true, 4000, 6000, 0, 2000, 3000},
        {"height", true, 4000, 6000, 0, 3000, 3000},
        {"percent", true, 6000, 4000, 0, 0.1, 16},
        {"megapixels", true, 6000, 4000, 0, -1, 16},
        {"width", true, 0, 0, 0, 100, 16},
        {"percent", true, 101, 100, 0, 50, 51},  // 50.5 rounds away from zero
    };
    for (const auto& c : cases) {
        EXPECT_EQ(export_target_long_edge(c.mode, c.dont_enlarge, c.w, c.h, c.max_px, c.value),
                  c.expected)
            << c.mode << " " << c.w << "x" << c.h << " value " << c.value;
    }
}

// One marked corner is followed through each turn, because size alone cannot tell 6 from 8: both
// make 2 x 3. Orientation 6 turns clockwise and takes the top-left corner to the top right, while
// 8 takes it to the bottom left. The mirrored orientation 5 is left as it is.
TEST(TurnUpright, QuarterAndHalfTurns) {
    Image img;
    // Mat takes rows first, so this picture is 3 wide and 2 high.
    img.pixels = cv::Mat::zeros(2, 3, CV_8UC3);
    img.pixels.at<cv::Vec3b>(0, 0) = {255, 0, 0};  // top-left marker
    struct Case {
        int orientation;
        int w, h;
        int mx, my;  // where the marker lands
    };
    const Case cases[] = {
        {3, 3, 2, 2, 1}, {6, 2, 3, 1, 0}, {8, 2, 3, 0, 2}, {1, 3, 2, 0, 0}, {5, 3, 2, 0, 0}};
    for (const auto& c : cases) {
        Image out = turn_upright(img, c.orientation);
        ASSERT_EQ(out.width(), c.w) << c.orientation;
        ASSERT_EQ(out.height(), c.h) << c.orientation;
        // at() takes the row before the column, hence my before mx. The size checks above must
        // hold first, or this could read outside the picture.
        EXPECT_EQ(out.pixels.at<cv::Vec3b>(c.my, c.mx)[0], 255) << c.orientation;
    }
}

TEST(DecodeForExport, SizesTurnsAndEnlargements) {
    TempDir dir;
    const auto path = dir / "src.jpg";
    testing::write_jpeg(path, testing::gradient_rgb(1000, 800));

    // The decoder has its own lower limit: a request for 20 comes out with a long edge of 64.
    auto small = decode_for_export(path, 20, true, TargetColorSpaceKind::srgb, 1);
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(std::max(small->width(), small->height()), 64);

    // The same request for 2000 is made twice. With enlarging forbidden the photo keeps its 1000 x
    // 800; with it allowed both sides double and the result has 16 bits a channel.
    auto same = decode_for_export(path, 2000, true, TargetColorSpaceKind::srgb, 1);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->width(), 1000);
    EXPECT_EQ(same->height(), 800);

    auto enlarged = decode_for_export(path, 2000, false, TargetColorSpaceKind::srgb, 1);
    ASSERT_TRUE(enlarged.ok());
    EXPECT_EQ(enlarged->width(), 2000);
    EXPECT_EQ(enlarged->height(), 1600);
    EXPECT_EQ(enlarged->pixels.depth(), CV_16U);

    // Only a turned picture that is not enlarged afterwards is sharpened in linear light.
    struct LightCase {
        int orientation;
        bool dont_enlarge;
        bool linear;
    } light_cases[] = {{6, true, true},  {3, true, true},   {8, true, true},  {1, true, false},
                       {2, true, false}, {6, false, false}, {1, false, false}};
    for (const auto& c : light_cases) {
        // Starts as the opposite of what is expected, so a call that does not write the flag at
        // all fails the test.
        bool linear = !c.linear;
        auto r = decode_for_export(path, 2000, c.dont_enlarge, TargetColorSpaceKind::srgb,
                                   c.orientation, &linear);
        ASSERT_TRUE(r.ok());
        // Orientation 2 is a mirror image without a turn and counts as not turned, like 1.
        // Orientation 6 loses linear light as soon as enlarging is allowed.
        EXPECT_EQ(linear, c.linear) << c.orientation << " " << c.dont_enlarge;
    }

    // The limit applies to the long edge whichever way the photo is turned: 1000 x 800 shrinks to
    // 500 x 400 and orientation 6 makes it 400 x 500.
    auto turned = decode_for_export(path, 500, true, TargetColorSpaceKind::srgb, 6);
    ASSERT_TRUE(turned.ok());
    EXPECT_EQ(turned->width(), 400);
    EXPECT_EQ(turned->height(), 500);

    auto missing = decode_for_export(dir / "none.jpg", 500, true, TargetColorSpaceKind::srgb, 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "cannot decode " + (dir / "none.jpg").string());
}

// The radius depends on medium and picture size, the strength on medium and amount. The long edge
// decides the size: 1000 x 3000 gets the large print radius of 1.5, while 1000 x 800 gets 1.0.
// Glossy paper takes 0.85 of the matte strength, 0.75 * 0.85 = 0.6375. An unknown medium is
// treated as print and an unknown amount as standard.
TEST(OutputSharpening, ParametersByMediumAndAmount) {
    struct Case {
        int w, h;
        const char* medium;
        const char* amount;
        double radius, strength;
    };
    const Case cases[] = {
        {3000, 2000, "screen", "standard", 0.9, 0.45},
        {3000, 2000, "screen", "low", 0.9, 0.25},
        {3000, 2000, "screen", "high", 0.9, 0.7},
        {1000, 800, "screen", "standard", 0.6, 0.45},
        {3000, 2000, "matte", "standard", 1.5, 0.75},
        {3000, 2000, "glossy", "standard", 1.5, 0.6375},
        {3000, 2000, "print", "low", 1.5, 0.45},
        {3000, 2000, "print", "high", 1.5, 1.1},
        {1000, 800, "print", "whatever", 1.0, 0.75},
        {1000, 3000, "unknown-medium", "unknown", 1.5, 0.75},
    };
    for (const auto& c : cases) {
        auto p = sharpening_parameters(c.w, c.h, c.medium, c.amount);
        ASSERT_TRUE(p.has_value()) << c.medium;
        EXPECT_NEAR(p->radius, c.radius, 1e-9) << c.medium << " " << c.amount;
        EXPECT_NEAR(p->strength, c.strength, 1e-9) << c.medium << " " << c.amount;
    }
    // The medium "none" switches sharpening off whatever the amount says, and the missing value is
    // how callers learn of it.
    EXPECT_FALSE(sharpening_parameters(3000, 2000, "none", "high").has_value());
}

TEST(OutputSharpening, NoneIsIdenticalAndOvershootGrowsWithStrength) {
    // A vertical step edge: dark on the left, light on the right.
    Image step;
    step.pixels = cv::Mat(32, 64, CV_8UC3, cv::Scalar(60, 60, 60));
    step.pixels(cv::Rect(32, 0, 32, 32)).setTo(cv::Scalar(180, 180, 180));

    Image none = apply_output_sharpening(step, "none", "high", false);
    // Comparing the data pointers, not the pixels, shows that the picture is handed back without a
    // copy or a change of depth.
    EXPECT_EQ(none.pixels.data, step.pixels.data);

    // Measures how far the halo rises above the light side, in 8-bit levels. reshape(1) views the
    // three channels as one, so the maximum is taken over all of them, and dividing by 257 undoes
    // the 16-bit scale before 180 is taken off.
    auto overshoot = [&](const char* amount) {
        Image out = apply_output_sharpening(step, "print", amount, false);
        EXPECT_EQ(out.pixels.depth(), CV_16U);
        double lo = 0, hi = 0;
        cv::minMaxLoc(out.pixels.reshape(1), &lo, &hi);
        return hi / 257.0 - 180.0;
    };
    const double low = overshoot("low");
    const double standard = overshoot("standard");
    const double high = overshoot("high");
    EXPECT_GT(low, 1.0);
    EXPECT_GT(standard, low);
    EXPECT_GT(high, standard);

    // Flat areas stay as they were.
    Image out = apply_output_sharpening(step, "screen", "standard", false);
    // Column 2 lies 30 pixels from the edge, out of the mask's reach, so the value must be exactly
    // 60 * 257 = 15420 with no rounding drift.
    EXPECT_EQ(out.pixels.at<cv::Vec3w>(16, 2)[0], 60 * 257);

    // Wide-gamut work stays floating point and is not clipped.
    Image f;
    step.pixels.convertTo(f.pixels, CV_32FC3, 1.0 / 255.0);
    Image fout = apply_output_sharpening(f, "print", "high", true);
    EXPECT_EQ(fout.pixels.depth(), CV_32F);
    double lo = 0, hi = 0;
    cv::minMaxLoc(fout.pixels.reshape(1), &lo, &hi);
    EXPECT_GT(hi, 180.0 / 255.0);
}

// Encoded values are spread more widely in the dark than in the light. A mask computed in linear
// light therefore comes back as a smaller step on the bright side of an edge and a larger one on
// the dark side.
TEST(OutputSharpening, LinearLightShiftsTheHalosTowardsTheDarkSide) {
    Image step;
    step.pixels = cv::Mat(32, 64, CV_8UC3, cv::Scalar(60, 60, 60));
    step.pixels(cv::Rect(32, 0, 32, 32)).setTo(cv::Scalar(180, 180, 180));
    auto extremes = [&](bool linear) {
        Image out = apply_output_sharpening(step, "screen", "low", false, linear);
        EXPECT_EQ(out.pixels.depth(), CV_16U);
        double lo = 0, hi = 0;
        cv::minMaxLoc(out.pixels.reshape(1), &lo, &hi);
        // Flat areas come back where they were, through the curve and back.
        EXPECT_NEAR(out.pixels.at<cv::Vec3w>(16, 2)[1], 60 * 257, 1);
        EXPECT_NEAR(out.pixels.at<cv::Vec3w>(16, 61)[1], 180 * 257, 1);
        // The lowest and highest values are the bottoms and tops of the halos, because the flat
        // areas sit at 60 and 180.
        return std::pair{lo / 257.0, hi / 257.0};
    };
    const auto [encoded_lo, encoded_hi] = extremes(false);
    const auto [linear_lo, linear_hi] = extremes(true);
    // In linear light the bright side's halo is smaller and the dark side's deeper than
    // the same mask on encoded values gives.
    EXPECT_LT(linear_hi - 180.0, encoded_hi - 180.0);
    EXPECT_GT(60.0 - linear_lo, 60.0 - encoded_lo);

    // Wide-gamut work keeps values past 0 and 1 through the curve and back.
    Image f;
    // A flat picture gives the mask nothing to sharpen, so any change would come from the
    // conversion to linear light and back. -0.1 and 1.2 lie outside the normal range, where a
    // plain power function would turn the negative value into NaN and a clamp would cut both.
    f.pixels = cv::Mat(32, 64, CV_32FC3, cv::Scalar(-0.1f, 0.5f, 1.2f));
    Image fout = apply_output_sharpening(f, "print", "high", true, true);
    const auto v = fout.pixels.at<cv::Vec3f>(16, 32);
    EXPECT_NEAR(v[0], -0.1f, 1e-5);
    EXPECT_NEAR(v[1], 0.5f, 1e-5);
    EXPECT_NEAR(v[2], 1.2f, 1e-5);
}

}  // namespace
}  // namespace tavo::vision_cull
