#pragma once
// Faces and photos for the photo-context and scene tests.

#include <string>

#include "ml/context/context.hpp"

namespace tavo::ml::context::testing {

// A face with open eyes, a neutral closed mouth, facing the camera, focus 0.5, in a box of
// side 0.1 at (x, y).
inline ContextFace face(float main_subject, float x = 0.1f, float y = 0.1f) {
    ContextFace f;
    f.face_id = base::Uuid::new_v4();
    f.id = f.face_id.to_hyphenated();
    f.main_subject = main_subject;
    f.xmin = x;
    f.ymin = y;
    f.xmax = x + 0.1f;
    f.ymax = y + 0.1f;
    f.focus = 0.5f;
    f.eye_expression = eye::kOpen;
    f.mouth_expression = mouth::kNeutralClosed;
    return f;
}

inline ContextFace turned(ContextFace f, float pitch, float yaw) {
    f.pitch = pitch;
    f.yaw = yaw;
    return f;
}

inline ContextImage photo(std::vector<ContextFace> faces) {
    ContextImage image;
    image.faces = std::move(faces);
    return image;
}

}  // namespace tavo::ml::context::testing
