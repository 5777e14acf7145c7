#include "ml/scene/group_photo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tavo::ml::scene {
namespace {

constexpr float kMinBoxSide = 0.000001F;
// A secondary face detected this confidently is a prominent bystander.
constexpr float kBystanderObjness = 0.995F;

struct Box {
    float xmin, xmax, ymin, ymax;
    float w, h, cx, cy;
};

Box box_of(const FaceSummary& f) {
    Box b{f.xmin, f.xmax, f.ymin, f.ymax, 0, 0, 0, 0};
    // fmax keeps the floor for a NaN side; such a box has a NaN centre and so no
    // neighbour, and no overlap below.
    b.w = std::fmax(f.xmax - f.xmin, kMinBoxSide);
    b.h = std::fmax(f.ymax - f.ymin, kMinBoxSide);
    b.cx = (f.xmin + f.xmax) * 0.5F;
    b.cy = (f.ymin + f.ymax) * 0.5F;
    return b;
}

// Intersection over union; 0 when the boxes do not overlap or an edge is NaN.
float overlap(const Box& p, const Box& q) {
    const float ix = std::min(p.xmax, q.xmax) - std::max(p.xmin, q.xmin);
    const float iy = std::min(p.ymax, q.ymax) - std::max(p.ymin, q.ymin);
    const bool any_nan = std::isnan(p.xmin) || std::isnan(p.xmax) || std::isnan(p.ymin) ||
                         std::isnan(p.ymax) || std::isnan(q.xmin) || std::isnan(q.xmax) ||
                         std::isnan(q.ymin) || std::isnan(q.ymax);
    if (any_nan || !(ix > 0.0F) || !(iy > 0.0F)) return 0.0F;
    const float inter = ix * iy;
    const float union_area = p.w * p.h + q.w * q.h - inter;
    return union_area > 0.0F ? inter / union_area : 0.0F;
}

}  // namespace

std::uint8_t main_subject_class(const MainSubjectScores& scores) {
    const float m = std::isnan(scores.main) ? -std::numeric_limits<float>::infinity() : scores.main;
    if (scores.not_important > std::fmax(scores.secondary, m)) return 2;
    if (scores.secondary > m) return 1;
    return 0;
}

GroupPhotoClass summarise_faces(std::span<const SceneFace> faces,
                                const ScenesPlusPlusParams& params) {
    std::vector<FaceSummary> summaries;
    summaries.reserve(faces.size());
    for (const SceneFace& face : faces) {
        FaceSummary s;
        if (face.head_direction) {
            s.yaw = face.head_direction->yaw;
            s.pitch = face.head_direction->pitch;
        }
        if (face.main_subject) s.main_subject_class = main_subject_class(*face.main_subject);
        s.objness = face.objness;
        s.xmin = face.xmin;
        s.xmax = face.xmax;
        s.ymin = face.ymin;
        s.ymax = face.ymax;
        summaries.push_back(s);
    }
    return classify_group_photo(summaries, params);
}

GroupPhotoClass classify_group_photo(std::span<const FaceSummary> summaries,
                                     const ScenesPlusPlusParams& params) {
    if (summaries.empty()) return GroupPhotoClass::no_faces;
    std::vector<const FaceSummary*> subjects;
    for (const FaceSummary& s : summaries) {
        if (s.main_subject_class == std::uint8_t{0}) subjects.push_back(&s);
    }
    if (subjects.empty()) {
        for (const FaceSummary& s : summaries) subjects.push_back(&s);
    }
    const std::size_t count = subjects.size();
    if (count == 1) return GroupPhotoClass::one_face;
    if (count == 2) return GroupPhotoClass::two_faces;

    std::vector<Box> boxes;
    boxes.reserve(count);
    for (const FaceSummary* s : subjects) boxes.push_back(box_of(*s));

    float max_iou = 0.0F;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            max_iou = std::max(max_iou, overlap(boxes[i], boxes[j]));
        }
    }

    // The reach is measured in the face's own size, so the relation need not be mutual.
    std::size_t with_neighbour = 0;
    for (std::size_t f = 0; f < count; ++f) {
        const float reach_x = params.neighbour_width_factor * boxes[f].w;
        const float reach_y = params.neighbour_height_factor * boxes[f].h;
        for (std::size_t g = 0; g < count; ++g) {
            if (g == f) continue;
            if (std::abs(boxes[f].cx - boxes[g].cx) <= reach_x &&
                std::abs(boxes[f].cy - boxes[g].cy) <= reach_y) {
                ++with_neighbour;
                break;
            }
        }
    }

    std::size_t frontal = 0;
    for (const FaceSummary* s : subjects) {
        if (!s->yaw || !s->pitch) continue;
        if (std::abs(*s->yaw) < params.frontal_max_abs_yaw &&
            params.frontal_min_pitch < *s->pitch && *s->pitch <= params.frontal_max_pitch) {
            ++frontal;
        }
    }

    const bool bystander =
        std::any_of(summaries.begin(), summaries.end(), [](const FaceSummary& s) {
            return s.main_subject_class == std::uint8_t{1} && s.objness &&
                   *s.objness >= kBystanderObjness;
        });

    const auto share = [count](std::size_t part) {
        return static_cast<float>(part) / static_cast<float>(count);
    };
    const bool posed = count >= params.group_min_faces &&
                       share(with_neighbour) >= params.neighbour_fraction_min &&
                       max_iou < params.max_face_overlap_iou &&
                       share(frontal) > params.frontal_fraction_min && !bystander;
    return posed ? GroupPhotoClass::posed_group : GroupPhotoClass::unposed;
}

}  // namespace tavo::ml::scene
