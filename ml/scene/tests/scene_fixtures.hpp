#pragma once
// Faces and embeddings for the scene-model tests.

#include <cmath>
#include <optional>
#include <vector>

#include "ml/scene/group_photo.hpp"

namespace tavo::ml::scene::testing {

// A unit vector in the plane at `degrees`: vectors `a` degrees apart have similarity
// cos(a).
inline std::vector<float> at(double degrees) {
    const double r = degrees * M_PI / 180.0;
    return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

inline MainSubjectScores main_subject() { return {0.9F, 0.05F, 0.05F}; }
inline MainSubjectScores secondary_subject() { return {0.1F, 0.8F, 0.1F}; }
inline MainSubjectScores unimportant_subject() { return {0.1F, 0.1F, 0.8F}; }

// A face box at (x, y) of w x h, facing the camera, assessed as a main subject.
inline SceneFace face(float x, float y, float w = 0.1F, float h = 0.15F) {
    SceneFace f;
    f.xmin = x;
    f.xmax = x + w;
    f.ymin = y;
    f.ymax = y + h;
    f.objness = 0.9F;
    f.head_direction = HeadDirection{0.0F, 0.0F};
    f.main_subject = main_subject();
    return f;
}

// Three main subjects side by side facing the camera: a posed group shot.
inline std::vector<SceneFace> posed_group() {
    return {face(0.10F, 0.3F), face(0.25F, 0.3F), face(0.40F, 0.3F)};
}

}  // namespace tavo::ml::scene::testing
