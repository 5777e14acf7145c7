/*
 * Builds the engine's records for one photo in a single pass over the cloud metadata, with
 * warnings as its one side effect. convert_cloud_image walks the optional sections; each face goes
 * through both convert_face and convert_assessments, the scene goes through convert_scene, and
 * bodies and animals are built in place. Integer codes take one of two routes with different
 * fallbacks: face_label leaves an unknown label empty, while scene_code substitutes the enumerator
 * whose value is 0. No state survives a call, so the order in which photos are converted does not
 * matter.
 */
#include "engine/scan/project/cloud/conversion.hpp"

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "base/log.hpp"
#include "data/enum_codes.hpp"
#include "data/face_labels.hpp"
#include "data/scene.hpp"

namespace tavo::engine::scan::project::cloud {
namespace {

namespace wire = ::tavo::cloud;

// Keeps about seven significant digits: 0.1 becomes roughly 0.100000001. Nothing is clamped, so a
// coordinate below 0 or above 1 reaches the record as it came.
float f32(double v) { return static_cast<float>(v); }

void warn(std::string message, base::log::Fields fields) {
    // Callers have already formatted the message by this point, so a disabled level saves the
    // write and not the formatting.
    if (!base::log::enabled(base::log::Level::Warn, kConversionTarget)) return;
    // current() is evaluated here, so each warning carries this helper as its location; the
    // message and fields tell the callers apart.
    base::log::write(base::log::Level::Warn, kConversionTarget, std::move(message),
                     std::move(fields), std::source_location::current());
}

// A face label: the known code's variant, or none after a warning naming the face.
template <typename E>
std::optional<E> face_label(std::int32_t code, const base::Uuid& face_id, const char* field,
                            const char* enum_name) {
    auto known = data::from_code<E>(code);
    if (known.ok()) return *known;
    warn(fmt::format("Unknown {} variant from cloud, defaulting to None", enum_name),
         {{"face_id", face_id.to_hyphenated()}, {field, std::to_string(code)}});
    // Empty keeps "not understood" apart from every real variant, and the remaining labels of the
    // same face are still converted.
    return std::nullopt;
}

// A scene enumeration: the known code's variant, or code 0 after a warning. The
// enumeration's own rejection text is not logged: here it is not an error.
template <typename E>
E scene_code(std::int32_t code, const char* field, const char* enum_name,
             const char* fallback_name) {
    auto known = data::from_code<E>(code);
    if (known.ok()) return *known;
    warn(fmt::format("Unknown {} variant from cloud, defaulting to {}", enum_name, fallback_name),
         {{field, std::to_string(code)}});
    // The name in the warning is plain text passed by the caller, not looked up from the value. It
    // must be kept in step with the enumerator that has value 0, or the log will name one fallback
    // while the record holds another.
    return E{0};
}

// The five labels are converted independently, so one face can log up to five warnings. body_id is
// copied without checking that such a body is among the photo's bodies.
data::Face convert_face(const wire::CloudFace& c, const base::Uuid& asset_id) {
    data::Face f;
    f.id = c.id;
    f.asset_id = asset_id;
    f.xmin = f32(c.bbox.xmin);
    f.xmax = f32(c.bbox.xmax);
    f.ymin = f32(c.bbox.ymin);
    f.ymax = f32(c.bbox.ymax);
    f.objness = f32(c.objness);
    f.class_ = f32(c.class_score);
    f.background = c.background;
    f.body_id = c.body_id;
    f.context = face_label<data::FaceContext>(c.context, c.id, "context", "FaceContext");
    f.description =
        face_label<data::Description>(c.description, c.id, "description", "Description");
    f.eye_icon = face_label<data::Icon>(c.eye_icon, c.id, "eye_icon", "Icon");
    f.eye_icon_color = face_label<data::Color>(c.eye_icon_color, c.id, "eye_icon_color", "Color");
    f.assessment_rating = face_label<data::FaceAssessmentRating>(
        c.assessment_rating, c.id, "assessment_rating", "FaceAssessmentRating");
    return f;
}

// Each record links back to its face through face_id. Because of the random ids, converting the
// same face twice gives different eye, focus, head-direction and looking-down ids, while the mouth
// record keeps its id; code that must recognise a repeated result cannot rely on the random ones.
query::faces::FaceAssessmentSet convert_assessments(const wire::CloudFace& c) {
    query::faces::FaceAssessmentSet set;
    const auto& e = c.eye_assessment;
    set.eye.id = base::Uuid::new_v4();
    set.eye.face_id = c.id;
    set.eye.closed_eye = f32(e.closed_eye);
    set.eye.glasses = f32(e.glasses);
    set.eye.mid_blink = f32(e.mid_blink);
    set.eye.open_eye = f32(e.open_eye);
    set.eye.partially_open_eye = f32(e.partially_open_eye);
    set.eye.not_in_view = f32(e.not_in_view);
    set.eye.barely_open = f32(e.barely_open);
    set.eye.appears_closed_side_face = f32(e.appears_closed_side_face);
    set.eye.appears_open_side_face = f32(e.appears_open_side_face);

    const auto& fo = c.focus_assessment;
    set.focus.id = base::Uuid::new_v4();
    set.focus.face_id = c.id;
    set.focus.terrible = f32(fo.terrible);
    set.focus.bad = f32(fo.bad);
    set.focus.soft = f32(fo.soft);
    set.focus.ok = f32(fo.ok);
    set.focus.good = f32(fo.good);
    set.focus.perfect = f32(fo.perfect);
    set.focus.score = f32(fo.score);
    // Copied as it is, unlike the seven focus values above, which are narrowed.
    set.focus.user_facing_score = fo.user_facing_score;

    const auto& m = c.mouth_assessment;
    // Both ids come from the mouth assessment itself; the link to the face is the one the cloud
    // sent, not one set from c.id as in the other records.
    set.mouth.id = m.id;
    set.mouth.face_id = m.face_id;
    set.mouth.closed_smile = f32(m.closed_smile);
    set.mouth.mouth_angled_down = f32(m.mouth_angled_down);
    set.mouth.neutral_closed = f32(m.neutral_closed);
    set.mouth.open_smile = f32(m.open_smile);
    set.mouth.open_wide_smile = f32(m.open_wide_smile);
    set.mouth.open_smile_with_tongue = f32(m.open_smile_with_tongue);
    set.mouth.open_wide_smile_with_tongue = f32(m.open_wide_smile_with_tongue);
    set.mouth.neutral_open = f32(m.neutral_open);
    set.mouth.open_not_smiling = f32(m.open_not_smiling);
    set.mouth.pursed_lips = f32(m.pursed_lips);
    set.mouth.tongue_out = f32(m.tongue_out);
    set.mouth.kissing = f32(m.kissing);
    set.mouth.obscured_by_something = f32(m.obscured_by_something);
    set.mouth.one_kissing = f32(m.one_kissing);
    set.mouth.almost_kissing = f32(m.almost_kissing);
    set.mouth.obscured_kissing = f32(m.obscured_kissing);
    set.mouth.intention_to_kiss = f32(m.intention_to_kiss);

    // The whole value is copied first and its two ids are overwritten afterwards. In the opposite
    // order the copy would replace the new ids with the cloud's.
    data::HeadDirection head = c.head_direction;
    head.id = base::Uuid::new_v4();
    head.face_id = c.id;
    set.head_direction = head;

    data::LookingDownAssessment looking_down;
    looking_down.id = base::Uuid::new_v4();
    looking_down.face_id = c.id;
    looking_down.looking_down = c.looking_down;
    set.looking_down = looking_down;

    data::MainSubjectAssessment main;
    main.face_id = c.id;
    main.main = f32(c.main_subject.main);
    main.secondary = f32(c.main_subject.secondary);
    main.not_important = f32(c.main_subject.not_important);
    set.main_subject = main;
    return set;
}

// Keeps a missing score missing, so that it cannot be mistaken for a real score of 0.
std::optional<float> f32_opt(const std::optional<double>& v) {
    if (!v) return std::nullopt;
    return f32(*v);
}

// Unlike the face warnings, those raised here name only the field and its code, not the photo. An
// unknown code in one of the three enumerations leaves the other two and the scores untouched.
data::Scene convert_scene(const wire::CloudScene& c, const base::Uuid& asset_id) {
    data::Scene s;
    s.asset_id = asset_id;
    s.scene_id = c.scene_id;
    s.distill_result = scene_code<data::DistillFilter>(c.distill_result, "distill_result",
                                                       "DistillFilter", "Undesirable");
    s.distill_rank = c.distill_rank;
    s.focus_score_calculation = scene_code<data::FocusScoreCalculation>(
        c.focus_score_calculation, "focus_score_calculation", "FocusScoreCalculation", "None");
    s.focus_score = f32_opt(c.focus_score);
    s.context_type =
        scene_code<data::ContextType>(c.context_type, "context_type", "ContextType", "Unknown");
    s.image_assessment_score_red = f32_opt(c.image_assessment_score_red);
    s.image_assessment_score_grey = f32_opt(c.image_assessment_score_grey);
    return s;
}

}  // namespace

// A missing section and an empty one give the same result, an empty vector, so the caller cannot
// tell them apart. Only the scene keeps its absence visible.
CloudAssetResults convert_cloud_image(const wire::CloudImageMetadata& metadata,
                                      const base::Uuid& asset_id) {
    CloudAssetResults out;
    if (metadata.faces) {
        out.faces.reserve(metadata.faces->size());
        out.assessments.reserve(metadata.faces->size());
        for (const auto& face : *metadata.faces) {
            // The two pushes belong together: leaving out a face in one vector but not the other
            // would shift each later assessment onto the wrong face.
            out.faces.push_back(convert_face(face, asset_id));
            out.assessments.push_back(convert_assessments(face));
        }
    }
    if (metadata.bodies) {
        for (const auto& b : *metadata.bodies) {
            // Filled by position in the order xmin, xmax, ymin, ymax. All four are floats, so a
            // change in the member order of Body would still compile and swap the edges silently.
            out.bodies.push_back(query::bodies::Body{b.id, asset_id, f32(b.bbox.xmin),
                                                     f32(b.bbox.xmax), f32(b.bbox.ymin),
                                                     f32(b.bbox.ymax)});
        }
    }
    if (metadata.animals) {
        for (const auto& a : *metadata.animals) {
            query::animals::Animal animal;
            animal.id = a.id ? *a.id : base::Uuid::new_v4();
            animal.asset_id = asset_id;
            animal.xmin = f32(a.bbox.xmin);
            animal.xmax = f32(a.bbox.xmax);
            animal.ymin = f32(a.bbox.ymin);
            animal.ymax = f32(a.bbox.ymax);
            // Only an absent label gets the default; an empty string that was sent is kept.
            animal.label = a.label ? *a.label : std::string("animal face");
            animal.confidence = f32(a.confidence);
            out.animals.push_back(std::move(animal));
        }
    }
    if (metadata.scene) out.scene = convert_scene(*metadata.scene, asset_id);
    return out;
}

}  // namespace tavo::engine::scan::project::cloud
