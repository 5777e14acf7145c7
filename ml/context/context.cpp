/*
 * Gives each face of a photo a context, such as a direct shot or a kiss, and from that and its eye
 * code a rating, colour, icon and description. apply_image_context drives the work over one
 * ContextImage, changing its faces in place. It first derives per-face classes and the photo's
 * group type, then compares faces with each other, and last settles each face's context and looks
 * up the outcome table. The steps communicate only through fields of the image and its faces, so
 * their order matters: later ones read what earlier ones wrote.
 */
#include "ml/context/context.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"

namespace tavo::ml::context {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::inference::common::context";

// rating / colour / icon / description codes of one table cell.
struct Cell {
    // The four codes are cast unchecked to their enums in face_context_outcome, so these numbers
    // must stay in step with the enum values.
    std::uint8_t rating;
    std::uint8_t color;
    std::uint8_t icon;
    std::uint8_t description;
};

using Row = std::array<Cell, 11>;

// Rows by context state, columns by eye code 0 to 10.
constexpr std::array<Row, 15> kOutcomes = {{
    // 0 Default
    {{{2, 2, 6, 6},
      {4, 0, 1, 1},
      {4, 0, 2, 2},
      {3, 1, 3, 3},
      {2, 2, 4, 4},
      {0, 4, 7, 7},
      {2, 1, 0, 0},
      {2, 2, 5, 5},
      {2, 3, 18, 50},
      {2, 1, 17, 51},
      {2, 1, 0, 0}}},
    // 1 Level shot
    {{{1, 4, 6, 8},
      {4, 0, 1, 1},
      {4, 0, 2, 2},
      {3, 1, 3, 3},
      {2, 2, 4, 4},
      {0, 4, 7, 7},
      {2, 2, 0, 0},
      {1, 3, 5, 5},
      {1, 3, 18, 50},
      {3, 1, 17, 51},
      {2, 2, 0, 0}}},
    // 2 Level shot side face
    {{{2, 2, 6, 6},
      {4, 0, 1, 1},
      {4, 0, 2, 2},
      {3, 1, 3, 3},
      {2, 2, 4, 4},
      {0, 4, 7, 7},
      {2, 1, 0, 0},
      {1, 3, 5, 5},
      {2, 3, 18, 50},
      {3, 1, 17, 51},
      {2, 1, 0, 0}}},
    // 3 Direct shot
    {{{0, 4, 6, 8},
      {4, 0, 1, 1},
      {4, 0, 2, 2},
      {3, 1, 3, 3},
      {2, 2, 4, 4},
      {0, 4, 7, 7},
      {2, 2, 0, 0},
      {1, 3, 5, 5},
      {0, 3, 18, 50},
      {3, 1, 17, 51},
      {2, 2, 0, 0}}},
    // 4 Big smile
    {{{2, 2, 9, 14},
      {3, 0, 1, 9},
      {3, 1, 8, 10},
      {3, 1, 8, 11},
      {3, 1, 8, 12},
      {0, 4, 7, 7},
      {2, 2, 0, 0},
      {2, 2, 8, 13},
      {2, 2, 9, 52},
      {3, 1, 8, 53},
      {2, 2, 0, 0}}},
    // 5 Looking down
    {{{2, 1, 10, 15},
      {3, 0, 10, 15},
      {3, 1, 10, 15},
      {3, 1, 10, 15},
      {3, 1, 10, 15},
      {0, 4, 7, 7},
      {2, 1, 0, 0},
      {2, 2, 10, 15},
      {2, 1, 10, 15},
      {3, 1, 10, 15},
      {2, 1, 0, 0}}},
    // 6 Looking at each other
    {{{1, 4, 6, 8},
      {4, 0, 1, 1},
      {4, 0, 2, 2},
      {3, 1, 3, 3},
      {2, 2, 4, 4},
      {0, 4, 7, 7},
      {2, 2, 0, 0},
      {1, 3, 5, 5},
      {1, 3, 18, 50},
      {3, 1, 17, 51},
      {2, 2, 0, 0}}},
    // 7 Looking away
    {{{2, 1, 12, 18},
      {2, 1, 12, 18},
      {2, 1, 12, 18},
      {2, 1, 12, 18},
      {2, 1, 12, 18},
      {2, 1, 12, 18},
      {2, 1, 12, 18},
      {2, 1, 12, 18},
      {2, 1, 12, 18},
      {2, 1, 12, 18},
      {2, 1, 12, 18}}},
    // 8 Close
    {{{1, 3, 11, 16},
      {3, 1, 11, 16},
      {3, 1, 11, 16},
      {3, 1, 11, 16},
      {2, 2, 11, 16},
      {0, 4, 7, 7},
      {3, 1, 0, 0},
      {1, 3, 11, 16},
      {1, 3, 11, 16},
      {3, 1, 11, 16},
      {3, 1, 0, 0}}},
    // 9 Very close
    {{{2, 1, 11, 17},
      {2, 1, 11, 17},
      {2, 1, 11, 17},
      {2, 1, 11, 17},
      {2, 1, 11, 17},
      {0, 4, 7, 7},
      {2, 1, 0, 0},
      {2, 2, 11, 17},
      {2, 1, 11, 17},
      {2, 1, 11, 17},
      {2, 1, 0, 0}}},
    // 10 Posed group
    {{{0, 4, 6, 25},
      {4, 0, 1, 20},
      {4, 0, 2, 21},
      {3, 1, 3, 22},
      {2, 2, 4, 23},
      {0, 4, 7, 26},
      {1, 4, 0, 19},
      {1, 3, 5, 24},
      {0, 4, 6, 58},
      {4, 0, 2, 59},
      {1, 4, 0, 19}}},
    // 11 Kissing
    {{{4, 0, 16, 40},
      {3, 0, 1, 35},
      {2, 2, 15, 36},
      {2, 2, 15, 37},
      {2, 2, 15, 38},
      {0, 4, 7, 41},
      {2, 1, 0, 34},
      {3, 1, 15, 39},
      {4, 0, 16, 56},
      {2, 2, 15, 57},
      {2, 1, 0, 34}}},
    // 12 Laughing
    {{{2, 2, 14, 32},
      {3, 1, 1, 27},
      {3, 1, 13, 28},
      {3, 1, 13, 29},
      {3, 1, 13, 30},
      {0, 4, 7, 33},
      {2, 2, 0, 0},
      {2, 2, 13, 31},
      {2, 2, 14, 54},
      {3, 1, 13, 55},
      {2, 2, 0, 0}}},
    // 13 Hugging
    {{{2, 2, 6, 6},
      {4, 0, 1, 1},
      {4, 0, 2, 2},
      {3, 1, 3, 3},
      {2, 2, 4, 4},
      {0, 4, 7, 7},
      {2, 1, 0, 0},
      {2, 2, 5, 5},
      {2, 3, 18, 50},
      {2, 1, 17, 51},
      {2, 1, 0, 0}}},
    // 14 Candid group
    {{{0, 4, 6, 48},
      {4, 0, 1, 43},
      {4, 0, 2, 44},
      {3, 1, 3, 45},
      {2, 2, 4, 46},
      {0, 4, 7, 49},
      {2, 2, 0, 42},
      {1, 3, 5, 47},
      {0, 4, 6, 60},
      {4, 0, 2, 61},
      {2, 2, 0, 42}}},
}};

// Both bounds are excluded, so a yaw of exactly 35 or 80 does not count as turned; NaN does not
// either.
bool in_open(float v, float lo, float hi) { return v > lo && v < hi; }

// Yaw turned to one side by a looking-at-each-other angle.
bool turned_left(float yaw) { return in_open(yaw, -80.0f, -35.0f); }
bool turned_right(float yaw) { return in_open(yaw, 35.0f, 80.0f); }

float centre_x(const ContextFace& f) { return f.xmin + (f.xmax - f.xmin) * 0.5f; }
float centre_y(const ContextFace& f) { return f.ymin + (f.ymax - f.ymin) * 0.5f; }

// Measured in the units of the box coordinates, so callers compare it with a face height.
float centre_distance(const ContextFace& a, const ContextFace& b) {
    const float dx = centre_x(a) - centre_x(b);
    const float dy = centre_y(a) - centre_y(b);
    return std::sqrt(dx * dx + dy * dy);
}

// The clamps at zero make disjoint boxes score 0 instead of multiplying two negative gaps into a
// false overlap. Two 0.2 squares shifted by 0.1 in x share 0.02 of a 0.06 union, about 0.33.
float intersection_over_union(const ContextFace& a, const ContextFace& b) {
    const float w = std::max(0.0f, std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin));
    const float h = std::max(0.0f, std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin));
    const float intersection = w * h;
    const float area_a = (a.xmax - a.xmin) * (a.ymax - a.ymin);
    const float area_b = (b.xmax - b.xmin) * (b.ymax - b.ymin);
    return intersection / (area_a + area_b - intersection);
}

// Replaces the eye code itself, so the table lookup later uses the column for mostly open eyes.
// Both limits are strict, and a face without an eye code is left alone.
void mark_mostly_open_eyes(ContextFace& f) {
    if (!f.eye_expression) return;
    if ((*f.eye_expression == eye::kOpen && f.eye_probability(EyeClass::PartiallyOpenEye) > 0.2f) ||
        (*f.eye_expression == eye::kPartiallyOpen && f.eye_probability(EyeClass::OpenEye) > 0.14f))
        f.eye_expression = eye::kMostlyOpen;
}

// The limits descend and the first one reached decides: a focus of 0.70 becomes 70, passes 68 at
// index 3 and gives class 7. Anything under 8, and NaN, gives 0.
float focus_class_of(float focus) {
    const float v = focus * 100.0f;
    constexpr std::array<float, 10> kLimits = {91, 84, 76, 68, 56, 47, 39, 31, 21, 8};
    for (std::size_t i = 0; i < kLimits.size(); ++i) {
        if (v >= kLimits[i]) return static_cast<float>(10 - i);
    }
    return 0.0f;
}

// The signs are dropped, so left and right count alike. Pitch alone can make a head turned but not
// turned away: pitch 45 with yaw 0 fails the first two tests and passes the third.
std::uint8_t head_direction_state_of(float pitch, float yaw) {
    const float p = std::fabs(pitch);
    const float y = std::fabs(yaw);
    if (y <= 25.0f && p <= 15.0f) return head::kFacing;
    if (y < 45.0f && p < 40.0f) return head::kSlightlyTurned;
    if (y < 98.0f) return head::kTurned;
    return head::kTurnedAway;
}

// A single face under 0.75 makes the photo Unknown, however many strong subjects surround it.
ContextType context_type_of(const std::vector<ContextFace>& faces) {
    if (faces.size() < 3) return ContextType::Unknown;
    if (!std::all_of(faces.begin(), faces.end(),
                     [](const ContextFace& f) { return f.main_subject >= 0.75f; }))
        return ContextType::Unknown;
    const auto frontal = std::count_if(faces.begin(), faces.end(), [](const ContextFace& f) {
        return std::fabs(f.pitch) < 20.0f && std::fabs(f.yaw) < 30.0f;
    });
    // The share must exceed 80 percent: of five faces all five must be frontal, of six at least
    // five.
    return static_cast<float>(frontal) > 0.8f * static_cast<float>(faces.size())
               ? ContextType::PosedGroupShot
               : ContextType::CandidGroupShotCandidate;
}

// Two main subjects, one facing the camera and one turned: decides how much the turned one
// still counts as a main subject.
void apply_couple_rule(ContextImage& image) {
    // The pointers reach into image.faces, so the vector must not grow or shrink while they are in
    // use.
    std::vector<ContextFace*> mains;
    for (auto& f : image.faces) {
        if (f.main_subject >= 0.99f) mains.push_back(&f);
    }
    if (mains.size() != 2) return;
    ContextFace& a = *mains[0];
    ContextFace& b = *mains[1];
    const float ya = std::fabs(a.yaw);
    const float yb = std::fabs(b.yaw);
    // No face can be within 15 and beyond 40 degrees at once, so this demands one of each. It also
    // means the two yaws differ and the turned one is at least 40.
    if (!((ya <= 15.0f || yb <= 15.0f) && (ya >= 40.0f || yb >= 40.0f))) return;

    ContextFace& big = a.height() > b.height() ? a : b;
    ContextFace& other = &big == &a ? b : a;
    ContextFace& turned = std::fabs(big.yaw) > std::fabs(other.yaw) ? big : other;
    const float w = std::fabs(turned.yaw);

    std::uint8_t outcome = 0;
    std::uint8_t adjustment = 0;
    // The first matching branch wins, so an obscured mouth is judged before angle and distance. A
    // missing mouth code matches neither mouth test.
    if (turned.mouth_expression == mouth::kObscuredBySomething) {
        if (w <= 96.5f) {
            // 0.9 still passes the main-subject tests of the gaze and overlap steps.
            turned.main_subject = 0.9f;
            outcome = 1;
            adjustment = 1;
        } else {
            // 0.7 takes the face out of the looker count and the overlap and closeness checks.
            turned.main_subject = 0.7f;
            outcome = 2;
            adjustment = 2;
        }
    } else if (w > 73.5f) {
        turned.main_subject = 0.9f;
        outcome = 7;
        adjustment = 1;
    } else if (centre_distance(big, other) / big.height() > 1.077107f) {
        // Distance is scaled by the larger face's height: 0.22 apart at a height of 0.2 is 1.1,
        // beyond the limit. The turned face keeps its main_subject value.
        outcome = 6;
        adjustment = 0;
    } else if (turned.mouth_expression == mouth::kKissingSecond) {
        turned.main_subject = 0.9f;
        outcome = 3;
        adjustment = 1;
    } else if (w > 60.5f) {
        turned.main_subject = 0.9f;
        outcome = 5;
        adjustment = 1;
    } else {
        // Reached with a yaw from 40 to 60.5 and the faces near each other; the turned face keeps
        // its full weight.
        outcome = 4;
        adjustment = 0;
    }
    image.couple_rule = outcome;
    image.couple_adjustment = adjustment;
}

// Later steps only raise the pair flags and may skip the level flags and the eye results, so
// values from an earlier run would survive without this. Fields computed before this call, such as
// head_direction_state and main_subject, are left out on purpose of keeping them.
void reset_outputs(ContextFace& f) {
    f.assessment_rating = FaceAssessmentRating::Neutral;
    f.eye_icon_color.reset();
    f.face_context = FaceContext::Default;
    f.eye_icon.reset();
    f.description.reset();
    f.looking_at_each_other = false;
    f.overlapping = false;
    f.close = false;
    f.level_frontal = false;
    f.level = false;
    f.level_side = false;
    f.looking_down = false;
}

void mark_looking_at_each_other(std::vector<ContextFace>& faces) {
    const auto lookers = std::count_if(faces.begin(), faces.end(), [](const ContextFace& f) {
        return f.main_subject >= 0.9f && std::fabs(f.pitch) < 15.0f &&
               (turned_left(f.yaw) || turned_right(f.yaw));
    });
    // Only two to six candidate lookers are considered; outside that range no face is marked.
    if (lookers < 2 || lookers > 6) return;
    std::optional<float> largest_left_xmin;
    std::optional<float> smallest_right_xmin;
    // Unlike the count above, this pass takes in every turned face, whatever its main_subject or
    // pitch.
    for (const auto& f : faces) {
        if (turned_left(f.yaw))
            largest_left_xmin = std::max(largest_left_xmin.value_or(f.xmin), f.xmin);
        if (turned_right(f.yaw))
            smallest_right_xmin = std::min(smallest_right_xmin.value_or(f.xmin), f.xmin);
    }
    if (!largest_left_xmin || !smallest_right_xmin) return;
    for (auto& f : faces) {
        // A face is marked when one turned the opposite way lies on the side it must face. A
        // left-turned face at 0.6 and a right-turned one at 0.3 are both marked; with the
        // positions swapped neither is.
        if ((turned_left(f.yaw) && f.xmin > *smallest_right_xmin) ||
            (turned_right(f.yaw) && f.xmin < *largest_left_xmin))
            f.looking_at_each_other = true;
    }
}

void mark_overlap_and_closeness(std::vector<ContextFace>& faces) {
    std::vector<ContextFace*> mains;
    for (auto& f : faces) {
        if (f.main_subject >= 0.9f) mains.push_back(&f);
    }
    // Overlap is only judged in photos with few main subjects; in a crowd every face
    // touches another.
    const bool judge_overlap = mains.size() <= 10;
    for (std::size_t i = 0; i < mains.size(); ++i) {
        for (std::size_t j = i + 1; j < mains.size(); ++j) {
            ContextFace& a = *mains[i];
            ContextFace& b = *mains[j];
            // Entries that compare equal are passed over, since a repeated face would otherwise
            // overlap itself at distance 0.
            if (a == b) continue;
            if (judge_overlap && intersection_over_union(a, b) > 0.01f) {
                a.overlapping = true;
                b.overlapping = true;
            }
            // The smaller face sets the reach: heights of 0.2 and 0.1 allow 0.081 between centres.
            // Closeness is judged in crowds too, unlike overlap.
            const float reach = 0.81f * std::min(std::fabs(a.height()), std::fabs(b.height()));
            if (centre_distance(a, b) <= reach) {
                a.close = true;
                b.close = true;
            }
        }
    }
}

bool is_kissing_mouth(std::uint8_t code) { return code < 4 || code == mouth::kKissingSecond; }

// The context is settled by overwriting: each later test that holds replaces the earlier choice,
// so moving a test changes its priority. Relies on the pair flags, head direction and group type
// being set already.
void set_face_context(const ContextImage& image, std::size_t index, ContextFace& f) {
    // Outside this pitch range the three level flags keep the false that reset_outputs gave them.
    if (f.pitch > -5.0f && f.pitch < 9.0f) {
        const float y = std::fabs(f.yaw);
        f.level_frontal = y < 7.0f;
        f.level = y < 20.0f;
        f.level_side = y > 20.0f && y < 70.0f;
    }
    // This pitch range does not meet the level range above, so a face is never both level and
    // looking down.
    f.looking_down = f.pitch >= -50.0f && f.pitch <= -9.0f && std::fabs(f.yaw) < 38.0f;

    FaceContext c = FaceContext::Default;
    // Frontal is tested ahead of level because a yaw under 7 satisfies both.
    if (f.level_frontal) {
        c = FaceContext::DirectShot;
    } else if (f.level_side) {
        c = FaceContext::LevelShotSideFace;
    } else if (f.level) {
        c = FaceContext::LevelShot;
    }
    if (f.mouth_expression == mouth::kOpenWideSmile ||
        f.mouth_expression == mouth::kOpenSmileWithTongue)
        c = FaceContext::BigSmile;
    if (f.looking_down) c = FaceContext::LookingDown;
    if (f.looking_at_each_other) {
        c = FaceContext::LookingAtEachOther;
        // Closeness only counts here for faces that look at each other.
        if (f.close) c = FaceContext::Close;
    }
    // Overlap alone is not enough: the face must also be in a looking pair or have a turned head.
    if (f.overlapping && (f.looking_at_each_other || f.head_direction_state == head::kTurned))
        c = FaceContext::VeryClose;
    if (f.head_direction_state == head::kTurnedAway) c = FaceContext::LookingAway;
    // Only the posed type overrides the context; a candid group candidate leaves it as it is.
    if (image.context_type == ContextType::PosedGroupShot) c = FaceContext::PosedGroup;
    // Tested last, so kissing or laughing wins even in a posed group or on a face turned away.
    if (f.mouth_expression) {
        if (is_kissing_mouth(*f.mouth_expression)) {
            c = FaceContext::Kissing;
        } else if (*f.mouth_expression == mouth::kOpenWideSmileWithTongue) {
            c = FaceContext::Laughing;
        }
    }
    // Stored before the eye check, so a face without an eye code still gets its context, while its
    // rating stays Neutral and its icon, colour and description stay empty.
    f.face_context = c;

    if (!f.eye_expression) {
        TAVO_WARN(kTarget, "image '{}' face {} is missing eye expression", debug_name(image.name),
                  index);
        return;
    }
    const FaceOutcome outcome = face_context_outcome(c, *f.eye_expression);
    f.assessment_rating = outcome.assessment_rating;
    f.eye_icon_color = outcome.eye_icon_color;
    f.eye_icon = outcome.eye_icon;
    f.description = outcome.description;
}

}  // namespace

// The context's numeric value picks the row and the eye code the column. Row 4 with eye code 1
// gives rating 3, colour 0, icon 1 and description 9.
FaceOutcome face_context_outcome(FaceContext context, std::uint8_t eye_expression) {
    const auto row = static_cast<std::size_t>(context);
    // Codes past the last column share the not-in-view column, which keeps the unchecked column
    // index in range. The row index goes through at, which throws when the context has no row.
    const std::size_t column =
        eye_expression > eye::kNotInViewSecond ? eye::kNotInView : eye_expression;
    const Cell cell = kOutcomes.at(row)[column];
    return FaceOutcome{static_cast<FaceAssessmentRating>(cell.rating),
                       static_cast<Color>(cell.color), static_cast<Icon>(cell.icon),
                       static_cast<Description>(cell.description)};
}

void apply_image_context(ContextImage& image) {
    auto& faces = image.faces;
    for (auto& f : faces) mark_mostly_open_eyes(f);
    for (auto& f : faces) f.focus_class = focus_class_of(f.focus);
    for (auto& f : faces) f.head_direction_state = head_direction_state_of(f.pitch, f.yaw);
    // Has to precede the couple rule, which can lower a face to 0.7 and so push it under the 0.75
    // that a group type requires.
    image.context_type = context_type_of(faces);
    apply_couple_rule(image);
    // Clears the outputs just ahead of the two marking steps, which would lose their flags if it
    // ran after them.
    for (auto& f : faces) reset_outputs(f);
    mark_looking_at_each_other(faces);
    mark_overlap_and_closeness(faces);
    for (std::size_t i = 0; i < faces.size(); ++i) set_face_context(image, i, faces[i]);
}

// Tells a missing name from an empty one in log lines. Quotes and backslashes get a backslash in
// front, so the closing quote stays recognisable; other characters pass unchanged.
std::string debug_name(const std::optional<std::string>& name) {
    if (!name) return "None";
    std::string out = "Some(\"";
    for (const char c : *name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

}  // namespace tavo::ml::context
