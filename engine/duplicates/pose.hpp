#pragma once
// The pose stage of the duplicate cascade: for the faces of a photo, the body each belongs
// to (body detection, then a greedy match of faces to bodies), that body's keypoints (pose
// model) and from them nine body angles and two hand directions. Results are kept per photo
// in the inference cache; only photos without a usable cached row are inferred.

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/duplicates/cascade.hpp"
#include "engine/duplicates/faces.hpp"
#include "engine/duplicates/stage_context.hpp"
#include "image/rgb8_image.hpp"
#include "ml/simcc_keypoints.hpp"

namespace tavo::data {
struct AssetGroup;
}

namespace tavo::ml {
class OnnxModelSlot;
}

namespace tavo::engine::duplicates {

inline constexpr const char* kPoseTarget = "tavo_revera_engin::scan::duplicates::pose";

// Body detection works on a 640 x 640 letterboxed copy, padded with 114.
inline constexpr std::uint32_t kBodyInputSide = 640;
inline constexpr float kBodyPadValue = 114.0F;
inline constexpr float kBodyScoreMin = 0.3F;  // kept when above
// The pose model takes a 288 x 384 crop (width x height) and gives 133 keypoints.
inline constexpr std::uint32_t kPoseInputWidth = 288;
inline constexpr std::uint32_t kPoseInputHeight = 384;
inline constexpr std::size_t kPoseKeypoints = 133;
inline constexpr float kKeypointScoreMin = 0.7F;

// A detected body in pixels of the oriented picture.
struct BodyBox {
    float x1 = 0;
    float y1 = 0;
    float x2 = 0;
    float y2 = 0;
    float score = 0;

    friend bool operator==(const BodyBox&, const BodyBox&) = default;
};

using PoseKeypoint = ml::pose_estimation::Keypoint;

// The letterboxed picture: scale s = min(640 / H, 640 / W), the picture resized
// (bilinear) to trunc(s W) x trunc(s H) in the top-left corner of a [1, 3, 640, 640] tensor
// of 114s, unscaled, channels blue, green, red.
struct BodyDetectionInput {
    // Made without zeroing its floats first: the letterbox writes each of them once.
    template <typename T>
    struct Uninitialised : std::allocator<T> {
        template <typename U>
        struct rebind {
            using other = Uninitialised<U>;
        };
        template <typename U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <typename U, typename... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    using Tensor = std::vector<float, Uninitialised<float>>;
    Tensor tensor;
    float scale = 0;
    std::uint32_t width = 0;  // of the resized picture inside the tensor
    std::uint32_t height = 0;
};
BodyDetectionInput body_detection_input(const image::Rgb8Image& picture);
// The same into `input`, whose tensor's memory is taken as it is: the lanes keep their
// inputs from photo to photo and pass to pass, so their 4.9 MB are faulted in once, not
// once a photo.
void body_detection_input(const image::Rgb8Image& picture, BodyDetectionInput& input);

// The bodies of a detections output (values row-major with their shape): the rows of batch
// 0 (x1, y1, x2, y2, score, ...) scoring above 0.3, coordinates divided by `scale`, in row
// order. Fails for fewer than two dimensions or rows shorter than five values.
base::Result<std::vector<BodyBox>> bodies_from_detections(std::span<const float> values,
                                                          std::span<const std::int64_t> shape,
                                                          float scale);

// Runs body detection on the oriented picture. A run failing with "has zero elements"
// found no body.
base::Result<std::vector<BodyBox>> assess_bodies(ml::OnnxModelSlot& model,
                                                 const image::Rgb8Image& picture,
                                                 BodyDetectionInput& input);

// The region of the picture the pose model sees for a body: the box enlarged by 1.25 and
// widened or heightened to 3:4, around the box centre.
ml::pose_estimation::KeypointBox pose_region(const BodyBox& body);

// The pose model's input for a body: the region sampled bilinearly into 288 x 384 (pixels
// outside the picture count as 0), as [1, 3, 384, 288] with channel 0 = (blue - 123.675) /
// 58.395, 1 = (green - 116.28) / 57.12, 2 = (red - 103.53) / 57.375. A body box of no size
// samples the picture's own top-left pixels.
std::vector<float> pose_input(const image::Rgb8Image& picture, const BodyBox& body);

// Runs the pose model for one body on its pose_input: its 133 keypoints in picture pixels.
// The input is cut before the run, so that a photo's decode can go while its bodies wait
// for the model.
base::Result<std::vector<PoseKeypoint>> assess_pose(ml::OnnxModelSlot& model,
                                                    std::span<const float> input,
                                                    const BodyBox& body);

// The angles of a body from its keypoints (at least 133). A measure whose keypoints score
// below 0.7 is -1, one with a keypoint whose entropy is above `phantom_entropy_max` is -2,
// and so is -1 one whose geometry is degenerate.
PoseAngles pose_angles(std::span<const PoseKeypoint> keypoints, float phantom_entropy_max);

// The greedy match of a photo's faces to its bodies: faces by main-subject score, highest
// first (ties in face order); each takes the first remaining body containing its centre,
// else the one whose centre is nearest; a taken body is never offered again. Returns, per
// matched face, its index in `faces` and its body. `width` x `height` is the picture.
std::vector<std::pair<std::size_t, BodyBox>> match_faces_to_bodies(
    std::span<const DuplicateFace> faces, std::vector<BodyBox> bodies, std::uint32_t width,
    std::uint32_t height);

// The photos decoded and inferred at once, on the context's workers beside the calling
// thread: each lane holds one photo decoded whole at its whole-photo scale (some 36 MB with
// its turned copy for 24 megapixels), which bounds them.
inline constexpr std::size_t kPoseLanes = 2;

// Fills the pose angles of the faces of `ids`. Nothing happens unless both the body and the
// pose model are loaded. Cached rows are used where they name the photo's current faces;
// the other photos are decoded and inferred, and a photo's row is written back once its
// bodies were detected and every matched face's keypoints estimated (a photo whose picture,
// detection or estimation failed is tried again next time). Never fails: every failure is
// logged and leaves the faces concerned without pose angles.
void populate_pose(const DuplicateStageContext& ctx, const AssetIdSet& ids, FaceTable& faces);

// The poses gaze's lanes infer beside gaze, each right after its photo's gaze, so that the
// photo's whole decode is read by pose at once instead of being kept for pose until every
// photo of the gaze level is done (a scene's worth of 18 MB decodes for a camera's photos).
// populate_pose takes a photo's pose from here when the level after gaze asks for it; one
// it never asks for (its pairs ended at gaze) was inferred for nothing. Safe to use from
// the lanes at once.
class PoseAhead {
  public:
    PoseAhead() = default;
    // Logs, at debug, how many of the poses made here were never taken.
    ~PoseAhead();
    PoseAhead(const PoseAhead&) = delete;
    PoseAhead& operator=(const PoseAhead&) = delete;

    struct Photo {
        std::vector<DuplicateFace> faces;  // the photo's faces with their pose angles
        bool complete = false;             // as populate_pose's own inference would say
    };
    // Whether pose would infer the photo: it has faces and no usable cached pose. Set before
    // gaze's lanes start.
    void expect(const base::Uuid& id) { expected_.insert(id); }
    [[nodiscard]] bool expects(const base::Uuid& id) const { return expected_.contains(id); }
    void put(const base::Uuid& id, Photo photo);
    // The pose made for `id`, handed over once.
    std::optional<Photo> take(const base::Uuid& id);

  private:
    AssetIdSet expected_;
    std::mutex mu_;
    std::unordered_map<base::Uuid, Photo> made_;
    std::size_t made_count_ = 0;  // every pose put, taken or not
};

// Infers the pose of one photo into `ahead`, from the photo's decode gaze just left (or its
// own decode), for a photo `ahead` expects; its faces are read, not changed.
void infer_pose_ahead(const DuplicateStageContext& ctx, const data::AssetGroup& group,
                      const std::vector<DuplicateFace>& faces, PoseAhead& ahead);

}  // namespace tavo::engine::duplicates
