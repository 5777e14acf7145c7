// Eye openness from the Linux face layer: how the lids are moved for what the picture shows,
// and closed, narrowed and open eyes on real faces (Debian's dlib example faces, the eyes of
// every face painted narrowed or shut as a retoucher would) through the whole face analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "eye_fixtures.hpp"
#include "test_support.hpp"
#include "vision-cull/analysis/face_analysis.hpp"
#include "vision-cull/platform/eye_openness.hpp"
#include "vision-cull/platform/image_decode.hpp"

namespace tavo::vision_cull {
namespace {

using testing::EyeTruth;

struct Judged {
    EyeTruth truth = EyeTruth::Open;
    std::string status;  // the analysis' eye status, "missed" when the face was not found
};

// Every frontal example face whose eyes are wide enough to judge, cut out with room around
// it, in each of the three truths.
std::vector<Judged> judge_example_faces(FaceDetector& detector) {
    const char* pictures[] = {"2007_007763.jpg",           "2008_001009.jpg", "2008_001322.jpg",
                              "2008_002079.jpg",           "2008_002470.jpg", "2008_002506.jpg",
                              "2008_004176.jpg",           "2008_007676.jpg", "2009_004587.jpg",
                              "Tom_Cruise_avp_2014_4.jpg", "bald_guys.jpg"};
    std::vector<Judged> out;
    // A folder to write the painted cut-outs to, to look at them.
    const char* dump = std::getenv("TAVO_EYE_FIXTURE_DUMP");
    for (const char* name : pictures) {
        auto photo = decode_thumbnail(testing::example_face(name), 2560, false, true);
        if (!photo) {
            ADD_FAILURE() << name;
            continue;
        }
        auto rects = detector.detect_face_rectangles(*photo);
        if (!rects.ok() || rects->empty()) continue;
        auto faces = detector.detect_face_landmarks(*photo, *rects);
        if (!faces.ok()) continue;
        for (std::size_t i = 0; i < faces->size(); ++i) {
            const auto& f = (*faces)[i];
            if (f.yaw && std::abs(*f.yaw) > kProfileYawLimit) continue;
            auto eyes = testing::eye_outlines_px(f, photo->width(), photo->height());
            if (eyes.size() != 2) continue;
            bool small = false;
            for (const auto& e : eyes) small = small || cv::norm(e[3] - e[0]) < 9.0;
            if (small) continue;
            const double fw = f.w * photo->width();
            const double fh = f.h * photo->height();
            cv::Rect cut(static_cast<int>(f.x * photo->width() - fw / 2),
                         static_cast<int>((1 - f.y - f.h) * photo->height() - fh / 2),
                         static_cast<int>(2 * fw), static_cast<int>(2 * fh));
            cut &= cv::Rect(0, 0, photo->width(), photo->height());
            for (auto& e : eyes) {
                for (auto& p : e) p -= cv::Point2d(cut.x, cut.y);
            }
            const cv::Mat original = photo->pixels(cut);
            for (EyeTruth truth : {EyeTruth::Open, EyeTruth::Narrowed, EyeTruth::Closed}) {
                Image painted;
                painted.pixels = testing::paint_eyes(original, eyes, truth, 0.45 + 0.1 * (i % 2),
                                                     0.4 + 0.1 * static_cast<double>(i % 3));
                if (dump) {
                    cv::Mat bgr;
                    cv::cvtColor(painted.pixels, bgr, cv::COLOR_RGB2BGR);
                    cv::imwrite(std::string(dump) + "/" + name + "-" + std::to_string(i) + "-" +
                                    testing::eye_truth_name(truth) + ".png",
                                bgr);
                }
                testing::CaptureIo io;
                const auto judged = analyze_faces(detector, painted, painted, Placement{}, io);
                // The face nearest the cut's centre.
                const FaceBoxOut* best = nullptr;
                double best_distance = 0.2;
                for (const auto& j : judged) {
                    const double d =
                        std::hypot(j.x_norm + j.w_norm / 2 - 0.5, j.y_norm + j.h_norm / 2 - 0.5);
                    if (d < best_distance) {
                        best_distance = d;
                        best = &j;
                    }
                }
                out.push_back({truth, best ? best->eye_status : std::string("missed")});
            }
        }
    }
    return out;
}

// The lids of one eye (pixels, y down) after the layer's adjustment, read back through the
// analysis' eye ratio for a 200-pixel face box on a 400-pixel picture.
struct LidCase {
    const char* what;
    std::vector<NormalizedPoint> eye;
    int hits;
    double lid_ratio_after;
    const char* status;  // of a wide face with this eye on both sides
};

std::vector<NormalizedPoint> eye_px(double x0, double y0, double x3, double y3, double up,
                                    double down) {
    const double w = x3 - x0;
    return {{x0, y0},
            {x0 + w / 3, y0 + (y3 - y0) / 3 - up},
            {x0 + 2 * w / 3, y0 + 2 * (y3 - y0) / 3 - up},
            {x3, y3},
            {x0 + 2 * w / 3, y0 + 2 * (y3 - y0) / 3 + down},
            {x0 + w / 3, y0 + (y3 - y0) / 3 + down}};
}

std::string status_of(const std::vector<NormalizedPoint>& eye_px_points) {
    PointSet region;
    for (const auto& p : eye_px_points) region.push_back({(p.x - 50) / 200, (250 - p.y) / 200});
    const auto e = eye_aspect_ratio(region, 0.5, 0.5, 400, 400);
    if (!e) return "none";
    if (*e < 0.145f) return "closed";
    return *e < 0.175f ? "squint" : "open";
}

TEST(EyeOpenness, LidsFollowTheOpenEyeEvidence) {
    const std::vector<LidCase> cases = {
        {"no open eye seen: the lids meet", eye_px(100, 100, 130, 100, 4, 4), 0, 0.0, "closed"},
        {"a tilted eye shuts on its corner line", eye_px(100, 100, 130, 110, 5, 5), 3, 0.0,
         "closed"},
        {"weak evidence keeps the landmarks", eye_px(100, 100, 130, 100, 4, 4), kShutBelowHits,
         8.0 / 30, "open"},
        {"undecided keeps a narrow eye", eye_px(100, 100, 130, 100, 1, 1), kOpenFromHits - 1,
         2.0 / 30, "closed"},
        {"a plainly open eye placed narrow is opened to the floor",
         eye_px(100, 100, 130, 100, 1, 1), kOpenFromHits, kOpenLidFloor, "squint"},
        {"lids on one line are moved apart", eye_px(100, 100, 130, 100, 0, 0), 200, kOpenLidFloor,
         "squint"},
        {"a wide open eye is kept", eye_px(100, 100, 130, 100, 5, 5), 500, 10.0 / 30, "open"},
        {"an eye too small to judge is kept", eye_px(100, 100, 108, 100, 1, 1), 0, 2.0 / 8, "open"},
    };
    for (const LidCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<NormalizedPoint>> eyes = {c.eye, c.eye};
        adjust_lids(eyes, c.hits);
        for (const auto& eye : eyes) {
            EXPECT_NEAR(lid_ratio(eye), c.lid_ratio_after, 1e-9);
            // The corners never move.
            EXPECT_EQ(eye[0].x, c.eye[0].x);
            EXPECT_EQ(eye[3].y, c.eye[3].y);
            EXPECT_EQ(status_of(eye), c.status);
        }
        if (c.hits >= kOpenFromHits) {
            // Opened lids: the upper ones above the lower ones (image y grows downward).
            EXPECT_LT(eyes[0][1].y, eyes[0][5].y);
            EXPECT_LT(eyes[0][2].y, eyes[0][4].y);
        }
    }
}

TEST(EyeOpenness, CountingStopsOnceAnEyeHasEnough) {
    // The eyes of the example faces, open and painted shut: a count limited to `enough` is
    // at least `enough` when the full count is, and the full count otherwise.
    auto check = EyeOpennessCheck::load(kDefaultEyeCascadeDir);
    ASSERT_TRUE(check.ok()) << check.error().chain();
    auto detector = make_dlib_face_detector(landmark_model_path_from_environment());
    auto photo = decode_thumbnail(testing::example_face("2008_002506.jpg"), 2560, false, true);
    ASSERT_TRUE(photo);
    auto rects = detector->detect_face_rectangles(*photo);
    ASSERT_TRUE(rects.ok());
    auto faces = detector->detect_face_landmarks(*photo, *rects);
    ASSERT_TRUE(faces.ok());
    ASSERT_EQ(faces->size(), 3u);
    int below = 0;
    int reached = 0;
    for (const FaceObservation& f : *faces) {
        const auto outlines = testing::eye_outlines_px(f, photo->width(), photo->height());
        std::vector<std::vector<NormalizedPoint>> eyes;
        for (const auto& outline : outlines) {
            std::vector<NormalizedPoint> eye;
            for (const auto& p : outline) eye.push_back({p.x, p.y});
            eyes.push_back(eye);
        }
        for (EyeTruth truth : {EyeTruth::Open, EyeTruth::Closed}) {
            cv::Mat grey;
            cv::cvtColor(testing::paint_eyes(photo->pixels, outlines, truth, 0.5, 0.5), grey,
                         cv::COLOR_RGB2GRAY);
            const int full = (*check)->open_eye_hits(grey, eyes);
            EXPECT_EQ((*check)->open_eye_hits(grey, eyes), full);
            for (const int enough : {1, kShutBelowHits, kOpenFromHits, full, full + 1}) {
                SCOPED_TRACE(testing::eye_truth_name(truth) + std::string(" enough ") +
                             std::to_string(enough) + " full " + std::to_string(full));
                const int limited = (*check)->open_eye_hits(grey, eyes, enough);
                if (full >= enough) {
                    EXPECT_GE(limited, enough);
                    EXPECT_LE(limited, full);
                    ++reached;
                } else {
                    EXPECT_EQ(limited, full);
                    ++below;
                }
            }
        }
    }
    // Both sides of the limit were seen.
    EXPECT_GT(below, 0);
    EXPECT_GT(reached, 0);
}

TEST(EyeOpenness, UnreadableCascadesFailTheLandmarkRequest) {
    auto photo = decode_thumbnail(testing::example_face("2008_002506.jpg"), 2560, false, true);
    ASSERT_TRUE(photo);
    auto detector =
        make_dlib_face_detector(landmark_model_path_from_environment(), "/nonexistent/cascades");
    auto rectangles = detector->detect_face_rectangles(*photo);
    ASSERT_TRUE(rectangles.ok());
    ASSERT_FALSE(rectangles->empty());
    auto failed = detector->detect_face_landmarks(*photo, *rectangles);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().chain().find(
                  "cannot load eye cascade /nonexistent/cascades/haarcascade_eye"),
              std::string::npos)
        << failed.error().chain();
}

TEST(EyeOpenness, PaintedEyesOnExampleFaces) {
    auto detector = make_dlib_face_detector(landmark_model_path_from_environment());
    const auto judged = judge_example_faces(*detector);
    std::map<std::pair<std::string, std::string>, int> table;
    std::map<std::string, int> faces;
    for (const auto& j : judged) {
        table[{testing::eye_truth_name(j.truth), j.status}]++;
        faces[testing::eye_truth_name(j.truth)]++;
    }
    // The confusion table, for calibrating and for the log.
    std::cout << "truth \\ judged: open squint closed not_in_view missed\n";
    for (const char* truth : {"open", "narrowed", "closed"}) {
        std::cout << truth << ":";
        for (const char* status : {"open", "squint", "closed", "not_in_view", "missed"})
            std::cout << " " << table[{truth, status}];
        std::cout << "\n";
    }
    // Every frontal face with eyes of 9 pixels or more, in each truth.
    ASSERT_GE(faces["open"], 30);
    ASSERT_EQ(faces["closed"], faces["open"]);
    // Open eyes are never taken for a blink; most shut eyes are found; narrowed eyes are
    // mostly seen open.
    auto count = [&](const char* truth, const char* status) { return table[{truth, status}]; };
    EXPECT_EQ(count("open", "closed"), 0);
    EXPECT_GE(5 * count("closed", "closed"), 3 * faces["closed"]);
    EXPECT_LE(5 * count("narrowed", "closed"), 2 * faces["narrowed"]);
}

}  // namespace
}  // namespace tavo::vision_cull
