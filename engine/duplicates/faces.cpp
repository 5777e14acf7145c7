/*
 * Compares the faces of two photos at the faces, gaze and pose levels, each returning the first
 * reason to drop the pair or Pass. Faces are matched purely by position, so both lists must
 * already have gone through order_faces. compare_faces and compare_gaze visit the same aligned
 * pairs and skip tests whose data is absent on either side, while compare_pose matches only the
 * faces that have angles. Measurements go into the assessment even when the pair fails.
 */
#include "engine/duplicates/faces.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace tavo::engine::duplicates {
namespace {

using data::FilterReason;

// A key whose signed order is the IEEE total order of the float: negative values have their
// magnitude bits flipped, so that a larger magnitude sorts lower.
std::int32_t total_order_key(float value) {
    // For a negative value the shift yields all ones, halved to a mask of every bit but the sign;
    // for others the mask is 0. Thus -1.0 (0xBF800000) becomes 0xC07FFFFF and -2.0 (0xC0000000)
    // becomes 0xBFFFFFFF, which is lower as a signed number. Unlike `<` on floats, this also gives
    // NaN a fixed place, which std::sort needs from its comparison.
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The largest or smallest of the values offered; NaN counts only while nothing else has
// been offered.
class Extreme {
  public:
    explicit Extreme(bool largest) : largest_(largest) {}

    // When looking for the largest, NaN, 3, NaN, 2 ends at 3: the first number displaces the NaN,
    // and later NaNs are ignored.
    void offer(float value) {
        if (!value_) {
            value_ = value;
        } else if (!std::isnan(value) &&
                   (std::isnan(*value_) || (largest_ ? value > *value_ : value < *value_))) {
            value_ = value;
        }
    }
    [[nodiscard]] const std::optional<float>& value() const { return value_; }

  private:
    bool largest_;
    std::optional<float> value_;
};

// All of the offered booleans, absent when none was offered.
class AllOf {
  public:
    // An absent value counts as true, so the first boolean offered stands as it is, and one false
    // settles the result for good.
    void offer(bool value) { value_ = value_.value_or(true) && value; }
    [[nodiscard]] const std::optional<bool>& value() const { return value_; }

  private:
    std::optional<bool> value_;
};

// A score equal to the minimum qualifies.
bool qualifies(const DuplicateFace& face, const features::DuplicateThresholds& thresholds) {
    return face.main_subject_score >= thresholds.faces.face_mssv_min;
}

std::size_t qualifying_count(std::span<const DuplicateFace> faces,
                             const features::DuplicateThresholds& thresholds) {
    return static_cast<std::size_t>(std::count_if(
        faces.begin(), faces.end(), [&](const auto& f) { return qualifies(f, thresholds); }));
}

// Calls `visit(a, b)` for every aligned face pair in index order: positions up to the
// shorter list at which at least one of the two faces qualifies. Stops when `visit` returns
// false.
template <class Visit>
void for_each_aligned(std::span<const DuplicateFace> a, std::span<const DuplicateFace> b,
                      const features::DuplicateThresholds& thresholds, Visit&& visit) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // One qualifying face is enough. If only position 0 qualifies in one photo and only
        // position 1 in the other, both positions are visited.
        if (!qualifies(a[i], thresholds) && !qualifies(b[i], thresholds)) {
            continue;
        }
        if (!visit(a[i], b[i])) {
            return;
        }
    }
}

// Both neutral scores must lie strictly between the bounds. With bounds 0.3 and 0.7, scores of
// 0.45 and 0.5 are ambiguous, while 0.2 and 0.5 are not.
bool neutral_ambiguous(const data::MouthAssessment& mouth,
                       const features::DuplicateThresholds& thresholds) {
    const float low = thresholds.faces.neutral_ambiguity_low;
    const float high = thresholds.faces.neutral_ambiguity_high;
    return low < mouth.neutral_open && mouth.neutral_open < high && low < mouth.neutral_closed &&
           mouth.neutral_closed < high;
}

// What the faces level knows of one aligned face pair.
struct AlignedFaces {
    // Yaw and pitch are set together, and so are each cosine and its state. The readers test only
    // the first of each two before using both, so a change must keep them paired.
    std::optional<float> yaw_diff;
    std::optional<float> pitch_diff;
    std::optional<float> mouth_cosine;
    std::optional<bool> mouth_state_equal;
    bool mouth_forgiven = false;
    std::optional<float> eye_cosine;
    std::optional<bool> eye_state_equal;
    bool eye_icon_equal = true;
};

AlignedFaces measure_aligned(const DuplicateFace& a, const DuplicateFace& b,
                             const features::DuplicateThresholds& thresholds) {
    AlignedFaces out;
    if (a.head_direction && b.head_direction) {
        out.yaw_diff = std::abs(a.head_direction->yaw - b.head_direction->yaw);
        out.pitch_diff = std::abs(a.head_direction->pitch - b.head_direction->pitch);
    }
    if (a.mouth && b.mouth) {
        const auto va = mouth_vector(*a.mouth);
        const auto vb = mouth_vector(*b.mouth);
        out.mouth_cosine = cosine_similarity(va, vb);
        out.mouth_state_equal = vector_state(va) == vector_state(vb);
        // Both mouths have to be ambiguous; one clear mouth keeps a state mismatch a failure.
        out.mouth_forgiven =
            neutral_ambiguous(*a.mouth, thresholds) && neutral_ambiguous(*b.mouth, thresholds);
    }
    if (a.eyes && b.eyes) {
        const auto va = eye_vector(*a.eyes);
        const auto vb = eye_vector(*b.eyes);
        out.eye_cosine = cosine_similarity(va, vb);
        out.eye_state_equal = vector_state(va) == vector_state(vb);
    }
    // Compared even when eye assessments are absent.
    out.eye_icon_equal = a.eye_icon == b.eye_icon;
    return out;
}

// The first sub-test of one aligned face pair that fails, or Pass.
FilterReason test_aligned(const AlignedFaces& m, const features::DuplicateThresholds& thresholds) {
    const auto& t = thresholds.faces;
    // The order head, mouth, eyes, icon decides which reason is reported when several tests fail.
    // A value exactly at its limit passes.
    if (m.yaw_diff) {
        if (*m.yaw_diff > t.head_yaw_diff_max) {
            return FilterReason::FacesHeadYawDiffExceeded;
        }
        if (*m.pitch_diff > t.head_pitch_diff_max) {
            return FilterReason::FacesHeadPitchDiffExceeded;
        }
    }
    if (m.mouth_cosine) {
        if (*m.mouth_cosine < t.mouth_cosine_min) {
            return FilterReason::FacesMouthCosineBelowMin;
        }
        // Ambiguity excuses only the differing state; the cosine limit above still applies. The
        // eyes below have no such excuse.
        if (!*m.mouth_state_equal && !m.mouth_forgiven) {
            return FilterReason::FacesMouthStateMismatch;
        }
    }
    if (m.eye_cosine) {
        if (*m.eye_cosine < t.eye_cosine_min) {
            return FilterReason::FacesEyeCosineBelowMin;
        }
        if (!*m.eye_state_equal) {
            return FilterReason::FacesEyeStateMismatch;
        }
    }
    if (!m.eye_icon_equal) {
        return FilterReason::FacesEyeIconMismatch;
    }
    return FilterReason::Pass;
}

// The smaller way round a circle of 360 degrees; NaN when the difference itself is NaN.
float wrapped_diff(float x, float y) {
    // 350 and 10 differ by 340, so the result is 20. The angles must lie within 360 degrees of
    // each other, or the second operand turns negative.
    const float d = std::abs(x - y);
    return std::fmin(d, 360.0F - d);
}

// Keeps face order but closes the gaps: if only faces 0 and 2 have angles, face 2 becomes record
// 1.
std::vector<PoseAngles> pose_records(std::span<const DuplicateFace> faces) {
    std::vector<PoseAngles> out;
    for (const auto& face : faces) {
        if (face.pose_angles) {
            out.push_back(*face.pose_angles);
        }
    }
    return out;
}

}  // namespace

bool face_order_less(const DuplicateFace& a, const DuplicateFace& b) {
    // Sorts by vertical centre first, then horizontal centre, with the box edges to separate boxes
    // that share a centre. A box from y 0.2 to 0.4 (centre 0.3) comes before one from 0.1 to 0.7
    // (centre 0.4).
    const std::array<float, 6> ka{
        (a.ymin + a.ymax) * 0.5F, (a.xmin + a.xmax) * 0.5F, a.ymin, a.xmin, a.ymax, a.xmax};
    const std::array<float, 6> kb{
        (b.ymin + b.ymax) * 0.5F, (b.xmin + b.xmax) * 0.5F, b.ymin, b.xmin, b.ymax, b.xmax};
    for (std::size_t i = 0; i < ka.size(); ++i) {
        const auto x = total_order_key(ka[i]);
        const auto y = total_order_key(kb[i]);
        if (x != y) {
            return x < y;
        }
    }
    // The id settles identical boxes, so the order does not depend on how the rows were read.
    return a.face_id < b.face_id;
}

void order_faces(std::vector<DuplicateFace>& faces) {
    // std::sort does not keep equal elements in place, so the repeatable order rests on the id as
    // last key.
    std::sort(faces.begin(), faces.end(), face_order_less);
}

std::array<float, 13> mouth_vector(const data::MouthAssessment& m) {
    // The four kissing scores share one component holding their maximum, so two photos that differ
    // only in the kind of kiss can still have the same state.
    const float kiss = std::fmax(std::fmax(m.kissing, m.one_kissing),
                                 std::fmax(m.almost_kissing, m.obscured_kissing));
    // vector_state returns a position in this list and resolves ties by it, so both photos need
    // the same order, and moving an entry can change which state wins a tie.
    return {m.closed_smile,
            m.mouth_angled_down,
            m.neutral_closed,
            m.open_smile,
            m.open_wide_smile,
            m.open_smile_with_tongue,
            m.open_wide_smile_with_tongue,
            m.neutral_open,
            m.open_not_smiling,
            m.pursed_lips,
            m.tongue_out,
            kiss,
            m.obscured_by_something};
}

// As with the mouth, the position of the largest score is the state: open_eye on top gives 3.
std::array<float, 9> eye_vector(const data::EyeAssessment& e) {
    return {e.mid_blink,
            e.closed_eye,
            e.partially_open_eye,
            e.open_eye,
            e.glasses,
            e.not_in_view,
            e.barely_open,
            e.appears_closed_side_face,
            e.appears_open_side_face};
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    // Vectors that cannot be compared count as unlike, with 0, instead of being read past their
    // end.
    if (a.size() != b.size() || a.empty()) {
        return 0.0F;
    }
    float dot = 0.0F;
    float sa = 0.0F;
    float sb = 0.0F;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        sa += a[i] * a[i];
        sb += b[i] * b[i];
    }
    // A zero vector has no direction, and dividing by its length would give NaN.
    if (sa == 0.0F || sb == 0.0F) {
        return 0.0F;
    }
    // {1,0} and {1,1} give 1 / (1 * 1.414), about 0.707.
    return dot / (std::sqrt(sa) * std::sqrt(sb));
}

std::size_t vector_state(std::span<const float> values) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        // The negated test lets a later equal value win: {0.2, 0.5, 0.5} gives 2. An empty list
        // gives 0.
        if (!(values[best] > values[i])) {
            best = i;
        }
    }
    return best;
}

// Returns the largest body difference and the largest hand difference over all records. Both start
// at 0, so 0 also comes back when every angle is skipped.
std::pair<float, float> keypoint_angle_diffs(std::span<const PoseAngles> a,
                                             std::span<const PoseAngles> b) {
    float body = 0.0F;
    float hand = 0.0F;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t i = 0; i < PoseAngles::kCount; ++i) {
            const float x = a[r].angles[i];
            const float y = b[r].angles[i];
            const bool body_angle = i < PoseAngles::kBodyAngles;
            // A phantom on either side, or negative angles on both, leaves nothing to compare, so
            // the angle has no say.
            if (x == PoseAngles::kPhantom || y == PoseAngles::kPhantom || (x < 0 && y < 0)) {
                continue;
            }
            float diff = 0.0F;
            // An angle that is negative in one photo only counts as the full 360, more than two
            // angles within one turn can differ.
            if ((x < 0) != (y < 0)) {
                diff = 360.0F;
            } else {
                // Body angles are compared directly and hand angles round the circle: 350 against
                // 10 is 340 for a body angle but 20 for a hand angle.
                diff = body_angle ? std::abs(x - y) : wrapped_diff(x, y);
            }
            float& largest = body_angle ? body : hand;
            if (diff > largest) {
                largest = diff;
            }
        }
    }
    return {body, hand};
}

// Differing counts of qualifying faces take precedence, then the ymax check, then the first
// failing aligned pair. None of them ends the measuring: with two qualifying faces against one the
// reason is already fixed, yet the aligned faces are still measured for the assessment.
FilterReason compare_faces(std::span<const DuplicateFace> a, std::span<const DuplicateFace> b,
                           const features::DuplicateThresholds& thresholds,
                           data::DuplicateAssessment& assessment) {
    FilterReason reason = FilterReason::Pass;
    if (qualifying_count(a, thresholds) != qualifying_count(b, thresholds)) {
        reason = FilterReason::FacesMatchCountMismatch;
    } else {
        // Looks at both whole lists, so a qualifying face beyond the end of the shorter list is
        // checked too.
        for (const auto faces : {a, b}) {
            for (const auto& face : faces) {
                if (reason == FilterReason::Pass && qualifies(face, thresholds) &&
                    face.ymax == -1.0F) {
                    reason = FilterReason::FacesYmaxNeg1;
                }
            }
        }
    }

    // The measurements cover every aligned pair, also those after the one that fails.
    Extreme pitch(true);
    Extreme yaw(true);
    Extreme mouth_cosine(false);
    Extreme eye_cosine(false);
    AllOf mouth_equal;
    AllOf eye_equal;
    AllOf icon_equal;
    for_each_aligned(a, b, thresholds, [&](const DuplicateFace& fa, const DuplicateFace& fb) {
        const AlignedFaces m = measure_aligned(fa, fb, thresholds);
        if (m.yaw_diff) {
            yaw.offer(*m.yaw_diff);
            pitch.offer(*m.pitch_diff);
        }
        if (m.mouth_cosine) {
            mouth_cosine.offer(*m.mouth_cosine);
            mouth_equal.offer(*m.mouth_state_equal);
        }
        if (m.eye_cosine) {
            eye_cosine.offer(*m.eye_cosine);
            eye_equal.offer(*m.eye_state_equal);
        }
        icon_equal.offer(m.eye_icon_equal);
        // Only the first failure is kept; later pairs add to the measurements but cannot change
        // the reason.
        if (reason == FilterReason::Pass) {
            reason = test_aligned(m, thresholds);
        }
        return true;
    });
    // Written whatever the reason. A field is absent when no aligned pair had that data on both
    // faces.
    assessment.head_pitch_diff = pitch.value();
    assessment.head_yaw_diff = yaw.value();
    assessment.mouth_cosine_similarity = mouth_cosine.value();
    assessment.mouth_state_equal = mouth_equal.value();
    assessment.eye_cosine_similarity = eye_cosine.value();
    assessment.eye_state_equal = eye_equal.value();
    assessment.eye_icon_equal = icon_equal.value();
    return reason;
}

// Unlike compare_faces, this stops at the first failing pair. If the first pair differs by 2
// degrees in yaw and the second exceeds the limit with 30, the assessment shows 2 although the
// pair is dropped.
FilterReason compare_gaze(std::span<const DuplicateFace> a, std::span<const DuplicateFace> b,
                          const features::DuplicateThresholds& thresholds,
                          data::DuplicateAssessment& assessment) {
    FilterReason reason = FilterReason::Pass;
    bool measured = false;
    for_each_aligned(a, b, thresholds, [&](const DuplicateFace& fa, const DuplicateFace& fb) {
        // A face without a gaze neither fails the pair nor ends the walk.
        if (!fa.gaze || !fb.gaze) {
            return true;
        }
        const float yaw = wrapped_diff(fa.gaze->yaw, fb.gaze->yaw);
        const float pitch = wrapped_diff(fa.gaze->pitch, fb.gaze->pitch);
        if (!measured) {
            // The first aligned pair with a gaze on both faces, not the largest difference.
            assessment.gaze_yaw_diff = yaw;
            assessment.gaze_pitch_diff = pitch;
            measured = true;
        }
        // Yaw is tested first, so it is the reason reported when both exceed their limits.
        if (yaw > thresholds.gaze.gaze_yaw_diff_max) {
            reason = FilterReason::GazeYawDiffExceeded;
        } else if (pitch > thresholds.gaze.gaze_pitch_diff_max) {
            reason = FilterReason::GazePitchDiffExceeded;
        }
        return reason == FilterReason::Pass;
    });
    return reason;
}

FilterReason compare_pose(std::span<const DuplicateFace> a, std::span<const DuplicateFace> b,
                          const features::DuplicateThresholds& thresholds,
                          data::DuplicateAssessment& assessment) {
    // Every face with pose angles takes part, qualifying or not.
    const auto ra = pose_records(a);
    const auto rb = pose_records(b);
    // Records are matched by position, so unequal numbers fail at once, with 360 recorded as the
    // body difference and the hand field left alone.
    if (ra.size() != rb.size()) {
        assessment.keypoint_max_angle_diff = 360.0F;
        return FilterReason::PoseMatchCountMismatch;
    }
    // No angles on either side passes, and the assessment's pose fields stay as they were.
    if (ra.empty()) {
        return FilterReason::Pass;
    }
    const auto [body, hand] = keypoint_angle_diffs(ra, rb);
    // Stored before the limits are tested, so a dropped pair shows both differences even though
    // only one reason is returned.
    assessment.keypoint_max_angle_diff = body;
    assessment.keypoint_hand_max_angle_diff = hand;
    if (body > thresholds.pose.kp_max_abs_diff_max) {
        return FilterReason::PoseBodyKeypointDiffExceeded;
    }
    if (hand > thresholds.pose.kp_hand_max_abs_diff_max) {
        return FilterReason::PoseHandKeypointDiffExceeded;
    }
    return FilterReason::Pass;
}

}  // namespace tavo::engine::duplicates
