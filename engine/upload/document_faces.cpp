/*
 * Converts the "faces" array of an image into face records with their assessments. An entry is
 * read in two passes: the keys of the entry itself are converted in text order as they are met,
 * while the others are held back and, once the entry is complete, matched against the keys of the
 * face record. Assessment records all go through one table-driven reader, in which a table row
 * gives the key, the destination member and the rule for a missing value. At the end, the face's
 * id is copied into its assessments. The first error ends the whole list.
 */
#include "engine/upload/document_faces.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "data/face_labels.hpp"

namespace tavo::engine::upload {
namespace {

using json::Node;

// ---- assessment records -------------------------------------------------------------
// The records are read the way the document's producer reads them, one value at a time
// in text order: a bad value is reported where it stands, before any key that turns out
// to be missing (missing keys can only be known at the closing brace).
// A score that was not finite when written is null in the document; it reads back as NaN,
// so one bad score never makes a package unreadable.

enum class Rule {
    // The object form must have the key and the array form must have the element.
    required,
    optional,      // absent or null: no value; in the array form it must still be given
    zero_default,  // absent: 0.0; in the array form it may be left off the end
};

// A pointer to the member to fill. Its type also selects the conversion in `read_field`, so a
// table row needs no reader function of its own.
template <typename R>
using Target = std::variant<float R::*, bool R::*, std::optional<float> R::*,
                            std::optional<std::int32_t> R::*>;

// One row of a record's table. The row's place counts as well: row i takes element i when the
// record is written as an array.
template <typename R>
struct FieldReader {
    std::string_view key;
    Target<R> target;
    Rule rule = Rule::required;
};

// Null is treated by member type: a plain float becomes NaN, while an optional member is left
// without a value.
template <typename R>
base::Result<void> read_field(const Node& value, const Target<R>& target, R& record) {
    return std::visit(
        [&](auto member) -> base::Result<void> {
            using M = std::remove_reference_t<decltype(record.*member)>;
            if constexpr (std::is_same_v<M, float>) {
                TAVO_TRY(record.*member, json::read_f32_or_nan(value));
            } else if constexpr (std::is_same_v<M, bool>) {
                TAVO_TRY(record.*member, json::read_bool(value));
            } else if constexpr (std::is_same_v<M, std::optional<float>>) {
                TAVO_TRY(record.*member, json::read_optional(value, json::read_f32));
            } else {
                // Takes whatever the branches above did not, which today is only the optional
                // integer. A further alternative in `Target` needs its own branch before this one.
                TAVO_TRY(record.*member, json::read_optional(value, json::read_i32));
            }
            return base::ok();
        },
        target);
}

// Accepts a record as an object, matched by key, or as an array, matched by position. Members that
// the input may leave out keep the value that `R{}` gives them.
template <typename R, std::size_t N>
base::Result<R> read_record(const Node& value, std::string_view name,
                            const std::array<FieldReader<R>, N>& fields) {
    R record{};
    if (value.is_object()) {
        std::array<bool, N> seen{};
        for (const json::Member& m : value.members) {
            // A key that matches no row falls out of this loop and is ignored, so extra keys in a
            // record do no harm. A repeated key is refused before its second value is looked at.
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != m.key) continue;
                if (seen[i]) return json::duplicate_field(m.key, m.key_end_at);
                seen[i] = true;
                TAVO_TRY_VOID(read_field(m.value, fields[i].target, record));
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            // Runs only after all values were read, so a bad value wins over a missing key. If
            // several keys are missing, the first in table order is named.
            if (!seen[i] && fields[i].rule == Rule::required) {
                return json::missing_field(fields[i].key, value.end_at);
            }
        }
        return record;
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < N; ++i) {
            // Take the six rows of `kSubjectFields`, the last three being zero_default. Three
            // elements are enough and leave the three probabilities at their defaults. With two
            // elements, i = 2 meets a required row and gives the length error. An optional row
            // fails the same way, so `kFocusFields` needs all eight elements, with null standing
            // for no score.
            if (i < value.items.size()) {
                TAVO_TRY_VOID(read_field(value.items[i], fields[i].target, record));
            } else if (fields[i].rule != Rule::zero_default) {
                return json::invalid_length(
                    value.items.size(),
                    fmt::format("struct {} with {} element{}", name, N, N == 1 ? "" : "s"),
                    value.end_at);
            }
        }
        // Surplus elements are reported at the end of the first one: with seven elements for six
        // rows, that is `items[6]`. The elements before it have been converted by then, so a bad
        // value among them is reported first.
        if (value.items.size() > N) return json::trailing_characters(value.items[N].end_at);
        return record;
    }
    return json::invalid_type(value, fmt::format("struct {}", name));
}

using data::EyeAssessment;
using data::FocusAssessment;
using data::HeadDirection;
using data::LookingDownAssessment;
using data::MainSubjectAssessment;
using data::MouthAssessment;

// The order of the rows is part of the format, here and in the tables below: the array form has no
// keys, so moving a row would put scores into the wrong members without an error. The object form
// does not depend on it.
const std::array<FieldReader<EyeAssessment>, 9> kEyeFields{{
    {"closed_eye", &EyeAssessment::closed_eye},
    {"glasses", &EyeAssessment::glasses},
    {"mid_blink", &EyeAssessment::mid_blink},
    {"open_eye", &EyeAssessment::open_eye},
    {"partially_open_eye", &EyeAssessment::partially_open_eye},
    {"not_in_view", &EyeAssessment::not_in_view},
    {"barely_open", &EyeAssessment::barely_open},
    {"appears_closed_side_face", &EyeAssessment::appears_closed_side_face},
    {"appears_open_side_face", &EyeAssessment::appears_open_side_face},
}};

// The object form may omit the last two rows, whereas the six class scores must be there.
const std::array<FieldReader<FocusAssessment>, 8> kFocusFields{{
    {"terrible", &FocusAssessment::terrible},
    {"bad", &FocusAssessment::bad},
    {"soft", &FocusAssessment::soft},
    {"ok", &FocusAssessment::ok},
    {"good", &FocusAssessment::good},
    {"perfect", &FocusAssessment::perfect},
    {"score", &FocusAssessment::score, Rule::optional},
    {"user_facing_score", &FocusAssessment::user_facing_score, Rule::optional},
}};

// No row names a rule, so all 17 are required: an object with 16 of these keys fails, naming the
// absent one.
const std::array<FieldReader<MouthAssessment>, 17> kMouthFields{{
    {"closed_smile", &MouthAssessment::closed_smile},
    {"mouth_angled_down", &MouthAssessment::mouth_angled_down},
    {"neutral_closed", &MouthAssessment::neutral_closed},
    {"open_smile", &MouthAssessment::open_smile},
    {"open_wide_smile", &MouthAssessment::open_wide_smile},
    {"open_smile_with_tongue", &MouthAssessment::open_smile_with_tongue},
    {"open_wide_smile_with_tongue", &MouthAssessment::open_wide_smile_with_tongue},
    {"neutral_open", &MouthAssessment::neutral_open},
    {"open_not_smiling", &MouthAssessment::open_not_smiling},
    {"pursed_lips", &MouthAssessment::pursed_lips},
    {"tongue_out", &MouthAssessment::tongue_out},
    {"kissing", &MouthAssessment::kissing},
    {"obscured_by_something", &MouthAssessment::obscured_by_something},
    {"one_kissing", &MouthAssessment::one_kissing},
    {"almost_kissing", &MouthAssessment::almost_kissing},
    {"obscured_kissing", &MouthAssessment::obscured_kissing},
    {"intention_to_kiss", &MouthAssessment::intention_to_kiss},
}};

const std::array<FieldReader<HeadDirection>, 2> kHeadFields{{
    {"pitch", &HeadDirection::pitch},
    {"yaw", &HeadDirection::yaw},
}};

// A single row, so the array form is one value in brackets and a length error reads "with 1
// element", without the plural s.
const std::array<FieldReader<LookingDownAssessment>, 1> kLookingDownFields{{
    {"looking_down", &LookingDownAssessment::looking_down},
}};

// The zero_default rows have to stay last. An array can only be cut short at its end, so a
// required row after them would take away the choice of leaving them off.
const std::array<FieldReader<MainSubjectAssessment>, 6> kSubjectFields{{
    {"main", &MainSubjectAssessment::main},
    {"secondary", &MainSubjectAssessment::secondary},
    {"not_important", &MainSubjectAssessment::not_important},
    {"prob_main", &MainSubjectAssessment::prob_main, Rule::zero_default},
    {"prob_secondary", &MainSubjectAssessment::prob_secondary, Rule::zero_default},
    {"prob_unimportant", &MainSubjectAssessment::prob_unimportant, Rule::zero_default},
}};

// This and the next five functions bind a table to the name used in error messages. They also give
// each record a plain one-argument reader, the form that `json::read_optional` is handed for the
// records that may be null.
base::Result<EyeAssessment> read_eyes(const Node& v) {
    return read_record(v, "EyeAssessment", kEyeFields);
}
base::Result<FocusAssessment> read_focus(const Node& v) {
    return read_record(v, "FocusAssessment", kFocusFields);
}
base::Result<MouthAssessment> read_mouth(const Node& v) {
    return read_record(v, "MouthAssessment", kMouthFields);
}
base::Result<HeadDirection> read_head_direction(const Node& v) {
    return read_record(v, "HeadDirection", kHeadFields);
}
base::Result<LookingDownAssessment> read_looking_down(const Node& v) {
    return read_record(v, "LookingDownAssessment", kLookingDownFields);
}
base::Result<MainSubjectAssessment> read_subject_significance(const Node& v) {
    return read_record(v, "MainSubjectAssessment", kSubjectFields);
}

// ---- face entry ---------------------------------------------------------------------

base::Result<base::Uuid> read_face_uuid(const Node& value) {
    // Checked here so that a value of another type is reported with this wording; the text itself
    // is judged by `json::read_uuid`.
    if (value.type != Node::Type::String) {
        return json::invalid_type(value, "a formatted UUID string");
    }
    return json::read_uuid(value);
}

// A label as its exact text, or as an object whose single key is the text and whose
// value is null or {} (the producer's other encoding of a value-less variant).
template <typename E>
base::Result<E> read_label(const Node& value) {
    // `name` views text inside `value`. `content` stays null for the plain string form, which has
    // no inner value to check further down.
    std::string_view name;
    const Node* content = nullptr;
    if (value.type == Node::Type::String) {
        name = value.text;
    } else if (value.is_object()) {
        // An empty object fails here just as one with two keys does.
        if (value.members.size() != 1) return json::invalid_value(value, "map with a single key");
        name = value.members.front().key;
        content = &value.members.front().value;
    } else {
        return json::invalid_type(value, "string or map");
    }
    const std::optional<E> label = data::label_from_text<E>(name);
    // The name is judged before the inner value, so an object with an unknown name and a bad value
    // is reported for its name.
    if (!label) return json::unknown_variant(name, data::label_texts<E>(), value.end_at);
    if (content != nullptr && !content->is_null() &&
        !(content->is_object() && content->members.empty())) {
        // A known label with the value 5, for instance, ends here. The inner node is copied
        // because the error is to carry the end of the enclosing object, and `value` is const.
        Node unit = *content;
        unit.end_at = value.end_at;
        return json::invalid_type(unit, "unit");
    }
    return *label;
}

// Keys read as they are met; every other key is held until the entry has closed.
constexpr std::array<std::string_view, 9> kEntryKeys{
    "face_id",        "person_id",    "person_name",          "eyes", "focus", "mouth",
    "head_direction", "looking_down", "subject_significance",
};
// Indexes into `kEntryKeys`, from kFaceId = 0 to kSubjectSignificance = 8; they must follow the
// order of that array. `read_face_entry` uses them as case labels and as positions in its `seen`
// array.
enum EntryKey : std::size_t {
    kFaceId,
    kPersonId,
    kPersonName,
    kEyes,
    kFocus,
    kMouth,
    kHeadDirection,
    kLookingDown,
    kSubjectSignificance,
};

// The face record's own keys, laid flat into the entry.
constexpr std::array<std::string_view, 13> kFaceKeys{
    "xmin",
    "xmax",
    "ymin",
    "ymax",
    "objness",
    "class",
    "background",
    "tracking_id",
    "context",
    "description",
    "eye_icon",
    "eye_icon_color",
    "assessment_rating",
};
// Covers indexes 0 to 6 of `kFaceKeys`, so the required keys must stay at the front of that array.
// The six from "tracking_id" on may be absent.
constexpr std::size_t kRequiredFaceKeys = 7;  // xmin .. background

// The index found here drives the `switch` statements below, which makes the order of the key
// arrays matter.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& keys,
                                    std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == key) return i;
    }
    return std::nullopt;
}

// The face record's fields are only converted once the whole entry has been read, so
// their errors are reported at the entry's end rather than at the value.
// Null in a box edge or a detector score is a value that was not finite: NaN.
base::Result<void> read_face_fields(const std::vector<const json::Member*>& held,
                                    const json::Position& at, data::Face& face) {
    std::array<bool, kFaceKeys.size()> seen{};
    for (const json::Member* m : held) {
        const auto index = index_of(kFaceKeys, m->key);
        // A key that belongs neither to the entry nor to the face record is skipped. A misspelt
        // optional key is therefore lost silently, while a misspelt required one shows up as
        // missing at the end.
        if (!index) continue;
        if (seen[*index]) return json::duplicate_field(m->key, at);
        seen[*index] = true;
        // Works on a copy so that the position can be moved to the end of the entry, where errors
        // of these fields are reported; the held member stays as it was.
        Node v = m->value;
        v.end_at = at;
        // The case numbers are positions in `kFaceKeys`. A key inserted in the middle of the array
        // shifts the later ones, and the cases have to move with them.
        switch (*index) {
            case 0: {
                TAVO_TRY(face.xmin, json::read_f32_or_nan(v));
                break;
            }
            case 1: {
                TAVO_TRY(face.xmax, json::read_f32_or_nan(v));
                break;
            }
            case 2: {
                TAVO_TRY(face.ymin, json::read_f32_or_nan(v));
                break;
            }
            case 3: {
                TAVO_TRY(face.ymax, json::read_f32_or_nan(v));
                break;
            }
            case 4: {
                TAVO_TRY(face.objness, json::read_f32_or_nan(v));
                break;
            }
            case 5: {
                TAVO_TRY(face.class_, json::read_f32_or_nan(v));
                break;
            }
            case 6: {
                TAVO_TRY(face.background, json::read_bool(v));
                break;
            }
            case 7: {
                TAVO_TRY(face.tracking_id, json::read_optional(v, json::read_i32));
                break;
            }
            // For this and the other label fields, null gives no value, the same as an absent key,
            // but an unknown label is an error.
            case 8: {
                TAVO_TRY(face.context, json::read_optional(v, read_label<data::FaceContext>));
                break;
            }
            case 9: {
                TAVO_TRY(face.description, json::read_optional(v, read_label<data::Description>));
                break;
            }
            case 10: {
                TAVO_TRY(face.eye_icon, json::read_optional(v, read_label<data::Icon>));
                break;
            }
            case 11: {
                TAVO_TRY(face.eye_icon_color, json::read_optional(v, read_label<data::Color>));
                break;
            }
            case 12: {
                TAVO_TRY(face.assessment_rating,
                         json::read_optional(v, read_label<data::FaceAssessmentRating>));
                break;
            }
            default:
                break;
        }
    }
    // Comes after the loop, so a held value that cannot be converted is reported before a missing
    // key.
    for (std::size_t i = 0; i < kRequiredFaceKeys; ++i) {
        if (!seen[i]) return json::missing_field(kFaceKeys[i], at);
    }
    return base::ok();
}

}  // namespace

base::Result<data::FaceUploadElement> read_face_entry(const Node& value) {
    // Unlike the assessment records, an entry has no array form.
    if (!value.is_object()) return json::invalid_type(value, "struct FaceAssessments");

    data::FaceUploadElement element;
    std::array<bool, kEntryKeys.size()> seen{};
    std::vector<const json::Member*> held;
    for (const json::Member& m : value.members) {
        const auto index = index_of(kEntryKeys, m.key);
        if (!index) {
            // Holds a pointer into `value.members`, which stays valid because `value` outlives
            // this call and is not changed.
            held.push_back(&m);
            continue;
        }
        if (seen[*index]) return json::duplicate_field(m.key, m.key_end_at);
        seen[*index] = true;
        const Node& v = m.value;
        switch (*index) {
            case kFaceId: {
                TAVO_TRY(element.face.id, read_face_uuid(v));
                break;
            }
            case kPersonId: {
                TAVO_TRY(element.face.person_id, json::read_optional(v, read_face_uuid));
                break;
            }
            case kPersonName: {
                TAVO_TRY(element.person_name, json::read_optional(v, json::read_string));
                break;
            }
            case kEyes: {
                TAVO_TRY(element.eyes, read_eyes(v));
                break;
            }
            case kFocus: {
                TAVO_TRY(element.focus, read_focus(v));
                break;
            }
            case kMouth: {
                TAVO_TRY(element.mouth, read_mouth(v));
                break;
            }
            // The head direction, like the looking-down and subject records, may be absent or null
            // and then stays empty. "eyes", "focus" and "mouth" are read directly, so null is
            // refused for them.
            case kHeadDirection: {
                TAVO_TRY(element.head_direction, json::read_optional(v, read_head_direction));
                break;
            }
            case kLookingDown: {
                TAVO_TRY(element.looking_down, json::read_optional(v, read_looking_down));
                break;
            }
            case kSubjectSignificance: {
                TAVO_TRY(element.subject_significance,
                         json::read_optional(v, read_subject_significance));
                break;
            }
            default:
                break;
        }
    }
    // Checked before the held keys are converted: an entry that lacks "mouth" and also has an
    // unreadable "xmin" is reported for "mouth".
    for (const EntryKey key : {kFaceId, kEyes, kFocus, kMouth}) {
        if (!seen[key]) return json::missing_field(kEntryKeys[key], value.end_at);
    }
    TAVO_TRY_VOID(read_face_fields(held, value.end_at, element.face));

    // The records belong to this face; their own ids are made when they are stored.
    const base::Uuid face_id = element.face.id;
    // Done last because "face_id" may stand after the assessments in the text; copying the id
    // while they are read could take one that is not set yet.
    element.eyes.face_id = face_id;
    element.focus.face_id = face_id;
    element.mouth.face_id = face_id;
    if (element.head_direction) element.head_direction->face_id = face_id;
    if (element.looking_down) element.looking_down->face_id = face_id;
    if (element.subject_significance) element.subject_significance->face_id = face_id;
    return element;
}

// Keeps the order of the text. An empty array gives an empty list, while null is refused like any
// other value that is not an array. Ids are not compared between entries.
base::Result<std::vector<data::FaceUploadElement>> read_face_entries(const Node& array) {
    if (!array.is_array()) return json::invalid_type(array, "a sequence");
    std::vector<data::FaceUploadElement> faces;
    faces.reserve(array.items.size());
    for (const Node& item : array.items) {
        TAVO_TRY(auto face, read_face_entry(item));
        faces.push_back(std::move(face));
    }
    return faces;
}

}  // namespace tavo::engine::upload
