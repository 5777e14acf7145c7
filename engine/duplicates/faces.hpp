#pragma once
// The people in two photos compared by the duplicate cascade: the faces of each photo in a
// fixed spatial order, matched by position in that order, and the three levels that compare
// them (head direction, mouth, eyes and eye icon; gaze; body and hand keypoint angles).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "data/duplicate_assessment.hpp"
#include "data/face.hpp"
#include "data/face_labels.hpp"
#include "features/effective_values.hpp"

namespace tavo::engine::duplicates {

// Nine body angles and two hand directions of the body that belongs to a face, degrees, in
// this order: left and right elbow, left and right knee, left and right hip, left and right
// shoulder, torso twist, left and right hand direction. -1 marks a measure that could not be
// taken, -2 a phantom keypoint.
struct PoseAngles {
    static constexpr std::size_t kBodyAngles = 9;
    static constexpr std::size_t kCount = 11;
    static constexpr float kUnmeasured = -1.0F;
    static constexpr float kPhantom = -2.0F;

    std::array<float, kCount> angles{};

    friend bool operator==(const PoseAngles&, const PoseAngles&) = default;
};

// Where a face looks, degrees.
struct GazeAngles {
    float pitch = 0;
    float yaw = 0;

    friend bool operator==(const GazeAngles&, const GazeAngles&) = default;
};

// One face of a photo as the cascade compares it: its box (normalised to the oriented
// picture), its stored assessments, and what the gaze and pose stages add.
struct DuplicateFace {
    base::Uuid face_id;
    float xmin = 0;
    float xmax = 0;
    float ymin = 0;
    float ymax = 0;
    std::optional<data::Icon> eye_icon;
    std::optional<data::HeadDirection> head_direction;
    std::optional<data::EyeAssessment> eyes;
    std::optional<data::MouthAssessment> mouth;
    std::optional<GazeAngles> gaze;
    std::optional<PoseAngles> pose_angles;
    float main_subject_score = 0;  // 0 without a main-subject assessment

    friend bool operator==(const DuplicateFace&, const DuplicateFace&) = default;
};

// Asset id -> its faces, each list in face order.
using FaceTable = std::unordered_map<base::Uuid, std::vector<DuplicateFace>>;

// Sorts a face list ascending by centre y, centre x, ymin, xmin, ymax, xmax (each in the
// IEEE total order of floats, so NaN boxes sort too), then by face id: a total order, so two
// photos of the same people list them in the same order however they were stored.
void order_faces(std::vector<DuplicateFace>& faces);
// True when `a` comes before `b` in face order.
bool face_order_less(const DuplicateFace& a, const DuplicateFace& b);

// The 13 mouth values the faces level compares (the four kiss classes merged into their
// largest) and the 9 eye values, in the order the state index refers to.
std::array<float, 13> mouth_vector(const data::MouthAssessment& mouth);
std::array<float, 9> eye_vector(const data::EyeAssessment& eyes);
// Cosine similarity in single precision; 0 for vectors of different or zero length or with
// a zero sum of squares.
float cosine_similarity(std::span<const float> a, std::span<const float> b);
// The index of the largest value; a tie goes to the later index and NaN gives way to the
// value after it.
std::size_t vector_state(std::span<const float> values);

// The largest body and the largest hand angle difference of two lists of pose records,
// compared index by index; both start at 0.
std::pair<float, float> keypoint_angle_diffs(std::span<const PoseAngles> a,
                                             std::span<const PoseAngles> b);

// The three levels' comparison of one pair, A the earlier photo and B the later one, each
// given its face list (empty for a photo without faces). Each writes its measurements into
// `assessment` and returns the first test that fails, or Pass.
data::FilterReason compare_faces(std::span<const DuplicateFace> a, std::span<const DuplicateFace> b,
                                 const features::DuplicateThresholds& thresholds,
                                 data::DuplicateAssessment& assessment);
data::FilterReason compare_gaze(std::span<const DuplicateFace> a, std::span<const DuplicateFace> b,
                                const features::DuplicateThresholds& thresholds,
                                data::DuplicateAssessment& assessment);
data::FilterReason compare_pose(std::span<const DuplicateFace> a, std::span<const DuplicateFace> b,
                                const features::DuplicateThresholds& thresholds,
                                data::DuplicateAssessment& assessment);

}  // namespace tavo::engine::duplicates
