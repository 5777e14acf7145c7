#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tavo::vision_cull::dlib_kernels {

// The compute-heavy dlib calls, kept in a file of their own that is always optimised. They
// throw std::exception on failure.

struct PixelBox {
    long left = 0;
    long top = 0;
    long right = 0;   // inclusive
    long bottom = 0;  // inclusive
};

struct PixelPoint {
    double x = 0;
    double y = 0;
};

// HOG frontal-face search on 8-bit RGB pixels; with `upsample` the picture is searched at
// twice its size and the boxes are mapped back. The pyramid levels' features and the
// detector's filters are worked on by helper threads side by side; the boxes, their order
// included, are those of dlib's own search on one thread.
std::vector<PixelBox> detect_frontal_faces(const cv::Mat& rgb8, bool upsample);

// dlib's own search on the calling thread alone: what detect_frontal_faces must give.
std::vector<PixelBox> detect_frontal_faces_one_thread(const cv::Mat& rgb8, bool upsample);

class LandmarkModel;

// Loads a 68-point shape predictor file.
std::shared_ptr<const LandmarkModel> load_landmark_model(const std::string& path);
unsigned landmark_count(const LandmarkModel& model);

// The landmark points of each box, in pixels.
std::vector<std::vector<PixelPoint>> predict_landmarks(const LandmarkModel& model,
                                                       const cv::Mat& rgb8,
                                                       const std::vector<PixelBox>& boxes);

}  // namespace tavo::vision_cull::dlib_kernels
