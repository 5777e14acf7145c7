/*
 * Renders detected faces in three forms and computes the small scores that go with them.
 * Face::debug gives a log-like text, Face::serialize a JSON:API resource, and
 * FaceUploadElement::write streams one nested object joining a face with its eye, focus and mouth
 * values. EyeAssessment::from_classes turns raw model output into named fields. The focus
 * functions reduce class weights to a score and then to a step from 0 to 10, and softmax3
 * normalises three values. A new Face field has to be added to each of the three renderings
 * separately.
 */
#include "data/face.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "data/asset.hpp"
#include "data/debug_text.hpp"
#include "data/json_text.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::data {
namespace {

using nlohmann::json;

// to_text is picked by overload from the label's type, so one template serves the different label
// enumerations.
template <typename E>
json label_json(const std::optional<E>& v) {
    return v ? json(to_text(*v)) : json(nullptr);
}

// The streaming counterpart of label_json. It writes a value only, so the caller must have written
// the key just before.
template <typename E>
void write_face_label(JsonTextWriter& w, const std::optional<E>& v) {
    if (v) {
        w.string(to_text(*v));
    } else {
        w.null();
    }
}

}  // namespace

std::string Face::debug() const {
    using detail::optional_debug;
    // The generic parameter lets this one lambda serve label types that differ, and the copy into
    // std::string lets optional_debug join it to its literals.
    const auto label = [](auto v) { return std::string(to_text(v)); };
    const auto uuid = [](const base::Uuid& v) { return uuid_debug(v); };
    const auto i32 = [](std::int32_t v) { return std::to_string(v); };
    std::string out = "Face { id: " + uuid_debug(id);
    out += ", asset_id: " + uuid_debug(asset_id);
    out += ", xmin: " + detail::f32_debug(xmin);
    out += ", xmax: " + detail::f32_debug(xmax);
    out += ", ymin: " + detail::f32_debug(ymin);
    out += ", ymax: " + detail::f32_debug(ymax);
    out += ", objness: " + detail::f32_debug(objness);
    out += ", class: " + detail::f32_debug(class_);
    out += std::string(", background: ") + (background ? "true" : "false");
    out += ", tracking_id: " + optional_debug(tracking_id, i32);
    out += ", body_id: " + optional_debug(body_id, uuid);
    out += ", context: " + optional_debug(context, label);
    out += ", description: " + optional_debug(description, label);
    out += ", eye_icon: " + optional_debug(eye_icon, label);
    out += ", eye_icon_color: " + optional_debug(eye_icon_color, label);
    out += ", assessment_rating: " + optional_debug(assessment_rating, label);
    out += ", person_id: " + optional_debug(person_id, uuid);
    out += ", area_px: " + optional_debug(area_px, i32);
    out += " }";
    return out;
}

std::string faces_debug(std::span<const Face> faces) {
    std::string out = "[";
    // The separator goes before each element except the first, so an empty span gives "[]" and one
    // face has no comma.
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (i > 0) out += ", ";
        out += faces[i].debug();
    }
    out += "]";
    return out;
}

// Absent optional attributes are written as null, whereas an absent body or person leaves out its
// relationship altogether. Readers must therefore expect these two relationship keys to be
// missing.
Resource Face::serialize() const {
    Resource res;
    res.type = "face";
    res.id = id.to_simple();
    json& attrs = res.attributes;
    attrs["xmin"] = widened(xmin);
    attrs["xmax"] = widened(xmax);
    attrs["ymin"] = widened(ymin);
    attrs["ymax"] = widened(ymax);
    attrs["objness"] = widened(objness);
    attrs["class"] = widened(class_);
    attrs["background"] = background;
    attrs["tracking_id"] = tracking_id ? json(*tracking_id) : json(nullptr);
    attrs["context"] = label_json(context);
    attrs["description"] = label_json(description);
    attrs["eye_icon"] = label_json(eye_icon);
    attrs["eye_icon_color"] = label_json(eye_icon_color);
    attrs["assessment_rating"] = label_json(assessment_rating);
    res.set_relationship("asset", "asset", asset_id.to_simple());
    if (body_id) res.set_relationship("body", "body", body_id->to_simple());
    if (person_id) res.set_relationship("person", "person", person_id->to_simple());
    return res;
}

// The length is checked before any indexing, so too few or too many values give an error naming
// the face. Each successful call draws a new random id, so two calls for the same face produce
// distinct records.
base::Result<EyeAssessment> EyeAssessment::from_classes(const Face& face,
                                                        std::span<const float> classes) {
    if (classes.size() != 9) {
        return base::Error::format("eye model gave {} class values for face {}, expected 9",
                                   classes.size(), face.id.to_hyphenated());
    }
    EyeAssessment eyes;
    eyes.id = base::Uuid::new_v4();
    eyes.face_id = face.id;
    // The index fixes the meaning of each value, so this order must follow the model's output. It
    // differs from the key order used in FaceUploadElement::write, and the two should not be
    // aligned with each other.
    eyes.mid_blink = classes[0];
    eyes.closed_eye = classes[1];
    eyes.partially_open_eye = classes[2];
    eyes.open_eye = classes[3];
    eyes.glasses = classes[4];
    eyes.not_in_view = classes[5];
    eyes.barely_open = classes[6];
    eyes.appears_closed_side_face = classes[7];
    eyes.appears_open_side_face = classes[8];
    return eyes;
}

// Writes keys and values strictly in turn, so each key needs exactly one value before the next key
// or the closing brace. Ids are hyphenated here, unlike the simple form in Face::serialize.
// Missing optional parts appear as null, which keeps the set of keys the same for each face.
void FaceUploadElement::write(JsonTextWriter& w) const {
    w.begin_object();
    w.key("face_id").string(face.id.to_hyphenated());
    w.key("person_id");
    if (face.person_id) {
        w.string(face.person_id->to_hyphenated());
    } else {
        w.null();
    }
    w.key("person_name").string_or_null(person_name);
    w.key("xmin").f32(face.xmin);
    w.key("xmax").f32(face.xmax);
    w.key("ymin").f32(face.ymin);
    w.key("ymax").f32(face.ymax);
    w.key("objness").f32(face.objness);
    w.key("class").f32(face.class_);
    w.key("background").boolean(face.background);
    w.key("tracking_id").integer_or_null(face.tracking_id);
    w.key("context");
    write_face_label(w, face.context);
    w.key("description");
    write_face_label(w, face.description);
    w.key("eye_icon");
    write_face_label(w, face.eye_icon);
    w.key("eye_icon_color");
    write_face_label(w, face.eye_icon_color);
    w.key("assessment_rating");
    write_face_label(w, face.assessment_rating);

    w.key("eyes").begin_object();
    w.key("closed_eye").f32(eyes.closed_eye);
    w.key("glasses").f32(eyes.glasses);
    w.key("mid_blink").f32(eyes.mid_blink);
    w.key("open_eye").f32(eyes.open_eye);
    w.key("partially_open_eye").f32(eyes.partially_open_eye);
    w.key("not_in_view").f32(eyes.not_in_view);
    w.key("barely_open").f32(eyes.barely_open);
    w.key("appears_closed_side_face").f32(eyes.appears_closed_side_face);
    w.key("appears_open_side_face").f32(eyes.appears_open_side_face);
    w.end_object();

    w.key("focus").begin_object();
    w.key("terrible").f32(focus.terrible);
    w.key("bad").f32(focus.bad);
    w.key("soft").f32(focus.soft);
    w.key("ok").f32(focus.ok);
    w.key("good").f32(focus.good);
    w.key("perfect").f32(focus.perfect);
    // The class values are plain floats, but the score and its user-facing step may be absent and
    // then become null.
    w.key("score").f32_or_null(focus.score);
    w.key("user_facing_score").integer_or_null(focus.user_facing_score);
    w.end_object();

    w.key("mouth").begin_object();
    w.key("closed_smile").f32(mouth.closed_smile);
    w.key("mouth_angled_down").f32(mouth.mouth_angled_down);
    w.key("neutral_closed").f32(mouth.neutral_closed);
    w.key("open_smile").f32(mouth.open_smile);
    w.key("open_wide_smile").f32(mouth.open_wide_smile);
    w.key("open_smile_with_tongue").f32(mouth.open_smile_with_tongue);
    w.key("open_wide_smile_with_tongue").f32(mouth.open_wide_smile_with_tongue);
    w.key("neutral_open").f32(mouth.neutral_open);
    w.key("open_not_smiling").f32(mouth.open_not_smiling);
    w.key("pursed_lips").f32(mouth.pursed_lips);
    w.key("tongue_out").f32(mouth.tongue_out);
    w.key("kissing").f32(mouth.kissing);
    w.key("obscured_by_something").f32(mouth.obscured_by_something);
    w.key("one_kissing").f32(mouth.one_kissing);
    w.key("almost_kissing").f32(mouth.almost_kissing);
    w.key("obscured_kissing").f32(mouth.obscured_kissing);
    w.key("intention_to_kiss").f32(mouth.intention_to_kiss);
    w.end_object();

    w.key("head_direction");
    // Tests the optional before reading it; the key is already written, so the else branch must
    // supply a null.
    if (head_direction) {
        w.begin_object();
        w.key("pitch").f32(head_direction->pitch);
        w.key("yaw").f32(head_direction->yaw);
        w.end_object();
    } else {
        w.null();
    }

    w.key("looking_down");
    if (looking_down) {
        // The flag sits in an object of its own under the same name, giving
        // {"looking_down":{"looking_down":true}}, or null in place of the outer object when
        // absent.
        w.begin_object().key("looking_down").boolean(looking_down->looking_down).end_object();
    } else {
        w.null();
    }

    w.key("subject_significance");
    if (subject_significance) {
        const auto& s = *subject_significance;
        w.begin_object();
        w.key("main").f32(s.main);
        w.key("secondary").f32(s.secondary);
        w.key("not_important").f32(s.not_important);
        w.key("prob_main").f32(s.prob_main);
        w.key("prob_secondary").f32(s.prob_secondary);
        w.key("prob_unimportant").f32(s.prob_unimportant);
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
}

// Uses a fresh writer for each call, so the text holds just this element.
std::string FaceUploadElement::to_json_text() const {
    JsonTextWriter w;
    write(w);
    return w.take();
}

// Weights the six classes in steps of 0.2 from terrible to perfect, then scales by 100. With ok
// and good at 0.5 each the sum is 0.3 + 0.4, a score of about 70. The result lies between 0 and
// 100 when the classes are non-negative and sum to 1; nothing here normalises them.
float FocusAssessment::score_from_classes() const {
    const float weighted =
        terrible * 0.0f + bad * 0.2f + soft * 0.4f + ok * 0.6f + good * 0.8f + perfect * 1.0f;
    return weighted * 100.0f;
}

std::int32_t FocusAssessment::user_facing_score_of(float score) {
    struct Step {
        float at_least;
        std::int32_t value;
    };
    // The bounds are inclusive and must stay in descending order, because the first one reached
    // wins. A score of 70 misses 76 and meets 68, giving 7; 84 gives 9, while 83.9 gives 8.
    constexpr std::array<Step, 10> kSteps = {
        {{91, 10}, {84, 9}, {76, 8}, {68, 7}, {56, 6}, {47, 5}, {39, 4}, {31, 3}, {21, 2}, {8, 1}}};
    for (const auto& step : kSteps) {
        if (score >= step.at_least) return step.value;
    }
    // Reached by scores below 8, and by NaN, for which each comparison is false.
    return 0;
}

// Subtracts the largest input before taking exponentials, which leaves the ratios unchanged but
// keeps each exponent at or below 0. Inputs 1000, 1000 and 0 would overflow a float directly;
// shifted, they give exponentials of 1, 1 and 0, and the result is 0.5, 0.5 and 0.
std::array<float, 3> softmax3(float a, float b, float c) {
    const float x[3] = {a, b, c};
    float m = x[0];
    for (int i = 1; i < 3; ++i) {
        if (x[i] >= m) m = x[i];
    }
    const float e0 = std::exp(x[0] - m);
    const float e1 = std::exp(x[1] - m);
    const float e2 = std::exp(x[2] - m);
    // For finite inputs the largest one contributes exp(0) = 1, so the sum is at least 1 and the
    // division is defined. Float addition is order-dependent, so regrouping the terms could change
    // the last bits of the result.
    const float s = ((0.0f + e0) + e1) + e2;
    return {e0 / s, e1 / s, e2 / s};
}

}  // namespace tavo::data
