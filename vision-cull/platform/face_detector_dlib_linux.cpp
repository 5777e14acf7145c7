// Face rectangles and landmarks on Linux: dlib's HOG frontal face detector (built into the
// library, no model file) and its 68-point shape predictor; head yaw and pitch come from a
// perspective fit of six landmarks to a generic 3-D face with OpenCV. The lids are checked
// against the picture with OpenCV's eye cascades, since the landmark model barely closes them.
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision-cull/platform/dlib_kernels.hpp"
#include "vision-cull/platform/eye_openness.hpp"
#include "vision-cull/platform/face_detector.hpp"
#include "vision-cull/platform/side_by_side.hpp"

namespace tavo::vision_cull {

namespace {

namespace dk = dlib_kernels;

constexpr const char* kDefaultLandmarkModel =
    "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

// Pictures whose long edge is below this are searched at twice their size: the HOG window
// is 80 pixels, and faces on small pictures would otherwise be missed.
constexpr int kUpsampleBelowLongEdge = 1280;

// The landmark model, loaded once per process and path, shared read-only by all threads.
struct LoadedModel {
    std::shared_ptr<const dk::LandmarkModel> model;
    std::string error;
};

LoadedModel load_model(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, LoadedModel> models;
    std::lock_guard lock(mutex);
    auto it = models.find(path);
    if (it != models.end()) return it->second;
    LoadedModel loaded;
    try {
        auto model = dk::load_landmark_model(path);
        if (dk::landmark_count(*model) != 68) {
            loaded.error = "landmark model " + path + " has " +
                           std::to_string(dk::landmark_count(*model)) + " points, expected 68";
        } else {
            loaded.model = std::move(model);
        }
    } catch (const std::exception& e) {
        loaded.error = "cannot load landmark model " + path + ": " + e.what();
    }
    models.emplace(path, loaded);
    return loaded;
}

PointSet region(const std::vector<dk::PixelPoint>& points, unsigned first, unsigned last,
                const dk::PixelBox& box) {
    const double width = static_cast<double>(box.right - box.left + 1);
    const double height = static_cast<double>(box.bottom - box.top + 1);
    PointSet out;
    for (unsigned i = first; i <= last; ++i) {
        out.push_back({(points[i].x - static_cast<double>(box.left)) / width,
                       (static_cast<double>(box.top) + height - points[i].y) / height});
    }
    return out;
}

class DlibFaceDetector final : public FaceDetector {
  public:
    DlibFaceDetector(std::string model_path, std::string eye_cascade_dir)
        : model_path_(std::move(model_path)), eye_cascade_dir_(std::move(eye_cascade_dir)) {}

    base::Result<std::vector<FaceObservation>> detect_face_rectangles(const Image& image) override {
        if (image.empty()) return base::Error("the image is empty");
        try {
            const Image flat = flatten_to_srgb8(image);
            const int width = flat.width();
            const int height = flat.height();
            const bool upsample = std::max(width, height) < kUpsampleBelowLongEdge;
            std::vector<FaceObservation> faces;
            for (const dk::PixelBox& r : dk::detect_frontal_faces(flat.pixels, upsample)) {
                const double w = static_cast<double>(r.right - r.left + 1);
                const double h = static_cast<double>(r.bottom - r.top + 1);
                FaceObservation face;
                face.x = static_cast<double>(r.left) / width;
                face.y = 1.0 - (static_cast<double>(r.top) + h) / height;
                face.w = w / width;
                face.h = h / height;
                faces.push_back(face);
            }
            return faces;
        } catch (const std::exception& e) {
            return base::Error(e.what());
        }
    }

    base::Result<std::vector<FaceObservation>> detect_face_landmarks(
        const Image& image, const std::vector<FaceObservation>& faces) override {
        if (image.empty()) return base::Error("the image is empty");
        LoadedModel loaded = load_model(model_path_);
        if (!loaded.model) return base::Error(loaded.error);
        auto eye_check = EyeOpennessCheck::load(eye_cascade_dir_);
        if (!eye_check.ok()) return eye_check.error();
        try {
            const Image flat = flatten_to_srgb8(image);
            const int width = flat.width();
            const int height = flat.height();
            std::vector<dk::PixelBox> boxes;
            std::vector<std::size_t> owners;
            for (std::size_t i = 0; i < faces.size(); ++i) {
                const FaceObservation& face = faces[i];
                const double left = face.x * width;
                const double top = (1.0 - face.y - face.h) * height;
                dk::PixelBox box{std::lround(left), std::lround(top),
                                 std::lround(left + face.w * width) - 1,
                                 std::lround(top + face.h * height) - 1};
                if (box.right < box.left || box.bottom < box.top) continue;
                boxes.push_back(box);
                owners.push_back(i);
            }
            cv::Mat grey;
            if (!boxes.empty()) cv::cvtColor(flat.pixels, grey, cv::COLOR_RGB2GRAY);
            // Each face is placed and its lids checked on its own, side by side.
            std::vector<std::vector<dk::PixelPoint>> shapes(boxes.size());
            run_side_by_side(boxes.size(), [&](std::size_t k) {
                shapes[k] = dk::predict_landmarks(*loaded.model, flat.pixels, boxes[k]);
                if (shapes[k].size() >= 68) check_lids(**eye_check, grey, shapes[k]);
            });
            std::vector<FaceObservation> out = faces;
            for (std::size_t k = 0; k < shapes.size(); ++k) {
                auto& points = shapes[k];
                if (points.size() < 68) continue;
                FaceObservation& with = out[owners[k]];
                FaceLandmarks landmarks;
                landmarks.left_eye = region(points, 36, 41, boxes[k]);
                landmarks.right_eye = region(points, 42, 47, boxes[k]);
                landmarks.outer_lips = region(points, 48, 59, boxes[k]);
                landmarks.inner_lips = region(points, 60, 67, boxes[k]);
                with.landmarks = std::move(landmarks);
                std::vector<NormalizedPoint> px;
                px.reserve(points.size());
                for (const auto& p : points) px.push_back({p.x, p.y});
                if (auto pose = head_pose_from_landmarks(px, width, height)) {
                    with.yaw = pose->yaw;
                    with.pitch = pose->pitch;
                }
            }
            return out;
        } catch (const std::exception& e) {
            return base::Error(e.what());
        }
    }

    void prepare() override {
        // The face search's filters are unpacked while the landmark model is read: every
        // search waits for the one, every placement of landmarks for the other.
        std::thread search([] {
            try {
                dk::prepare_face_search();
            } catch (const std::exception&) {
                // The first search meets the same failure and reports it.
            }
        });
        (void)load_model(model_path_);
        (void)EyeOpennessCheck::load(eye_cascade_dir_);
        search.join();
    }

  private:
    // The lids of both eyes (points 36 to 47) as the picture shows them.
    static void check_lids(const EyeOpennessCheck& check, const cv::Mat& grey,
                           std::vector<dk::PixelPoint>& points) {
        std::vector<std::vector<NormalizedPoint>> eyes(2);
        for (int e = 0; e < 2; ++e) {
            for (int i = 0; i < 6; ++i) {
                const auto& p = points[static_cast<std::size_t>(36 + 6 * e + i)];
                eyes[e].push_back({p.x, p.y});
            }
        }
        // Past kOpenFromHits the count changes nothing, so counting stops there.
        adjust_lids(eyes, check.open_eye_hits(grey, eyes, kOpenFromHits));
        for (int e = 0; e < 2; ++e) {
            for (int i = 0; i < 6; ++i) {
                auto& p = points[static_cast<std::size_t>(36 + 6 * e + i)];
                p = {eyes[e][i].x, eyes[e][i].y};
            }
        }
    }

    std::string model_path_;
    std::string eye_cascade_dir_;
};

}  // namespace

std::string landmark_model_path_from_environment() {
    const char* value = std::getenv("TAVO_FACE_LANDMARK_MODEL");
    if (value != nullptr && value[0] != '\0') return value;
    return kDefaultLandmarkModel;
}

std::unique_ptr<FaceDetector> make_dlib_face_detector(std::string landmark_model_path,
                                                      std::string eye_cascade_dir) {
    return std::make_unique<DlibFaceDetector>(std::move(landmark_model_path),
                                              std::move(eye_cascade_dir));
}

std::optional<HeadPose> head_pose_from_landmarks(const std::vector<NormalizedPoint>& points68_px,
                                                 int image_width, int image_height) {
    if (points68_px.size() < 68 || image_width <= 0 || image_height <= 0) return std::nullopt;
    // An average adult face in millimetres, in camera axes (x right, y down, z away from the
    // camera): nose tip, chin, outer eye corners, mouth corners. The eye corners lie about
    // 4 cm behind the nose tip.
    const std::vector<cv::Point3d> model = {
        {0.0, 0.0, 0.0},     {0.0, 70.0, 25.0},   {-45.0, -35.0, 40.0},
        {45.0, -35.0, 40.0}, {-25.0, 30.0, 30.0}, {25.0, 30.0, 30.0},
    };
    const int indices[] = {30, 8, 36, 45, 48, 54};
    std::vector<cv::Point2d> image_points;
    for (int i : indices) image_points.emplace_back(points68_px[i].x, points68_px[i].y);
    // A long focal length (close to an orthographic view): the pose then describes how the
    // face looks in the picture, whatever its place in the frame. A short one turns every
    // frontal face near an edge by the angle of its viewing ray.
    const double focal = 10.0 * std::max(image_width, image_height);
    const cv::Matx33d camera(focal, 0, image_width / 2.0, 0, focal, image_height / 2.0, 0, 0, 1);
    // Start from a frontal face at the distance its eye-corner spacing (90 mm) suggests.
    const double eye_span =
        std::hypot(points68_px[45].x - points68_px[36].x, points68_px[45].y - points68_px[36].y);
    const double distance = focal * 90.0 / std::max(1.0, eye_span);
    cv::Vec3d rvec(0, 0, 0);
    cv::Vec3d tvec((points68_px[30].x - image_width / 2.0) * distance / focal,
                   (points68_px[30].y - image_height / 2.0) * distance / focal, distance);
    try {
        if (!cv::solvePnP(model, image_points, camera, cv::noArray(), rvec, tvec, true,
                          cv::SOLVEPNP_ITERATIVE)) {
            return std::nullopt;
        }
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    cv::Matx33d rotation;
    cv::Rodrigues(rvec, rotation);
    // The direction the face points to: toward the camera (-z) for a frontal face.
    const cv::Vec3d forward = rotation * cv::Vec3d(0, 0, -1);
    if (!std::isfinite(forward[0]) || !std::isfinite(forward[1]) || !std::isfinite(forward[2])) {
        return std::nullopt;
    }
    HeadPose pose;
    pose.yaw = static_cast<float>(std::atan2(forward[0], -forward[2]));
    // Image y grows downward: a face pointing down has a positive y component.
    pose.pitch = static_cast<float>(
        -std::atan2(forward[1], std::sqrt(forward[0] * forward[0] + forward[2] * forward[2])));
    return pose;
}

}  // namespace tavo::vision_cull
