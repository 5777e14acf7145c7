#pragma once
// What the cascade's gaze and pose stages work with: the pass's database connection, the
// models they run (each may be missing while it is not loaded) and the thresholds they
// read themselves. Built by the pass; the segmentation stage takes its own context.

#include <cstddef>

#include "base/concurrency/stop.hpp"
#include "db/sqlite.hpp"

namespace tavo::base {
class BlockingPool;
}
namespace tavo::ml {
class OnnxModelSlot;
}

namespace tavo::engine::duplicates {

class SharedDecodes;
class PoseAhead;

// The photos gaze crops and infers at once, on the context's workers beside the calling
// thread: each lane holds one decoded photo. Pose's lanes keep as many body-detector inputs
// when gaze's infer poses ahead.
inline constexpr std::size_t kGazeLanes = 4;

struct DuplicateStageContext {
    db::Connection* conn = nullptr;
    // Null when not loaded: the stage that needs it then does nothing.
    ml::OnnxModelSlot* gaze = nullptr;
    ml::OnnxModelSlot* body_detection = nullptr;
    ml::OnnxModelSlot* pose_estimation = nullptr;
    // Keypoints whose entropy is above this are phantoms (pose angles -2).
    float phantom_keypoint_entropy_max = 0.0F;
    // Faces whose main-subject score is below this get no gaze.
    float face_mssv_min = 0.0F;
    // The engine's stop: a stage stops before its next photo once it fires, leaving the
    // photos still to do uncached for the next pass.
    base::StopToken stop{};
    // Where the gaze and pose stages spread their photos beside the calling thread; none:
    // one after the other on the calling thread.
    base::BlockingPool* workers = nullptr;
    // The pass's whole-photo decodes shared by gaze, pose and segmentation; none: each decodes
    // its own.
    SharedDecodes* decodes = nullptr;
    // Where gaze's lanes leave the pose of each photo they decoded whole, made while that
    // decode is at hand; none: pose decodes its photos after the gaze level.
    PoseAhead* pose_ahead = nullptr;
};

}  // namespace tavo::engine::duplicates
