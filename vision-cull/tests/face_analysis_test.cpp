// Face and eye analysis with a detector whose boxes, yaws, pitches and point sets the test
// chooses.
#include <gtest/gtest.h>

#include "fake_detector.hpp"
#include "test_support.hpp"
#include "vision-cull/analysis/face_analysis.hpp"

namespace tavo::vision_cull {
namespace {

using testing::CaptureIo;
using testing::FakeDetector;

// The sides differ so that a mix-up of the axes changes the results; a box of 0.2 x 0.25 comes out
// square, 200 x 200 pixels.
constexpr int kImageW = 1000;
constexpr int kImageH = 800;

// Six eye points (corner, top, top, corner, bottom, bottom) whose ratio is `ratio`, for a box
// of w x h fractions of the image: 2d/ew = ratio / 0.902 for this shape.
PointSet eye_points(double ratio, double box_w, double box_h, double centre_u) {
    // The shape is built in pixels because the ratio compares a height with a width, and box
    // fractions have a different scale on each axis unless the box is square.
    const double sxp = box_w * kImageW;
    const double syp = box_h * kImageH;
    const double ew = 40.0;
    // For ratio 0.2 this is 0.2 / 0.902 * 20 = 4.43 pixels, so the lids are 8.87 apart over a
    // width of 40: 0.2217, which times 0.902 is 0.2 again. The width of 40 has to agree with the
    // 20 pixels on either side of cx below.
    const double d = ratio / 0.902 * ew / 2.0;
    const double cx = centre_u * sxp;
    const double cy = 0.62 * syp;
    const std::pair<double, double> px[] = {{cx - 20, cy}, {cx - 7, cy + d}, {cx + 7, cy + d},
                                            {cx + 20, cy}, {cx + 7, cy - d}, {cx - 7, cy - d}};
    PointSet out;
    // Back to box fractions with y growing upward, which makes the points at cy + d the upper lid.
    for (const auto& [x, y] : px) out.push_back({x / sxp, y / syp});
    return out;
}

// Builds a detector answer with a bottom-left box origin. An eye without a ratio is left out, but
// `landmarks` itself is set even with neither eye, so a test of missing landmarks must reset it.
FaceObservation face(double x, double y, double w, double h, std::optional<float> yaw,
                     std::optional<double> left_ratio, std::optional<double> right_ratio) {
    FaceObservation o;
    o.x = x;
    o.y = y;
    o.w = w;
    o.h = h;
    o.yaw = yaw;
    FaceLandmarks lm;
    if (left_ratio) lm.left_eye = eye_points(*left_ratio, w, h, 0.34);
    if (right_ratio) lm.right_eye = eye_points(*right_ratio, w, h, 0.66);
    o.landmarks = lm;
    return o;
}

// A flat frame: every face sharpness is 0 ("not measured").
Image flat_frame() {
    Image img;
    img.pixels = cv::Mat(kImageH, kImageW, CV_8UC3, cv::Scalar(120, 120, 120));
    return img;
}

std::vector<FaceBoxOut> analyse(FakeDetector& detector, CaptureIo& io,
                                Placement placement = Placement{}) {
    const Image frame = flat_frame();
    return analyze_faces(detector, frame, frame, placement, io);
}

TEST(EyeAspectRatio, ShapeScaleAndLimits) {
    EXPECT_NEAR(*eye_aspect_ratio(eye_points(0.2, 0.2, 0.25, 0.34), 0.2, 0.25, kImageW, kImageH),
                0.2, 1e-5);
    // Results are held between 0.08 and 0.45, so 0.01 is raised to the floor and 0.9 below is cut
    // to the ceiling.
    EXPECT_FLOAT_EQ(
        *eye_aspect_ratio(eye_points(0.01, 0.2, 0.25, 0.34), 0.2, 0.25, kImageW, kImageH), 0.08f);
    EXPECT_FLOAT_EQ(
        *eye_aspect_ratio(eye_points(0.9, 0.2, 0.25, 0.34), 0.2, 0.25, kImageW, kImageH), 0.45f);
    PointSet five = eye_points(0.2, 0.2, 0.25, 0.34);
    five.pop_back();
    EXPECT_FALSE(eye_aspect_ratio(five, 0.2, 0.25, kImageW, kImageH));
    EXPECT_FALSE(eye_aspect_ratio(std::nullopt, 0.2, 0.25, kImageW, kImageH));
    // All points on one spot: no division by zero, the floor applies.
    PointSet still(6, NormalizedPoint{0.5, 0.5});
    EXPECT_FLOAT_EQ(*eye_aspect_ratio(still, 0.2, 0.25, kImageW, kImageH), 0.08f);
}

// The first two rows differ in yaw: 0.2 takes the smaller ratio, 0.12, and 0.4 the mean, (0.12 +
// 0.30) / 2 = 0.21. The third and fourth differ in box width, which moves the limit for a shut eye
// across 0.12. The last has a negative yaw, so a turn counts by its size and not its sign.
TEST(AnalyzeFaces, EyeStatusFromTheCombinedRatio) {
    struct Case {
        float yaw;
        double w;
        double left;
        double right;
        const char* status;
        float ear;
        const char* color;
    } cases[] = {
        {0.2f, 0.2, 0.12, 0.30, "closed", 0.12f, "red"},      // below 0.3: the smaller eye
        {0.4f, 0.2, 0.12, 0.30, "open", 0.21f, "green"},      // from 0.3: the mean
        {0.0f, 0.05, 0.12, 0.12, "squint", 0.12f, "yellow"},  // narrow face: 0.105 limit
        {0.0f, 0.2, 0.12, 0.12, "closed", 0.12f, "red"},      // wider face: 0.145 limit
        {0.0f, 0.2, 0.16, 0.16, "squint", 0.16f, "yellow"},
        {0.0f, 0.2, 0.20, 0.20, "open", 0.2f, "green"},  // sharpness 0 (not measured): green
        {-0.7f, 0.2, 0.10, 0.10, "not_in_view", 0.0f, "yellow"},  // turned away
    };
    for (const Case& c : cases) {
        FakeDetector detector;
        detector.rectangle_answers = {{face(0.3, 0.3, c.w, 0.25, c.yaw, c.left, c.right)}};
        CaptureIo io;
        const auto faces = analyse(detector, io);
        ASSERT_EQ(faces.size(), 1u);
        const FaceBoxOut& f = faces[0];
        EXPECT_EQ(f.eye_status, c.status) << c.yaw << " " << c.w << " " << c.left;
        EXPECT_FLOAT_EQ(f.ear_score, c.ear) << c.yaw << " " << c.left;
        EXPECT_EQ(f.status_color, c.color) << c.yaw << " " << c.left;
        EXPECT_EQ(f.is_blink, std::string(c.status) == "closed");
        EXPECT_FALSE(f.is_wedding_exempt);
        EXPECT_EQ(io.err, "");
    }
}

TEST(AnalyzeFaces, TurnedAwayFaceIsNotJudged) {
    FakeDetector detector;
    // A ratio of 0.09 would be a shut eye at this width, but the yaw of 0.7 comes first, so the
    // expected score is 0 and not 0.09.
    detector.rectangle_answers = {{face(0.3, 0.3, 0.2, 0.25, 0.7f, 0.09, 0.09)}};
    CaptureIo io;
    const auto faces = analyse(detector, io);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].eye_status, "not_in_view");
    EXPECT_FALSE(faces[0].is_blink);
    EXPECT_EQ(faces[0].ear_score, 0.0f);
    EXPECT_EQ(faces[0].status_color, "yellow");
    EXPECT_EQ(faces[0].exempt_reason, kReasonTurnedAway);
    EXPECT_EQ(faces[0].expression, "neutral");
}

TEST(FaceStatusColor, SharpnessThreshold) {
    // From 72 on a measured sharpness earns green; 0 is green as well, since it means not measured
    // rather than blurred.
    EXPECT_EQ(face_status_color(false, 0.2f, false, 71.9f), "yellow");
    EXPECT_EQ(face_status_color(false, 0.2f, false, 72.0f), "green");
    EXPECT_EQ(face_status_color(false, 0.2f, false, 0.0f), "green");
    EXPECT_EQ(face_status_color(false, std::nullopt, false, 90.0f), "yellow");
    EXPECT_EQ(face_status_color(false, 0.174f, false, 90.0f), "yellow");
    // The first flag gives red, while the third argument turns what would be green into yellow,
    // even at ratio 0.3 and sharpness 90.
    EXPECT_EQ(face_status_color(true, 0.1f, false, 90.0f), "red");
    EXPECT_EQ(face_status_color(false, 0.3f, true, 90.0f), "yellow");
}

TEST(AnalyzeFaces, BoxesEyesAndPlacementInFrameCoordinates) {
    FakeDetector detector;
    // Box origin bottom-left (0.2, 0.5), size 0.2 x 0.25; no eye landmarks.
    FaceObservation o;
    o.x = 0.2;
    o.y = 0.5;
    o.w = 0.2;
    o.h = 0.25;
    o.pitch = -0.3f;
    detector.rectangle_answers = {{o}};
    CaptureIo io;
    auto whole = analyse(detector, io);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_FLOAT_EQ(whole[0].x_norm, 0.2f);
    EXPECT_FLOAT_EQ(whole[0].y_norm, 0.25f);  // 1 - 0.5 - 0.25
    EXPECT_FLOAT_EQ(whole[0].w_norm, 0.2f);
    EXPECT_FLOAT_EQ(whole[0].h_norm, 0.25f);
    // Default eye centres (0.34, 0.62) and (0.66, 0.62) of the box, bottom-left origin.
    EXPECT_FLOAT_EQ(whole[0].left_eye_x, static_cast<float>(0.2 + 0.2 * 0.34));
    EXPECT_FLOAT_EQ(whole[0].left_eye_y, static_cast<float>(1 - (0.5 + 0.25 * 0.62)));
    EXPECT_FLOAT_EQ(whole[0].right_eye_x, static_cast<float>(0.2 + 0.2 * 0.66));
    EXPECT_EQ(whole[0].looking_down, true);
    EXPECT_EQ(whole[0].eye_status, "not_in_view");
    EXPECT_EQ(whole[0].exempt_reason, kReasonNoEyeLandmarks);
    EXPECT_TRUE(whole[0].is_main_bride);
    EXPECT_EQ(whole[0].cluster_id, "person-1");

    // Found on the centre crop: offset (0.25, 0.22), scale 0.5.
    auto crop = analyse(detector, io, Placement{0.25, 0.22, 0.5, 0.5});
    ASSERT_EQ(crop.size(), 1u);
    // The same detector answer is now read as crop fractions: x = 0.25 + 0.5 * 0.2 = 0.35 and y =
    // 0.22 + 0.5 * 0.25 = 0.345. Sizes are scaled but not shifted.
    EXPECT_FLOAT_EQ(crop[0].x_norm, 0.35f);
    EXPECT_FLOAT_EQ(crop[0].y_norm, static_cast<float>(0.22 + 0.5 * 0.25));
    EXPECT_FLOAT_EQ(crop[0].w_norm, 0.1f);
    EXPECT_FLOAT_EQ(crop[0].h_norm, 0.125f);
    EXPECT_FLOAT_EQ(crop[0].left_eye_x, static_cast<float>(0.25 + 0.5 * (0.2 + 0.2 * 0.34)));
    // The flip to a top-left origin happens inside the crop, before the placement: 1 - 0.655 =
    // 0.345, then 0.22 + 0.5 * 0.345 = 0.3925.
    EXPECT_FLOAT_EQ(crop[0].left_eye_y, static_cast<float>(0.22 + 0.5 * (1 - (0.5 + 0.25 * 0.62))));

    // Limits: corners at most 0.95 and at least 0; sizes 0.025/0.035 to 0.95.
    FaceObservation edge;
    edge.x = -0.1;
    edge.y = -0.2;
    edge.w = 0.01;
    edge.h = 1.5;
    detector.rectangle_answers = {{edge}};
    auto clamped = analyse(detector, io);
    ASSERT_EQ(clamped.size(), 1u);
    EXPECT_FLOAT_EQ(clamped[0].x_norm, 0.0f);
    EXPECT_FLOAT_EQ(clamped[0].y_norm, 0.0f);  // 1 + 0.2 - 1.5 < 0
    EXPECT_FLOAT_EQ(clamped[0].w_norm, 0.025f);
    EXPECT_FLOAT_EQ(clamped[0].h_norm, 0.95f);
    EXPECT_FALSE(clamped[0].looking_down.has_value());
}

// The limit is exclusive: -0.3 is looking down and -0.22 itself is not. A face without a pitch
// gets an empty answer, which is not the same as false.
TEST(AnalyzeFaces, PitchMakesLookingDown) {
    for (const auto& [pitch, expected] :
         std::vector<std::pair<std::optional<float>, std::optional<bool>>>{
             {-0.3f, true},
             {-0.22f, false},
             {-0.1f, false},
             {0.4f, false},
             {std::nullopt, std::nullopt}}) {
        FakeDetector detector;
        FaceObservation o = face(0.3, 0.3, 0.2, 0.25, 0.0f, 0.3, 0.3);
        o.pitch = pitch;
        detector.rectangle_answers = {{o}};
        CaptureIo io;
        EXPECT_EQ(analyse(detector, io)[0].looking_down, expected);
    }
}

TEST(AnalyzeFaces, TwelveFacesAtMostLeftToRightAndTheLargestIsMain) {
    FakeDetector detector;
    std::vector<FaceObservation> thirteen;
    // Given in a shuffled order; x = 0.06 * k.
    for (int k : {7, 3, 12, 0, 9, 5, 11, 1, 8, 2, 10, 4, 6}) {
        // k = 4 is 0.08 high and the others 0.06 at the same width, so it alone has the largest
        // area.
        thirteen.push_back(face(0.06 * k, 0.4, 0.05, 0.06 + (k == 4 ? 0.02 : 0.0), 0.0f, 0.3, 0.3));
    }
    detector.rectangle_answers = {thirteen};
    CaptureIo io;
    const auto faces = analyse(detector, io);
    // The face left out is the rightmost, k = 12 at x = 0.72, though it came third in the answer;
    // keeping the first twelve as given would have lost k = 6 instead.
    ASSERT_EQ(faces.size(), 12u);
    for (std::size_t i = 0; i < faces.size(); ++i) {
        EXPECT_EQ(faces[i].face_index, static_cast<std::int64_t>(i));
        EXPECT_EQ(faces[i].cluster_id, "person-" + std::to_string(i + 1));
        EXPECT_NEAR(faces[i].x_norm, 0.06 * static_cast<double>(i), 1e-6);  // k = 12 left out
        EXPECT_EQ(faces[i].is_main_bride, i == 4);
    }
}

TEST(AnalyzeFaces, CoupleMomentExcusesClosedEyes) {
    struct Case {
        float yaw_a;
        float yaw_b;
        // Width of B's box; at 0.045 its area is 0.225 of A's, as the heights are equal.
        double second_w;
        bool couple;
    } cases[] = {
        {0.3f, -0.3f, 0.2, true},     // turned toward each other
        {0.3f, 0.3f, 0.2, false},     // same direction
        {0.3f, 0.6f, 0.2, true},      // one at the profile limit
        {0.1f, -0.1f, 0.2, false},    // too little turned
        {0.3f, -0.3f, 0.045, false},  // second face under a quarter of the first's area
    };
    for (const Case& c : cases) {
        FakeDetector detector;
        // Touching boxes: A at x 0.30..0.50, B from 0.51.
        FaceObservation a = face(0.30, 0.3, 0.2, 0.25, c.yaw_a, 0.3, 0.3);
        // At 0.10 B's eyes are shut on their own in every row: below the 0.145 limit at width 0.2
        // and below the 0.105 limit at 0.045. What the rows change is whether the couple excuses
        // them.
        FaceObservation b = face(0.51, 0.3, c.second_w, 0.25, c.yaw_b, 0.10, 0.10);
        // B is given first, but the results come sorted from left to right, so A is still
        // faces[0].
        detector.rectangle_answers = {{b, a}};
        CaptureIo io;
        const auto faces = analyse(detector, io);
        ASSERT_EQ(faces.size(), 2u);
        const FaceBoxOut& fa = faces[0];
        const FaceBoxOut& fb = faces[1];
        // In the first four rows both boxes have the same size, and the left one is then taken as
        // the main face.
        EXPECT_TRUE(fa.is_main_bride);
        if (c.couple) {
            // The excuse turns closed into squint and clears the blink without touching ear_score,
            // so status and score no longer match by the usual limits.
            EXPECT_EQ(fb.eye_status, "squint") << c.yaw_a << " " << c.yaw_b;
            EXPECT_FALSE(fb.is_blink);
            EXPECT_TRUE(fb.is_wedding_exempt);
            EXPECT_EQ(fb.exempt_reason, kReasonCoupleMoment);
            EXPECT_EQ(fb.status_color, "yellow");
            EXPECT_FLOAT_EQ(fb.ear_score, 0.1f);  // left as it was
            EXPECT_EQ(fa.expression, "kissing");  // neutral becomes kissing
            EXPECT_EQ(fb.expression, "kissing");
        } else {
            EXPECT_EQ(fb.eye_status, "closed") << c.yaw_a << " " << c.yaw_b << " " << c.second_w;
            EXPECT_TRUE(fb.is_blink);
            EXPECT_FALSE(fb.is_wedding_exempt);
            EXPECT_EQ(fb.status_color, "red");
            EXPECT_EQ(fa.expression, "neutral");
        }
    }
}

TEST(IsCoupleMoment, BoxesMustTouchAfterGrowing) {
    FaceBoxOut a;
    a.x_norm = 0.1f;
    a.y_norm = 0.1f;
    a.w_norm = 0.2f;
    a.h_norm = 0.2f;
    // As a copy, b has the same row and size as a, so the horizontal gap and the yaws decide. The
    // right edge of a is at 0.1 + 0.2 = 0.3.
    FaceBoxOut b = a;
    b.x_norm = 0.33f;  // gap 0.03 < 0.02 + 0.02 of growth
    EXPECT_TRUE(is_couple_moment(a, b, 0.3f, -0.3f));
    b.x_norm = 0.36f;  // gap 0.06: no contact
    EXPECT_FALSE(is_couple_moment(a, b, 0.3f, -0.3f));
    EXPECT_FALSE(is_couple_moment(a, b, 0.9f, 0.9f));
}

TEST(AnalyzeFaces, DetectorFailuresAreReportedOnStandardError) {
    {
        FakeDetector detector;
        detector.rectangle_error = "no memory for the request";
        CaptureIo io;
        EXPECT_TRUE(analyse(detector, io).empty());
        EXPECT_EQ(io.err, "face detection failed: no memory for the request\n");
    }
    {
        FakeDetector detector;
        detector.rectangle_answers = {{face(0.3, 0.3, 0.2, 0.25, 0.0f, 0.3, 0.3)}};
        // face() fills the landmarks in, so they are taken away again to make the analysis ask for
        // them and run into landmark_error.
        detector.rectangle_answers[0][0].landmarks.reset();
        detector.landmark_error = "cannot load landmark model /x.dat: missing";
        CaptureIo io;
        const auto faces = analyse(detector, io);
        EXPECT_EQ(io.err, "face landmarks failed: cannot load landmark model /x.dat: missing\n");
        // Unlike a rectangle failure, a landmark failure keeps the box: the face is reported as
        // one whose eyes could not be seen.
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_EQ(faces[0].eye_status, "not_in_view");
        EXPECT_EQ(faces[0].ear_score, 0.0f);
        EXPECT_EQ(faces[0].exempt_reason, kReasonNoEyeLandmarks);
        EXPECT_EQ(faces[0].status_color, "yellow");
        EXPECT_EQ(faces[0].expression, "neutral");
    }
}

std::optional<FaceLandmarks> lips(std::vector<std::pair<double, double>> outer_px,
                                  std::vector<std::pair<double, double>> inner_px) {
    // Pixel positions on a face of 200 x 200 pixels (box 0.2 x 0.25 of 1000 x 800).
    FaceLandmarks lm;
    PointSet outer;
    // The shift puts the mouth inside the box: x from 0 to 40 becomes 0.4 to 0.6 and y = 0 becomes
    // 0.25, with y growing upward.
    for (const auto& [x, y] : outer_px) outer.push_back({(x + 80) / 200.0, (y + 50) / 200.0});
    lm.outer_lips = outer;
    // An empty list leaves inner_lips unset instead of set to an empty region.
    if (!inner_px.empty()) {
        PointSet inner;
        for (const auto& [x, y] : inner_px) inner.push_back({(x + 80) / 200.0, (y + 50) / 200.0});
        lm.inner_lips = inner;
    }
    return lm;
}

TEST(ExpressionOf, MouthShapes) {
    // This shape and the smile are both 40 wide and 10 high; they differ in the mouth corners,
    // which the smile raises by 3 pixels.
    const std::vector<std::pair<double, double>> flat = {{0, 0},  {10, 4},  {20, 5},  {30, 4},
                                                         {40, 0}, {30, -4}, {20, -5}, {10, -4}};
    const std::vector<std::pair<double, double>> smile = {{0, 3},  {10, 4},  {20, 5},  {30, 4},
                                                          {40, 3}, {30, -4}, {20, -5}, {10, -4}};
    const std::vector<std::pair<double, double>> parted = {{10, 4}, {30, 4}, {30, -4}, {10, -4}};
    // Half as wide as the other outer shapes and a little higher: 12 / 20 = 0.6 against 10 / 40 =
    // 0.25.
    const std::vector<std::pair<double, double>> pucker = {{0, 0},  {5, 4},   {10, 6},  {15, 4},
                                                           {20, 0}, {15, -4}, {10, -6}, {5, -4}};
    // The box must match the 200 x 200 pixel face that lips() assumes: 0.2 * 1000 and 0.25 * 800.
    const double bw = 0.2;
    const double bh = 0.25;
    EXPECT_EQ(expression_of(lips(flat, {}), false, bw, bh, kImageW, kImageH), "neutral");
    EXPECT_EQ(expression_of(lips(smile, {}), false, bw, bh, kImageW, kImageH), "closed_smile");
    EXPECT_EQ(expression_of(lips(smile, parted), false, bw, bh, kImageW, kImageH), "open_smile");
    EXPECT_EQ(expression_of(lips(pucker, {}), false, bw, bh, kImageW, kImageH), "kissing");
    // With the second argument true the mouth no longer matters: the same lips that gave an open
    // smile give neutral.
    EXPECT_EQ(expression_of(lips(smile, parted), true, bw, bh, kImageW, kImageH), "neutral");
    EXPECT_EQ(expression_of(std::nullopt, false, bw, bh, kImageW, kImageH), "neutral");
    // Three outer points give neutral even with the corners raised as in the smile.
    EXPECT_EQ(expression_of(lips({{0, 3}, {20, 5}, {40, 3}}, {}), false, bw, bh, kImageW, kImageH),
              "neutral");
}

}  // namespace
}  // namespace tavo::vision_cull
