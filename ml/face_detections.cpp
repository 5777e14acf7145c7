/*
 * Filters and merges candidates in one pass over the input, then ranks and marks the survivors.
 * Marking comes last because it compares each face with the tallest one kept.
 */
#include "ml/face_detections.hpp"

#include <algorithm>
#include <cmath>

#include "data/face.hpp"

namespace tavo::ml {
namespace {

constexpr float kMinScore = 0.8f;
constexpr float kLoneFaceMinScore = 0.95f;
constexpr float kOverlap = 0.3f;
constexpr float kTallFace = 0.33f;

// Intersection over union; NaN when both boxes are empty.
float overlap(const FaceCandidate& a, const FaceCandidate& b) {
    // Corners may come in either order, so each pair is sorted first; otherwise widths and areas
    // could turn negative.
    const float ax0 = std::min(a.x1, a.x2), ax1 = std::max(a.x1, a.x2);
    const float ay0 = std::min(a.y1, a.y2), ay1 = std::max(a.y1, a.y2);
    const float bx0 = std::min(b.x1, b.x2), bx1 = std::max(b.x1, b.x2);
    const float by0 = std::min(b.y1, b.y2), by1 = std::max(b.y1, b.y2);
    const float iw = std::max(0.0f, std::min(ax1, bx1) - std::max(ax0, bx0));
    const float ih = std::max(0.0f, std::min(ay1, by1) - std::max(ay0, by0));
    const float inter = iw * ih;
    const float uni = (ax1 - ax0) * (ay1 - ay0) + (bx1 - bx0) * (by1 - by0) - inter;
    return inter / uni;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// 0 or 1 when that logit is greater than both others, else -1.
int winning_class(const std::array<float, 3>& l) {
    if (l[0] > l[1] && l[0] > l[2]) return 0;
    if (l[1] > l[0] && l[1] > l[2]) return 1;
    return -1;
}

}  // namespace

std::vector<FaceCandidate> decode_face_detections(StridedView<const float, 2> boxes,
                                                  StridedView<const float, 1> scores,
                                                  StridedView<const float, 2> class_logits) {
    std::vector<FaceCandidate> kept;
    if (boxes.shape[1] < 4 || class_logits.shape[1] < 3) return kept;
    const std::size_t n = std::min({boxes.shape[0], scores.shape[0], class_logits.shape[0]});
    for (std::size_t i = 0; i < n; ++i) {
        const float score = scores[{i}];
        // Written as a negation so that a NaN score is dropped too. A score of exactly 0.8 is also
        // dropped.
        if (!(score > kMinScore)) continue;
        FaceCandidate c;
        c.x1 = clamp01(boxes[{i, 0}]);
        c.y1 = clamp01(boxes[{i, 1}]);
        c.x2 = clamp01(boxes[{i, 2}]);
        c.y2 = clamp01(boxes[{i, 3}]);
        c.score = score;
        c.class_logits = {class_logits[{i, 0}], class_logits[{i, 1}], class_logits[{i, 2}]};
        const auto p = data::softmax3(c.class_logits[0], c.class_logits[1], c.class_logits[2]);
        // Class 0 counts fully, class 1 half and class 2 nothing: probabilities 0.2, 0.7 and 0.1
        // give 0.55.
        c.class_score = std::round((p[0] + p[1] * 0.5f + p[2] * 0.0f) * 100.0f) / 100.0f;
        bool overlapped = false;
        for (auto& k : kept) {
            const float iou = overlap(c, k);
            // NaN means both boxes are empty, and they are merged as duplicates. The first
            // overlapping kept box decides; on equal scores the earlier candidate stays.
            if (std::isnan(iou) || iou >= kOverlap) {
                if (c.score > k.score) k = c;
                overlapped = true;
                break;
            }
        }
        if (!overlapped) kept.push_back(c);
    }
    // A single face at 0.9 gives an empty list, while two faces at 0.85 are both returned.
    if (kept.empty() || (kept.size() == 1 && kept.front().score < kLoneFaceMinScore)) return {};
    // The stable sort keeps equal scores in their order of acceptance.
    std::stable_sort(kept.begin(), kept.end(), [](const FaceCandidate& a, const FaceCandidate& b) {
        return a.score > b.score;
    });

    float tallest = 0.0f;
    for (const auto& f : kept) tallest = std::max(tallest, std::fabs(f.y2 - f.y1));
    for (auto& f : kept) {
        const int cls = winning_class(f.class_logits);
        // A win for class 1 counts only with a middling score, so 0.55 marks the face and 0.8 does
        // not.
        const bool by_class =
            cls == 0 || (cls == 1 && f.class_score > 0.49f && f.class_score < 0.75f);
        // Here a face without a winner among classes 0 and 1, ties included, can still be marked
        // if it is the tallest. Exact equality works because tallest came from the same
        // expression.
        if (tallest > kTallFace) {
            f.marked = by_class ||
                       (cls == -1 && std::fabs(f.y2 - f.y1) == tallest && f.class_score > 0.42f);
        } else {
            f.marked = by_class;
        }
    }
    return kept;
}

}  // namespace tavo::ml
