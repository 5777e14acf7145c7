#pragma once
// Decoding the face detector's answer for its fixed set of candidate boxes into the final
// list of faces: weak candidates are dropped, overlapping ones merged, a lone face that
// is not very sure is rejected, each face's class is scored, the faces are ordered by
// score and marked by their class and size.

#include <array>
#include <vector>

#include "ml/strided_view.hpp"

namespace tavo::ml {

struct FaceCandidate {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // corners, clamped to [0, 1]
    float score = 0;                       // objectness
    std::array<float, 3> class_logits{};   // as the model gave them
    float class_score = 0;                 // two decimals
    bool marked = false;
    bool second_mark = false;  // never set here

    friend bool operator==(const FaceCandidate&, const FaceCandidate&) = default;
};

// `boxes` is (N, >= 4) with columns x1, y1, x2, y2; `scores` is (N); `class_logits` is
// (N, >= 3). Only the first min(N) candidates are read. Result: highest score first.
// Box arrays of fewer than four columns or class arrays of fewer than three give an
// empty list.
std::vector<FaceCandidate> decode_face_detections(StridedView<const float, 2> boxes,
                                                  StridedView<const float, 1> scores,
                                                  StridedView<const float, 2> class_logits);

}  // namespace tavo::ml
