// The open-eye check of one face: both eyes of a real face (a dlib example picture, its eyes
// about 70 pixels wide), two crop sizes and two cascades each.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "vision-cull/platform/eye_openness.hpp"
#include "vision-cull/platform/face_detector.hpp"
#include "vision-cull/platform/image_decode.hpp"

namespace {

using namespace tavo::vision_cull;

// Decoding, cascade loading, face search and landmarks are all set-up; the loop times
// open_eye_hits alone.
void BM_OpenEyeHitsOfOneFace(benchmark::State& state) {
    auto photo = decode_thumbnail(
        "/usr/share/doc/libdlib19.1/examples/faces/Tom_Cruise_avp_2014_4.jpg", 2560, false, true);
    auto check = EyeOpennessCheck::load(kDefaultEyeCascadeDir);
    auto detector = make_dlib_face_detector(landmark_model_path_from_environment());
    if (!photo || !check.ok()) {
        state.SkipWithError("the example face or the eye cascades are missing");
        return;
    }
    auto rects = detector->detect_face_rectangles(*photo);
    // A failed rectangle search is carried on as the result, so the single check below covers both
    // detector steps.
    auto faces = rects.ok() ? detector->detect_face_landmarks(*photo, *rects) : rects;
    if (!faces.ok() || faces->empty() || !faces->front().landmarks) {
        state.SkipWithError("no face found");
        return;
    }
    const FaceObservation& f = faces->front();
    std::vector<std::vector<NormalizedPoint>> eyes;
    for (const auto* region : {&f.landmarks->left_eye, &f.landmarks->right_eye}) {
        std::vector<NormalizedPoint> eye;
        for (const auto& p : **region) {
            // Landmarks are fractions of the face box, and the box is in fractions of the photo
            // with y growing upwards. The eye points become pixels from the top-left, hence the
            // 1.0 minus. With f.y 0.5, f.h 0.25, p.y 0.6 and a height of 800, the point lies 0.65
            // up, which is row 280.
            eye.push_back(
                {(f.x + f.w * p.x) * photo->width(), (1.0 - (f.y + f.h * p.y)) * photo->height()});
        }
        eyes.push_back(std::move(eye));
    }
    cv::Mat grey;
    cv::cvtColor(photo->pixels, grey, cv::COLOR_RGB2GRAY);
    for (auto _ : state) {
        int hits = (*check)->open_eye_hits(grey, eyes);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_OpenEyeHitsOfOneFace)->Unit(benchmark::kMillisecond);

}  // namespace
