#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "vision-cull/image.hpp"

namespace tavo::vision_cull {

struct NormalizedPoint {
    double x = 0;
    double y = 0;
};

using PointSet = std::vector<NormalizedPoint>;

// The point sets of one face, each normalised to the face box with the origin at the box's
// lower-left corner. The left eye is the one on the image's left.
struct FaceLandmarks {
    std::optional<PointSet> left_eye;
    std::optional<PointSet> right_eye;
    std::optional<PointSet> outer_lips;
    std::optional<PointSet> inner_lips;
};

// One face: its box normalised to the searched image with the origin at the lower-left
// corner; yaw and pitch in radians (a negative pitch means the head is tilted down); the
// landmarks when a landmark request found them.
struct FaceObservation {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    std::optional<float> yaw;
    std::optional<float> pitch;
    std::optional<FaceLandmarks> landmarks;
};

// The face requests of the tool: rectangles alone, and landmarks for given rectangles.
// Implementations are safe to call from several threads at once.
class FaceDetector {
  public:
    virtual ~FaceDetector() = default;
    virtual base::Result<std::vector<FaceObservation>> detect_face_rectangles(
        const Image& image) = 0;
    virtual base::Result<std::vector<FaceObservation>> detect_face_landmarks(
        const Image& image, const std::vector<FaceObservation>& faces) = 0;
    // Reads what the requests need (model files) ahead of the first one, so that it can be
    // done while other work goes on. A failure is left for the requests to report.
    virtual void prepare() {}
};

// Where the 68-point landmark model is read from: the environment variable
// TAVO_FACE_LANDMARK_MODEL when set and not empty, else the model of Debian's libdlib-data.
std::string landmark_model_path_from_environment();

// Where OpenCV's eye cascades are read from: the folder Debian's opencv-data installs.
inline constexpr const char* kDefaultEyeCascadeDir = "/usr/share/opencv4/haarcascades";

// The Linux face detector: dlib's HOG frontal detector for rectangles and its 68-point
// shape predictor for landmarks; yaw and pitch are fitted from six landmarks; the eye lids
// are checked against the picture with OpenCV's eye cascades from `eye_cascade_dir`. The
// model and cascade files are loaded at the first landmark request, once per process; a
// file that cannot be read fails the landmark request.
std::unique_ptr<FaceDetector> make_dlib_face_detector(
    std::string landmark_model_path, std::string eye_cascade_dir = kDefaultEyeCascadeDir);

// Head yaw and pitch from 68 landmark positions in pixels of an image of the given size.
struct HeadPose {
    float yaw = 0;
    float pitch = 0;
};
std::optional<HeadPose> head_pose_from_landmarks(const std::vector<NormalizedPoint>& points68_px,
                                                 int image_width, int image_height);

}  // namespace tavo::vision_cull
