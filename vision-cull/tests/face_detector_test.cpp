// The Linux face detector: dlib on Debian's example faces, and the head pose fit.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.hpp"
#include "vision-cull/analysis/records.hpp"
#include "vision-cull/platform/dlib_kernels.hpp"
#include "vision-cull/platform/face_detector.hpp"
#include "vision-cull/platform/image_decode.hpp"

namespace tavo::vision_cull {
namespace {

using testing::TempDir;

TEST(DlibFaceDetector, ExampleFacesRectanglesAndLandmarks) {
    // One detector for the whole test: the landmark model is read once per process.
    auto detector = make_dlib_face_detector(landmark_model_path_from_environment());
    auto photo = decode_thumbnail(testing::example_face("2008_002506.jpg"), 2560, false, true);
    ASSERT_TRUE(photo);
    auto rectangles = detector->detect_face_rectangles(*photo);
    ASSERT_TRUE(rectangles.ok()) << rectangles.error().chain();
    ASSERT_EQ(rectangles->size(), 3u);
    for (const FaceObservation& f : *rectangles) {
        // Faces of about 90 to 110 pixels on a 500 x 375 photo.
        EXPECT_GT(f.w * photo->width(), 80);
        EXPECT_LT(f.w * photo->width(), 125);
        EXPECT_GE(f.y, 0.0);
        EXPECT_LE(f.y + f.h, 1.0);
        EXPECT_FALSE(f.landmarks);
        EXPECT_FALSE(f.yaw);
    }

    auto landmarks = detector->detect_face_landmarks(*photo, *rectangles);
    ASSERT_TRUE(landmarks.ok()) << landmarks.error().chain();
    ASSERT_EQ(landmarks->size(), 3u);
    for (const FaceObservation& f : *landmarks) {
        ASSERT_TRUE(f.landmarks);
        ASSERT_TRUE(f.landmarks->left_eye && f.landmarks->right_eye);
        EXPECT_EQ(f.landmarks->left_eye->size(), 6u);
        EXPECT_EQ(f.landmarks->right_eye->size(), 6u);
        EXPECT_EQ(f.landmarks->outer_lips->size(), 12u);
        EXPECT_EQ(f.landmarks->inner_lips->size(), 8u);
        // In box fractions with a bottom-left origin: eyes in the upper half, the left eye
        // on the image's left, the mouth below the eyes.
        double left_x = 0;
        double left_y = 0;
        double right_x = 0;
        for (const auto& p : *f.landmarks->left_eye) {
            left_x += p.x / 6;
            left_y += p.y / 6;
        }
        for (const auto& p : *f.landmarks->right_eye) right_x += p.x / 6;
        EXPECT_GT(left_y, 0.5);
        EXPECT_LT(left_x, right_x);
        EXPECT_LT(f.landmarks->outer_lips->front().y, left_y);
        // These people face the camera.
        ASSERT_TRUE(f.yaw && f.pitch);
        EXPECT_LT(std::abs(*f.yaw), 0.6f);
        EXPECT_LT(std::abs(*f.pitch), 0.4f);
    }

    auto dogs = decode_thumbnail(testing::example_face("dogs.jpg"), 2560, false, true);
    ASSERT_TRUE(dogs);
    auto none = detector->detect_face_rectangles(*dogs);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    // A landmark model that cannot be read fails the landmark request only.
    auto broken = make_dlib_face_detector("/nonexistent/landmarks.dat");
    EXPECT_TRUE(broken->detect_face_rectangles(*photo).ok());
    auto failed = broken->detect_face_landmarks(*photo, *rectangles);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().chain().find("cannot load landmark model /nonexistent/landmarks.dat"),
              std::string::npos);
}

TEST(DlibFaceDetector, SearchSideBySideGivesDlibsOwnBoxes) {
    // Each example photo as it is (searched at twice its size); enlarged to a frame searched
    // as it is; set into a 2560-pixel frame as a 24-megapixel photo's analysis thumbnail is;
    // and the centre of that frame, cut out in place as the centre search cuts it.
    struct Case {
        std::string what;
        cv::Mat pixels;
        bool upsample;
        std::size_t faces;
    };
    std::vector<Case> cases;
    // The faces of each photo, and of its frame's centre.
    struct Photo {
        const char* name;
        std::size_t faces;
        std::size_t in_centre;
    };
    for (const auto& [name, faces, in_centre] :
         {Photo{"2008_002506.jpg", 3, 3}, Photo{"bald_guys.jpg", 24, 7}}) {
        auto photo = decode_thumbnail(testing::example_face(name), 2560, false, true);
        ASSERT_TRUE(photo) << name;
        cv::Mat large;
        cv::resize(photo->pixels, large, cv::Size(1600, 1200), 0, 0, cv::INTER_CUBIC);
        cv::Mat frame(1707, 2560, CV_8UC3, cv::Scalar(90, 120, 60));
        cv::Mat inner;
        cv::resize(photo->pixels, inner, cv::Size(1900, 1900 * photo->height() / photo->width()), 0,
                   0, cv::INTER_CUBIC);
        inner.copyTo(frame(cv::Rect(330, (1707 - inner.rows) / 2, inner.cols, inner.rows)));
        const cv::Mat centre = frame(cv::Rect(640, 375, 1280, 853));
        cases.push_back({std::string(name) + " as it is", photo->pixels, true, faces});
        cases.push_back({std::string(name) + " enlarged", large, false, faces});
        cases.push_back({std::string(name) + " in a frame", frame, false, faces});
        cases.push_back({std::string(name) + " centre in place", centre, false, in_centre});
    }
    // Pictures of one pyramid level (nothing to shrink) and of a few.
    cases.push_back({"one level", cv::Mat(70, 70, CV_8UC3, cv::Scalar(128, 128, 128)), false, 0});
    cases.push_back(
        {"a few levels", cv::Mat(120, 120, CV_8UC3, cv::Scalar(200, 60, 30)), false, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reference =
            dlib_kernels::detect_frontal_faces_one_thread(c.pixels.clone(), c.upsample);
        const auto found = dlib_kernels::detect_frontal_faces(c.pixels, c.upsample);
        ASSERT_EQ(found.size(), c.faces);
        ASSERT_EQ(found.size(), reference.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].left, reference[i].left) << "face " << i;
            EXPECT_EQ(found[i].top, reference[i].top) << "face " << i;
            EXPECT_EQ(found[i].right, reference[i].right) << "face " << i;
            EXPECT_EQ(found[i].bottom, reference[i].bottom) << "face " << i;
        }
    }
}

TEST(DlibFaceDetector, PyramidLevelsAreDlibsOwn) {
    // Pictures of many sizes (odd, tiny, a few rows of bands, an analysis thumbnail), with
    // every pixel value, and a picture cut out in place.
    cv::Mat noise(1707, 2560, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
    auto photo = decode_thumbnail(testing::example_face("2008_002506.jpg"), 2560, false, true);
    ASSERT_TRUE(photo);
    const std::vector<std::pair<const char*, cv::Mat>> cases = {
        {"thumbnail of noise", noise},
        {"cut out in place", noise(cv::Rect(333, 71, 1001, 777))},
        {"odd size", noise(cv::Rect(0, 0, 97, 211)).clone()},
        {"tiny", noise(cv::Rect(0, 0, 7, 5)).clone()},
        {"one row", noise(cv::Rect(0, 0, 300, 1)).clone()},
        {"photo", photo->pixels},
    };
    for (const auto& [what, pixels] : cases) {
        SCOPED_TRACE(what);
        cv::Mat level = pixels;
        // Down the pyramid as the search goes, while the level is still of some size.
        for (int l = 0; l < 6 && level.rows > 0 && level.cols > 0; ++l) {
            const cv::Mat ours = dlib_kernels::next_search_level(level);
            const cv::Mat reference = dlib_kernels::next_search_level_one_thread(level);
            ASSERT_EQ(ours.size(), reference.size()) << "level " << l;
            if (!reference.empty()) {
                EXPECT_EQ(cv::norm(ours, reference, cv::NORM_INF), 0.0) << "level " << l;
            }
            level = reference;
        }
    }
}

TEST(DlibFaceDetector, FilterScoresAreDlibsOwn) {
    // Faces on a frame, and noise (every feature value), at an analysis thumbnail's size
    // and at a size whose columns do not fill whole groups of eight.
    auto photo = decode_thumbnail(testing::example_face("bald_guys.jpg"), 2560, false, true);
    ASSERT_TRUE(photo);
    cv::Mat frame;
    cv::resize(photo->pixels, frame, cv::Size(2560, 1707), 0, 0, cv::INTER_CUBIC);
    cv::Mat noise(1707, 2560, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
    for (const cv::Mat& pixels : {frame, noise, cv::Mat(noise(cv::Rect(3, 5, 1003, 613)))}) {
        EXPECT_EQ(dlib_kernels::filter_score_difference(pixels), 0.0) << pixels.cols;
    }
}

TEST(DlibFaceDetector, FeaturesAreDlibsOwn) {
    // Real photos as they are and enlarged to an analysis thumbnail, noise (every gradient and
    // colour order), a flat picture, and sizes around the groups of eight pixels and of whole
    // cells, tiny ones too, some cut out in place.
    cv::Mat noise(1707, 2560, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
    std::vector<std::pair<std::string, cv::Mat>> cases = {
        {"noise", noise},
        {"flat", cv::Mat(613, 1003, CV_8UC3, cv::Scalar(90, 120, 60))},
    };
    for (const auto& [w, h] : {std::pair{1003, 613},
                               {97, 211},
                               {17, 15},
                               {24, 24},
                               {33, 40},
                               {7, 5},
                               {300, 1},
                               {1, 1},
                               {2, 300}}) {
        cases.push_back({"noise cut out " + std::to_string(w) + "x" + std::to_string(h),
                         noise(cv::Rect(3, 5, w, h))});
    }
    for (const char* name : {"2008_002506.jpg", "bald_guys.jpg", "2009_004587.jpg"}) {
        auto photo = decode_thumbnail(testing::example_face(name), 2560, false, true);
        ASSERT_TRUE(photo) << name;
        cv::Mat large;
        cv::resize(photo->pixels, large, cv::Size(2560, 1707), 0, 0, cv::INTER_CUBIC);
        cases.push_back({name, photo->pixels});
        cases.push_back({std::string(name) + " enlarged", large});
    }
    for (const auto& [what, pixels] : cases) {
        EXPECT_EQ(dlib_kernels::feature_difference(pixels), 0.0) << what;
    }
}

// Projects the six pose landmarks of a face turned by the given forward direction.
std::vector<NormalizedPoint> projected_face(const cv::Matx33d& rotation, int width, int height) {
    const std::vector<cv::Point3d> model = {{0.0, 0.0, 0.0},      {0.0, 70.0, 25.0},
                                            {-45.0, -35.0, 40.0}, {45.0, -35.0, 40.0},
                                            {-25.0, 30.0, 30.0},  {25.0, 30.0, 30.0}};
    const double focal = 10.0 * std::max(width, height);
    const double distance = focal * 90.0 / 120.0;  // eye corners 120 pixels apart
    cv::Vec3d rvec;
    cv::Rodrigues(rotation, rvec);
    const cv::Matx33d camera(focal, 0, width / 2.0, 0, focal, height / 2.0, 0, 0, 1);
    std::vector<cv::Point2d> image_points;
    cv::projectPoints(model, rvec, cv::Vec3d(30, -20, distance), camera, cv::noArray(),
                      image_points);
    std::vector<NormalizedPoint> points(68);
    const int indices[] = {30, 8, 36, 45, 48, 54};
    for (int i = 0; i < 6; ++i) points[indices[i]] = {image_points[i].x, image_points[i].y};
    return points;
}

TEST(HeadPose, YawAndPitchSigns) {
    const int w = 1000;
    const int h = 800;
    for (double angle : {-0.5, -0.2, 0.0, 0.3, 0.7}) {
        // Turned so that the nose points toward the image's right for a positive angle.
        const cv::Matx33d yaw_rotation(std::cos(-angle), 0, std::sin(-angle), 0, 1, 0,
                                       -std::sin(-angle), 0, std::cos(-angle));
        auto pose = head_pose_from_landmarks(projected_face(yaw_rotation, w, h), w, h);
        ASSERT_TRUE(pose);
        EXPECT_NEAR(pose->yaw, angle, 0.03) << angle;
        EXPECT_NEAR(pose->pitch, 0.0, 0.03) << angle;

        // Tilted so that the nose points down the image for a positive angle: pitch < 0.
        const cv::Matx33d pitch_rotation(1, 0, 0, 0, std::cos(angle), -std::sin(angle), 0,
                                         std::sin(angle), std::cos(angle));
        pose = head_pose_from_landmarks(projected_face(pitch_rotation, w, h), w, h);
        ASSERT_TRUE(pose);
        EXPECT_NEAR(pose->pitch, -angle, 0.03) << angle;
        EXPECT_NEAR(pose->yaw, 0.0, 0.03) << angle;
    }
    EXPECT_FALSE(head_pose_from_landmarks(std::vector<NormalizedPoint>(10), w, h));
}

TEST(AnalyzeProgram, ExampleFacesFolder) {
    TempDir dir;
    TempDir cache;
    std::filesystem::copy_file(testing::example_face("2008_002506.jpg"), dir / "2008_002506.jpg");
    std::filesystem::copy_file(testing::example_face("dogs.jpg"), dir / "dogs.jpg");
    const auto r = testing::run_tool({"analyze", dir.path().string()},
                                     {{"TAVO_CACHE_DIR", cache.path().string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "PROGRESS 0 2\nPROGRESS 1 2\nPROGRESS 2 2\n");
    const auto records = decode_photo_records(r.out);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    const PhotoMetaOut* people = nullptr;
    const PhotoMetaOut* dogs = nullptr;
    for (const auto& rec : *records) (rec.file_name == "dogs.jpg" ? dogs : people) = &rec;
    ASSERT_TRUE(people && dogs);

    ASSERT_EQ(people->faces.size(), 3u);
    std::size_t largest = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const FaceBoxOut& f = people->faces[i];
        EXPECT_EQ(f.face_index, static_cast<std::int64_t>(i));
        if (i > 0) {
            EXPECT_LT(people->faces[i - 1].x_norm, f.x_norm);  // left to right
        }
        if (f.w_norm * f.h_norm > people->faces[largest].w_norm * people->faces[largest].h_norm) {
            largest = i;
        }
        EXPECT_NE(f.eye_status, "");
        EXPECT_NE(f.expression, "");
        EXPECT_GT(f.focus_sharpness, 0.0f);
    }
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(people->faces[i].is_main_bride, i == largest);
    const FaceBoxOut& main = people->faces[largest];
    EXPECT_FLOAT_EQ(people->af_point_x, (main.left_eye_x + main.right_eye_x) / 2.0f);
    EXPECT_EQ(people->width, 500u);
    EXPECT_EQ(people->height, 375u);
    EXPECT_GT(people->overall_cull_score, 0.0f);
    EXPECT_TRUE(people->focus_score);

    EXPECT_TRUE(dogs->faces.empty());
    EXPECT_FLOAT_EQ(dogs->af_point_x, 0.5f);
    EXPECT_FLOAT_EQ(dogs->af_point_y, 0.4f);
}

}  // namespace
}  // namespace tavo::vision_cull
