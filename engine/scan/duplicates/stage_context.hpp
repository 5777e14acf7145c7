#pragma once
// What the cascade's per-photo stages work with: the pass's database connection, the
// duplicate-detection models that are loaded (each may be missing) and the few thresholds
// the stages read themselves. Built by the pass and handed unchanged to every stage.

#include "db/sqlite.hpp"

namespace tavo::ml {
class OnnxModelSlot;
namespace birefnet {
class BirefnetModels;
}
}  // namespace tavo::ml

namespace tavo::engine::scan::duplicates {

struct DuplicateStageContext {
    db::Connection* conn = nullptr;
    // Null when not loaded: the stage that needs it then does nothing.
    ml::OnnxModelSlot* gaze = nullptr;
    ml::OnnxModelSlot* body_detection = nullptr;
    ml::OnnxModelSlot* pose_estimation = nullptr;
    const ml::birefnet::BirefnetModels* foreground_segmenter = nullptr;
    // Keypoints whose entropy is above this are phantoms (pose angles -2).
    float phantom_keypoint_entropy_max = 0.0F;
    // Faces whose main-subject score is below this get no gaze.
    float face_mssv_min = 0.0F;
    bool use_birefnet_foreground = false;
};

}  // namespace tavo::engine::scan::duplicates
