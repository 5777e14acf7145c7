#pragma once
// A detected face in a photo, its per-face assessments, and their JSON forms.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face_labels.hpp"

namespace tavo::data {

struct Resource;
class JsonTextWriter;

// One row of `faces`.
struct Face {
    base::Uuid id;
    base::Uuid asset_id;
    float xmin = 0;
    float xmax = 0;
    float ymin = 0;
    float ymax = 0;
    float objness = 0;
    float class_ = 0;  // the detection class score, column and key `class`
    bool background = false;
    std::optional<std::int32_t> tracking_id;
    std::optional<base::Uuid> body_id;
    std::optional<FaceContext> context;
    std::optional<Description> description;
    std::optional<Icon> eye_icon;
    std::optional<Color> eye_icon_color;
    std::optional<FaceAssessmentRating> assessment_rating;
    std::optional<base::Uuid> person_id;
    std::optional<std::int32_t> area_px;

    // The served JSON:API resource of type "face": thirteen attributes, always present
    // (null when absent), and the `asset`, `body` and `person` relationships.
    [[nodiscard]] Resource serialize() const;
    // "Face { id: Uuid { wrapped: … }, asset_id: …, xmin: 0.1, …, area_px: None }", the
    // labels by their texts; for error messages that name the faces they were about.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const Face&, const Face&) = default;
};

// "[Face { … }, Face { … }]".
std::string faces_debug(std::span<const Face> faces);

// Nine class probabilities of the eye model (`eye_assessments`).
struct EyeAssessment {
    base::Uuid id;
    base::Uuid face_id;
    float closed_eye = 0;
    float glasses = 0;
    float mid_blink = 0;
    float open_eye = 0;
    float partially_open_eye = 0;
    float not_in_view = 0;
    float barely_open = 0;
    float appears_closed_side_face = 0;
    float appears_open_side_face = 0;

    // A new assessment of `face` from the eye model's nine class values, taken in the
    // model's class order (mid_blink, closed_eye, partially_open_eye, open_eye, glasses,
    // not_in_view, barely_open, appears_closed_side_face, appears_open_side_face). Any
    // other number of values fails.
    static base::Result<EyeAssessment> from_classes(const Face& face,
                                                    std::span<const float> classes);

    friend bool operator==(const EyeAssessment&, const EyeAssessment&) = default;
};

// `focus_assessments`: six class probabilities and the derived scores.
struct FocusAssessment {
    base::Uuid id;
    base::Uuid face_id;
    float terrible = 0;
    float bad = 0;
    float soft = 0;
    float ok = 0;
    float good = 0;
    float perfect = 0;
    std::optional<float> score;
    std::optional<std::int32_t> user_facing_score;

    // The score the six probabilities give, 0 to 100: the classes weigh 0, 0.2, 0.4, 0.6,
    // 0.8 and 1, summed in class order, times 100.
    [[nodiscard]] float score_from_classes() const;
    // The 0 to 10 score shown to users for a 0 to 100 score: 10 from 91, 9 from 84, then
    // 76, 68, 56, 47, 39, 31, 21 and 8 down to 1; below 8, and NaN, give 0.
    static std::int32_t user_facing_score_of(float score);

    friend bool operator==(const FocusAssessment&, const FocusAssessment&) = default;
};

// `mouth_assessments`: seventeen class probabilities.
struct MouthAssessment {
    base::Uuid id;
    base::Uuid face_id;
    float closed_smile = 0;
    float mouth_angled_down = 0;
    float neutral_closed = 0;
    float open_smile = 0;
    float open_wide_smile = 0;
    float open_smile_with_tongue = 0;
    float open_wide_smile_with_tongue = 0;
    float neutral_open = 0;
    float open_not_smiling = 0;
    float pursed_lips = 0;
    float tongue_out = 0;
    float kissing = 0;
    float obscured_by_something = 0;
    float one_kissing = 0;
    float almost_kissing = 0;
    float obscured_kissing = 0;
    float intention_to_kiss = 0;

    friend bool operator==(const MouthAssessment&, const MouthAssessment&) = default;
};

// `head_directions`.
struct HeadDirection {
    base::Uuid id;
    base::Uuid face_id;
    float pitch = 0;
    float yaw = 0;

    friend bool operator==(const HeadDirection&, const HeadDirection&) = default;
};

// `looking_down_assessments`.
struct LookingDownAssessment {
    base::Uuid id;
    base::Uuid face_id;
    bool looking_down = false;

    friend bool operator==(const LookingDownAssessment&, const LookingDownAssessment&) = default;
};

// `main_subject_assessments`, keyed by the face.
struct MainSubjectAssessment {
    base::Uuid face_id;
    float main = 0;
    float secondary = 0;
    float not_important = 0;
    float prob_main = 0;
    float prob_secondary = 0;
    float prob_unimportant = 0;

    friend bool operator==(const MainSubjectAssessment&, const MainSubjectAssessment&) = default;
};

// What the machine-learning upload writes for one face of a photo.
struct FaceUploadElement {
    Face face;
    std::optional<std::string> person_name;
    EyeAssessment eyes;
    FocusAssessment focus;
    MouthAssessment mouth;
    std::optional<HeadDirection> head_direction;
    std::optional<LookingDownAssessment> looking_down;
    std::optional<MainSubjectAssessment> subject_significance;

    // One JSON object with its keys in fixed order, hyphenated ids and floats in their
    // shortest single-precision form (not-finite floats as null).
    void write(JsonTextWriter& out) const;
    [[nodiscard]] std::string to_json_text() const;
};

// Three probabilities summing to one, in single precision; the maximum is subtracted
// before exponentiation so large inputs do not overflow.
std::array<float, 3> softmax3(float a, float b, float c);

}  // namespace tavo::data
