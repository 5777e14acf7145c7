/*
 * Turns the service's JSON for one image into typed records, from the whole image down to single
 * scores. The record readers each hold a constant table of rows, a row pairing a wire name and a
 * presence rule with a small function that fills one member, and hand it to decode::read_record.
 * Rows name other readers from here, so one call to read_cloud_image descends through the metadata
 * to scene, faces, bodies and animals, and from a face to its box and assessments. Failures come
 * back as the error of a base::Result.
 */
#include "cloud/cloud_image.hpp"

#include <nlohmann/json.hpp>

#include "cloud/decode.hpp"

namespace tavo::cloud {
namespace {

using decode::Field;
using decode::Json;
using decode::Presence;

// One field: its wire name, presence and the member it fills with `reader`.
#define TAVO_FIELD(R, wire, presence, member, reader)                   \
    Field<R> {                                                          \
        wire, presence, [](R& r, const Json& v) -> base::Result<void> { \
            TAVO_DECODE_INTO(r.member, reader(v));                      \
            return {};                                                  \
        }                                                               \
    }
// Every score and coordinate becomes a float in the engine's records.
#define TAVO_DOUBLE(R, wire, member) \
    TAVO_FIELD(R, wire, Presence::Required, member, decode::f64_single)

// Short names for the tables below. TAVO_DOUBLE spells out Presence::Required itself, so a score
// that may be missing goes through TAVO_FIELD with kOptional instead, as focus-score does in
// read_cloud_scene.
constexpr Presence kRequired = Presence::Required;
constexpr Presence kOptional = Presence::Optional;

// The head direction as the service sends it, before it becomes the engine's record.
struct Pose {
    // Both angles stay double here; the narrowing to float waits until read_head_direction copies
    // them over.
    double pitch = 0;
    double yaw = 0;
};

base::Result<std::optional<std::vector<CloudFace>>> faces_member(const Json& v) {
    return read_cloud_faces(v);
}

}  // namespace

// Row order matters as well as the names, because a record may also arrive as an array of its
// fields in order: [0.25, 0.75, 0.5, 1.0] is xmin 0.25, xmax 0.75, ymin 0.5, ymax 1.0. Both x
// edges come before the y edges. Swapping two rows would leave objects reading as before but
// change what such an array means.
base::Result<BBox> read_bbox(const Json& value) {
    // Built on the first call and kept for later ones; the language runs that initialisation once
    // even when several threads arrive together. The row functions capture nothing, so the table
    // holds no state of a single call.
    static const Field<BBox> kFields[] = {
        TAVO_DOUBLE(BBox, "xmin", xmin),
        TAVO_DOUBLE(BBox, "xmax", xmax),
        TAVO_DOUBLE(BBox, "ymin", ymin),
        TAVO_DOUBLE(BBox, "ymax", ymax),
    };
    return decode::read_record(value, kFields, "BBox");
}

// Works in two steps because the wire carries just the two angles, while the target is an engine
// type with further members. Pose is the record the table fills; the target's other members are
// left as default construction makes them.
base::Result<data::HeadDirection> read_head_direction(const Json& value) {
    static const Field<Pose> kFields[] = {
        TAVO_DOUBLE(Pose, "pitch", pitch),
        TAVO_DOUBLE(Pose, "yaw", yaw),
    };
    auto pose = decode::read_record(value, kFields, "HeadDirection");
    // A failed read holds no Pose, so the error has to leave before pose-> is used below.
    if (!pose.ok()) return std::move(pose).error();
    data::HeadDirection head;
    head.pitch = static_cast<float>(pose->pitch);
    head.yaw = static_cast<float>(pose->yaw);
    return head;
}

// The three scores are read independently; nothing here makes them add up to one or picks the
// largest.
base::Result<CloudMainSubject> read_cloud_main_subject(const Json& value) {
    static const Field<CloudMainSubject> kFields[] = {
        TAVO_DOUBLE(CloudMainSubject, "main", main),
        TAVO_DOUBLE(CloudMainSubject, "secondary", secondary),
        TAVO_DOUBLE(CloudMainSubject, "not-important", not_important),
    };
    return decode::read_record(value, kFields, "CloudMainSubject");
}

// All nine scores are marked required, so the zeros the struct starts with are not meant to stand
// in for a score the service left out.
base::Result<CloudEyeAssessment> read_cloud_eye_assessment(const Json& value) {
    using E = CloudEyeAssessment;
    static const Field<E> kFields[] = {
        TAVO_DOUBLE(E, "closed-eye", closed_eye),
        TAVO_DOUBLE(E, "glasses", glasses),
        TAVO_DOUBLE(E, "mid-blink", mid_blink),
        TAVO_DOUBLE(E, "open-eye", open_eye),
        TAVO_DOUBLE(E, "partially-open-eye", partially_open_eye),
        TAVO_DOUBLE(E, "not-in-view", not_in_view),
        TAVO_DOUBLE(E, "barely-open", barely_open),
        TAVO_DOUBLE(E, "appears-closed-side-face", appears_closed_side_face),
        TAVO_DOUBLE(E, "appears-open-side-face", appears_open_side_face),
    };
    return decode::read_record(value, kFields, "CloudEyeAssessment");
}

// The user-facing-score is a whole number and goes through decode::i32, while the seven other rows
// are floating-point scores. A new row needs the reader that fits its member's type.
base::Result<CloudFocusAssessment> read_cloud_focus_assessment(const Json& value) {
    using F = CloudFocusAssessment;
    static const Field<F> kFields[] = {
        TAVO_DOUBLE(F, "terrible", terrible),
        TAVO_DOUBLE(F, "bad", bad),
        TAVO_DOUBLE(F, "soft", soft),
        TAVO_DOUBLE(F, "ok", ok),
        TAVO_DOUBLE(F, "good", good),
        TAVO_DOUBLE(F, "perfect", perfect),
        TAVO_DOUBLE(F, "score", score),
        TAVO_FIELD(F, "user-facing-score", kRequired, user_facing_score, decode::i32),
    };
    return decode::read_record(value, kFields, "CloudFocusAssessment");
}

// Carries an id of its own beside the id of a face. Both are stored as read: read_cloud_face does
// not compare this face-id with the id of the face around it.
base::Result<CloudMouthAssessment> read_cloud_mouth_assessment(const Json& value) {
    using M = CloudMouthAssessment;
    static const Field<M> kFields[] = {
        TAVO_FIELD(M, "id", kRequired, id, decode::uuid),
        TAVO_FIELD(M, "face-id", kRequired, face_id, decode::uuid),
        TAVO_DOUBLE(M, "closed-smile", closed_smile),
        TAVO_DOUBLE(M, "mouth-angled-down", mouth_angled_down),
        TAVO_DOUBLE(M, "neutral-closed", neutral_closed),
        TAVO_DOUBLE(M, "open-smile", open_smile),
        TAVO_DOUBLE(M, "open-wide-smile", open_wide_smile),
        TAVO_DOUBLE(M, "open-smile-with-tongue", open_smile_with_tongue),
        TAVO_DOUBLE(M, "open-wide-smile-with-tongue", open_wide_smile_with_tongue),
        TAVO_DOUBLE(M, "neutral-open", neutral_open),
        TAVO_DOUBLE(M, "open-not-smiling", open_not_smiling),
        TAVO_DOUBLE(M, "pursed-lips", pursed_lips),
        TAVO_DOUBLE(M, "tongue-out", tongue_out),
        TAVO_DOUBLE(M, "kissing", kissing),
        TAVO_DOUBLE(M, "obscured-by-something", obscured_by_something),
        TAVO_DOUBLE(M, "one-kissing", one_kissing),
        TAVO_DOUBLE(M, "almost-kissing", almost_kissing),
        TAVO_DOUBLE(M, "obscured-kissing", obscured_kissing),
        TAVO_DOUBLE(M, "intention-to-kiss", intention_to_kiss),
    };
    return decode::read_record(value, kFields, "CloudMouthAssessment");
}

// Nested objects are handed to the readers above, so a change to one of their tables changes what
// a face accepts. The wire name "class" fills class_score, since class is a keyword in C++. Only
// body-id may be missing. Codes such as context and eye-icon are taken as plain 32-bit integers,
// whatever their value.
base::Result<CloudFace> read_cloud_face(const Json& value) {
    using F = CloudFace;
    static const Field<F> kFields[] = {
        TAVO_FIELD(F, "id", kRequired, id, decode::uuid),
        TAVO_FIELD(F, "bbox", kRequired, bbox, read_bbox),
        TAVO_DOUBLE(F, "objness", objness),
        TAVO_DOUBLE(F, "class", class_score),
        TAVO_FIELD(F, "background", kRequired, background, decode::boolean),
        TAVO_FIELD(F, "body-id", kOptional, body_id, decode::uuid),
        TAVO_FIELD(F, "context", kRequired, context, decode::i32),
        TAVO_FIELD(F, "description", kRequired, description, decode::i32),
        TAVO_FIELD(F, "eye-icon", kRequired, eye_icon, decode::i32),
        TAVO_FIELD(F, "eye-icon-color", kRequired, eye_icon_color, decode::i32),
        TAVO_FIELD(F, "assessment-rating", kRequired, assessment_rating, decode::i32),
        TAVO_FIELD(F, "eye-assessment", kRequired, eye_assessment, read_cloud_eye_assessment),
        TAVO_FIELD(F, "focus-assessment", kRequired, focus_assessment, read_cloud_focus_assessment),
        TAVO_FIELD(F, "mouth-assessment", kRequired, mouth_assessment, read_cloud_mouth_assessment),
        TAVO_FIELD(F, "head-direction", kRequired, head_direction, read_head_direction),
        TAVO_FIELD(F, "looking-down", kRequired, looking_down, decode::boolean),
        TAVO_FIELD(F, "main-subject", kRequired, main_subject, read_cloud_main_subject),
    };
    return decode::read_record(value, kFields, "CloudFace");
}

// A body must come with an id, which an animal may lack.
base::Result<CloudBody> read_cloud_body(const Json& value) {
    static const Field<CloudBody> kFields[] = {
        TAVO_FIELD(CloudBody, "id", kRequired, id, decode::uuid),
        TAVO_FIELD(CloudBody, "bbox", kRequired, bbox, read_bbox),
    };
    return decode::read_record(value, kFields, "CloudBody");
}

// The last two rows are written out because TAVO_FIELD sets only the first three members of a
// Field and these set the later ones too. The confidence is a plain double that starts at 0.0, so
// unlike label it has no empty state to show that no value came.
base::Result<CloudAnimal> read_cloud_animal(const Json& value) {
    using A = CloudAnimal;
    static const Field<A> kFields[] = {
        TAVO_FIELD(A, "id", kOptional, id, decode::uuid),
        TAVO_FIELD(A, "bbox", kRequired, bbox, read_bbox),
        {"confidence",
         Presence::Defaulted,
         [](A& a, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(a.confidence, decode::f64_single(v));
             return {};
         },
         {},
         {},
         true},
        {"label",
         kOptional,
         [](A& a, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(a.label, decode::string(v));
             return {};
         },
         {},
         {},
         true},
    };
    return decode::read_record(value, kFields, "CloudAnimal");
}

// Keeps "no list" apart from "an empty list": null succeeds with an empty optional, while []
// succeeds with an optional holding an empty vector. The null test has to come first, or the null
// would be handed to decode::sequence.
base::Result<std::optional<std::vector<CloudFace>>> read_cloud_faces(const Json& value) {
    if (value.is_null()) return std::optional<std::vector<CloudFace>>();
    auto list = decode::sequence<CloudFace>(value, &read_cloud_face);
    // The error is passed on as it is, and no partly read list reaches the caller.
    if (!list.ok()) return std::move(list).error();
    return std::optional<std::vector<CloudFace>>(std::move(*list));
}

base::Result<std::optional<std::vector<CloudBody>>> read_cloud_bodies(const Json& value) {
    if (value.is_null()) return std::optional<std::vector<CloudBody>>();
    auto list = decode::sequence<CloudBody>(value, &read_cloud_body);
    if (!list.ok()) return std::move(list).error();
    return std::optional<std::vector<CloudBody>>(std::move(*list));
}

base::Result<std::optional<std::vector<CloudAnimal>>> read_cloud_animals(const Json& value) {
    if (value.is_null()) return std::optional<std::vector<CloudAnimal>>();
    auto list = decode::sequence<CloudAnimal>(value, &read_cloud_animal);
    if (!list.ok()) return std::move(list).error();
    return std::optional<std::vector<CloudAnimal>>(std::move(*list));
}

// An unset focus_score or image assessment score means that none was read, which differs from a
// score of 0.0; test the optional before using the number.
base::Result<CloudScene> read_cloud_scene(const Json& value) {
    using S = CloudScene;
    static const Field<S> kFields[] = {
        TAVO_FIELD(S, "scene-id", kRequired, scene_id, decode::i32),
        TAVO_FIELD(S, "distill-result", kRequired, distill_result, decode::i32),
        TAVO_FIELD(S, "distill-rank", kRequired, distill_rank, decode::i32),
        TAVO_FIELD(S, "focus-score-calculation", kRequired, focus_score_calculation, decode::i32),
        TAVO_FIELD(S, "focus-score", kOptional, focus_score, decode::f64_single),
        TAVO_FIELD(S, "context-type", kRequired, context_type, decode::i32),
        TAVO_FIELD(S, "image-assessment-score-red", kOptional, image_assessment_score_red,
                   decode::f64_single),
        TAVO_FIELD(S, "image-assessment-score-grey", kOptional, image_assessment_score_grey,
                   decode::f64_single),
    };
    return decode::read_record(value, kFields, "CloudScene");
}

// The four parts are optional independently of one another, so faces being present says nothing
// about scene or bodies. A null list ends up as an empty member, not as a failure.
base::Result<CloudImageMetadata> read_cloud_image_metadata(const Json& value) {
    using M = CloudImageMetadata;
    static const Field<M> kFields[] = {
        TAVO_FIELD(M, "scene", kOptional, scene, read_cloud_scene),
        TAVO_FIELD(M, "faces", kOptional, faces, faces_member),
        TAVO_FIELD(M, "bodies", kOptional, bodies, read_cloud_bodies),
        {"animals",
         kOptional,
         [](M& m, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(m.animals, read_cloud_animals(v));
             return {};
         },
         {},
         {},
         true},
    };
    return decode::read_record(value, kFields, "CloudImageMetadata");
}

// Has the shape list_from_document takes as its reader for one item. The capture-time is only read
// as a string, while updated-at must parse as a date and time, so odd text in the first passes and
// in the second fails the read.
base::Result<CloudImage> read_cloud_image(const Json& value) {
    using I = CloudImage;
    static const Field<I> kFields[] = {
        TAVO_FIELD(I, "id", kRequired, id, decode::uuid),
        TAVO_FIELD(I, "project-id", kRequired, project_id, decode::uuid),
        TAVO_FIELD(I, "file-path", kRequired, file_path, decode::string),
        TAVO_FIELD(I, "capture-time", kRequired, capture_time, decode::string),
        TAVO_FIELD(I, "updated-at", kRequired, updated_at, decode::date_time),
        TAVO_FIELD(I, "status", kRequired, status, read_cloud_image_status),
        {"error",
         kOptional,
         [](I& i, const Json& v) -> base::Result<void> {
             // This is the service's own text about the image, kept as data; it is unrelated to
             // the error a failed read returns.
             TAVO_DECODE_INTO(i.error, decode::string(v));
             return {};
         },
         {},
         {},
         true},
        {"metadata",
         kOptional,
         [](I& i, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(i.metadata, read_cloud_image_metadata(v));
             return {};
         },
         {},
         {},
         true},
    };
    return decode::read_record(value, kFields, "CloudImage");
}

}  // namespace tavo::cloud
