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
// twice its size and the boxes are mapped back. The pyramid's levels, their features and
// each filter's scan of each level are worked on by helper threads side by side; the boxes,
// their order included, are those of dlib's own search on one thread.
std::vector<PixelBox> detect_frontal_faces(const cv::Mat& rgb8, bool upsample);

// Unpacks the detector's filters that every search uses (a few tenths of a second, once a
// process), so that the first search need not.
void prepare_face_search();

// dlib's own search on the calling thread alone: what detect_frontal_faces must give.
std::vector<PixelBox> detect_frontal_faces_one_thread(const cv::Mat& rgb8, bool upsample);

// The search's next pyramid level of 8-bit RGB pixels (five sixths of the size), shrunk band
// by band side by side, and as dlib's own pyramid shrinks it: the two must be the same.
cv::Mat next_search_level(const cv::Mat& rgb8);
cv::Mat next_search_level_one_thread(const cv::Mat& rgb8);

// The detector's filter scores of a picture's two largest levels as the search works them
// out (with eight-lane instructions where the processor has them) against dlib's own: the
// largest difference between the two, 0 when every score is the same bit for bit.
double filter_score_difference(const cv::Mat& rgb8);

// The search's HOG features of a picture and of its next level (worked out eight pixels at
// a time where the processor has the instructions), at the detector's cell size and at two
// others, against dlib's own extractor: the largest difference, 0 when every feature is the
// same bit for bit.
double feature_difference(const cv::Mat& rgb8);

class LandmarkModel;

// Loads a shape predictor file, its trees read straight from their bytes (a file whose
// parts cannot be told apart is read as a whole by dlib): the model, or the error, of
// dlib's own reading of the file.
std::shared_ptr<const LandmarkModel> load_landmark_model(const std::string& path);
unsigned landmark_count(const LandmarkModel& model);

// The landmark points of one box, in pixels. Safe to call from several threads at once.
std::vector<PixelPoint> predict_landmarks(const LandmarkModel& model, const cv::Mat& rgb8,
                                          const PixelBox& box);

// What predict_landmarks must give: dlib's own shape predictor, read by dlib from `path`, on
// each box (with no boxes, only the reading).
std::vector<std::vector<PixelPoint>> landmarks_as_dlib_places_them(
    const std::string& path, const cv::Mat& rgb8, const std::vector<PixelBox>& boxes);

// Empty when load_landmark_model gives the model dlib's own reader gives for the file (every
// part written back the same, byte for byte) or fails with the same error; else the two.
std::string model_load_difference(const std::string& path);

}  // namespace tavo::vision_cull::dlib_kernels
