/*
 * Converts photo and face records between JSON text and `PhotoItemMetadata` values. When reading,
 * the parse functions hand `parse_state_json` a callback that runs
 * `PhotoItemMetadata::deserialize` on a record, which starts from `blank()` and calls
 * `deserialize_face` for the entries of `faces`. The first field that does not fit ends the read,
 * and its message is passed up as the error. When writing, `write_photo` and `write_face` send
 * fields to a `JsonTextWriter` in a fixed order, and both `serialize` and the `to_json` overloads
 * go through them. The key names in the writers and readers must stay the same, since an absent
 * key is not an error and a mismatch would silently lose the field.
 */
#include "desktop/photos/photo_item.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/json_text.hpp"
#include "desktop/core/strict_json.hpp"

namespace tavo::desktop {

namespace {

using nlohmann::json;
using Fault = std::optional<std::string>;

// Tells an absent key (nullptr) from one that is present but null (a pointer to a null value); the
// readers below treat the two differently. The pointer refers into `record`, so it must not
// outlive it.
const json* item_member(const json& record, std::string_view name) {
    const auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
}

// The nearest 32-bit float, without the undefined conversion of a double beyond its range:
// past the largest float by half a step or more it is infinite.
float nearest_f32(double d) {
    // NaN and the infinities skip this branch, because their conversion to float is well defined;
    // only finite values beyond the float range need help.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
        // FLT_MAX is 2^128 - 2^104 and the step between floats there is 2^104, so half a step is
        // 2^103. The sum is exact in a double, about 3.40282357e38. For example 3.4028235e38 lies
        // above FLT_MAX but below this limit and becomes FLT_MAX, while 1e39 becomes infinity.
        const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
        if (std::fabs(d) < limit) return std::signbit(d) ? -FLT_MAX : FLT_MAX;
        return std::signbit(d) ? -INFINITY : INFINITY;
    }
    return static_cast<float>(d);
}

// An absent key leaves `out` as it was, so the caller's default stands. A null is not a number and
// is refused; integers are accepted and converted through double.
Fault number(const json& record, std::string_view name, float& out) {
    const json* v = item_member(record, name);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number())
        return json_field::invalid_type(*v, fmt::format("a number for `{}`", name));
    out = nearest_f32(v->get<double>());
    return std::nullopt;
}

// Three outcomes without a fault: an absent key keeps `out`, null clears it, a number replaces it.
Fault number_or_null(const json& record, std::string_view name, std::optional<float>& out) {
    const json* v = item_member(record, name);
    if (v == nullptr) return std::nullopt;
    if (v->is_null()) {
        out.reset();
        return std::nullopt;
    }
    // Read into a local first, so a value of the wrong type leaves `out` untouched.
    float f = 0;
    if (auto e = number(record, name, f)) return e;
    out = f;
    return std::nullopt;
}

// Null has to be handled before `json_field::text` is called, since that reader refuses it. An
// empty string is not null: it is stored as a present, empty text.
Fault text_or_null(const json& record, std::string_view name, std::optional<std::string>& out) {
    const json* v = item_member(record, name);
    if (v == nullptr) return std::nullopt;
    if (v->is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string s;
    if (auto e = json_field::text(record, name, false, s)) return e;
    out = std::move(s);
    return std::nullopt;
}

// Keeps three states apart: null becomes no value, while false remains a definite answer.
Fault flag_or_null(const json& record, std::string_view name, std::optional<bool>& out) {
    const json* v = item_member(record, name);
    if (v == nullptr) return std::nullopt;
    if (v->is_null()) {
        out.reset();
        return std::nullopt;
    }
    bool b = false;
    if (auto e = json_field::flag(record, name, false, b)) return e;
    out = b;
    return std::nullopt;
}

// Reads an integer into a field of type T with T's own limits as the accepted range. Any T other
// than `uint64_t` must have a range that fits in `int64_t`, because the value and both bounds pass
// through that type.
template <typename T>
Fault whole(const json& record, std::string_view name, T& out) {
    // The upper half of the `uint64_t` range does not fit in the `int64_t` used by the other
    // branch, so this type has its own reader.
    if constexpr (std::is_same_v<T, std::uint64_t>) {
        return json_field::unsigned_integer(record, name, UINT64_MAX, false, out);
    } else {
        auto v = static_cast<std::int64_t>(out);  // kept when the key is absent
        if (auto e = json_field::integer(record, name, std::numeric_limits<T>::min(),
                                         std::numeric_limits<T>::max(), false, v))
            return e;
        // The bounds handed over above are those of T, so an accepted value fits: for a 32-bit
        // signed T they are -2147483648 and 2147483647.
        out = static_cast<T>(v);
        return std::nullopt;
    }
}

// Returns from the enclosing function at the first fault, so it can only be used where the return
// type can be built from `base::Error`. The do/while makes it a single statement that needs its
// semicolon, and the macro is undefined again after the last reader.
#define TAVO_FIELD(expr)                 \
    do {                                 \
        if (auto fault_ = (expr)) {      \
            return base::Error(*fault_); \
        }                                \
    } while (false)

// The order of the calls is the order of the keys in the output. A new field needs a line here and
// one in `deserialize_face`.
void write_face(data::JsonTextWriter& w, const FaceCloseUpBox& f) {
    w.begin_object();
    w.key("face_index").raw(std::to_string(f.face_index));
    w.key("x_norm").f32(f.x_norm);
    w.key("y_norm").f32(f.y_norm);
    w.key("w_norm").f32(f.w_norm);
    w.key("h_norm").f32(f.h_norm);
    w.key("left_eye_x").f32(f.left_eye_x);
    w.key("left_eye_y").f32(f.left_eye_y);
    w.key("right_eye_x").f32(f.right_eye_x);
    w.key("right_eye_y").f32(f.right_eye_y);
    w.key("ear_score").f32(f.ear_score);
    w.key("is_blink").boolean(f.is_blink);
    w.key("is_wedding_exempt").boolean(f.is_wedding_exempt);
    w.key("exempt_reason").string_or_null(f.exempt_reason);
    w.key("focus_sharpness").f32(f.focus_sharpness);
    w.key("status_color").string(f.status_color);
    w.key("is_main_bride").boolean(f.is_main_bride);
    w.key("cluster_id").string(f.cluster_id);
    w.key("eye_status").string(f.eye_status);
    w.key("expression").string(f.expression);
    w.key("looking_down").boolean_or_null(f.looking_down);
    w.end_object();
}

// Counterpart of `PhotoItemMetadata::deserialize`, with the same keys in the same order.
void write_photo(data::JsonTextWriter& w, const PhotoItemMetadata& p) {
    w.begin_object();
    w.key("id").string(p.id);
    w.key("file_name").string(p.file_name);
    w.key("stem").string(p.stem);
    w.key("file_path").string(p.file_path);
    w.key("ext").string(p.ext);
    w.key("is_raw").boolean(p.is_raw);
    // `raw` receives finished decimal digits, so the value appears as a bare JSON number and does
    // not pass through `integer`.
    w.key("file_size_bytes").raw(std::to_string(p.file_size_bytes));
    w.key("width").integer(p.width);
    w.key("height").integer(p.height);
    w.key("camera_make").string(p.camera_make);
    w.key("camera_model").string(p.camera_model);
    w.key("lens_model").string(p.lens_model);
    w.key("iso").integer(p.iso);
    w.key("aperture").f32(p.aperture);
    w.key("shutter_speed").string(p.shutter_speed);
    w.key("focal_length_mm").f32(p.focal_length_mm);
    w.key("capture_timestamp_ms").integer(p.capture_timestamp_ms);
    w.key("af_point_x").f32(p.af_point_x);
    w.key("af_point_y").f32(p.af_point_y);
    w.key("preview_offset").raw(std::to_string(p.preview_offset));
    w.key("preview_length").raw(std::to_string(p.preview_length));
    w.key("rotation").integer(p.rotation);
    w.key("stars").integer(p.stars);
    w.key("pick_flag").integer(p.pick_flag);
    w.key("color_label").string(p.color_label);
    w.key("quick_bin").integer(p.quick_bin);
    w.key("rating_source").string(p.rating_source);
    w.key("burst_group_id").raw(std::to_string(p.burst_group_id));
    w.key("is_burst_hero").boolean(p.is_burst_hero);
    w.key("overall_cull_score").f32(p.overall_cull_score);
    w.key("focus_sharpness").f32(p.focus_sharpness);
    w.key("green_sharpness").f32(p.green_sharpness);
    // An unset score is written as null, which `number_or_null` turns back into no value.
    w.key("focus_score").f32_or_null(p.focus_score);
    w.key("ear_min").f32(p.ear_min);
    w.key("is_blink").boolean(p.is_blink);
    // Unlike `focus_score`, an unset issue is written as "" and not as null, because the reader
    // refuses null for this key. A present but empty issue therefore comes back as unset.
    w.key("focus_issue").string(p.focus_issue.value_or(std::string()));
    w.key("faces").begin_array();
    for (const auto& f : p.faces) write_face(w, f);
    w.end_array();
    w.end_object();
}

}  // namespace

// Fields whose keys are absent keep the defaults of a new `FaceCloseUpBox`, so an empty object is
// a valid face. Unknown keys are ignored. On a fault the partly filled face is dropped.
base::Result<PhotoFace> deserialize_face(const json& o) {
    if (!o.is_object()) return base::Error(json_field::invalid_type(o, "a face record"));
    namespace f = json_field;
    FaceCloseUpBox b;
    TAVO_FIELD(whole(o, "face_index", b.face_index));
    TAVO_FIELD(number(o, "x_norm", b.x_norm));
    TAVO_FIELD(number(o, "y_norm", b.y_norm));
    TAVO_FIELD(number(o, "w_norm", b.w_norm));
    TAVO_FIELD(number(o, "h_norm", b.h_norm));
    TAVO_FIELD(number(o, "left_eye_x", b.left_eye_x));
    TAVO_FIELD(number(o, "left_eye_y", b.left_eye_y));
    TAVO_FIELD(number(o, "right_eye_x", b.right_eye_x));
    TAVO_FIELD(number(o, "right_eye_y", b.right_eye_y));
    TAVO_FIELD(number(o, "ear_score", b.ear_score));
    TAVO_FIELD(f::flag(o, "is_blink", false, b.is_blink));
    TAVO_FIELD(f::flag(o, "is_wedding_exempt", false, b.is_wedding_exempt));
    TAVO_FIELD(text_or_null(o, "exempt_reason", b.exempt_reason));
    TAVO_FIELD(number(o, "focus_sharpness", b.focus_sharpness));
    TAVO_FIELD(f::text(o, "status_color", false, b.status_color));
    TAVO_FIELD(f::flag(o, "is_main_bride", false, b.is_main_bride));
    TAVO_FIELD(f::text(o, "cluster_id", false, b.cluster_id));
    TAVO_FIELD(f::text(o, "eye_status", false, b.eye_status));
    TAVO_FIELD(f::text(o, "expression", false, b.expression));
    TAVO_FIELD(flag_or_null(o, "looking_down", b.looking_down));
    return b;
}

// The starting point for reading: these fields are set to zero or empty whatever the type's own
// default initialisers say, and the others keep those defaults. This decides what a record with
// missing keys turns into, for instance `rotation` 0 when the key is absent.
PhotoItemMetadata PhotoItemMetadata::blank() {
    PhotoItemMetadata p;
    p.af_point_x = 0;
    p.af_point_y = 0;
    p.rotation = 0;
    p.color_label.clear();
    p.quick_bin = 0;
    p.burst_group_id = 0;
    return p;
}

// Checks run in the order written, so a record with several bad fields reports the first one in
// this list, not the first in the text.
base::Result<PhotoItemMetadata> PhotoItemMetadata::deserialize(const json& o) {
    if (!o.is_object()) return base::Error(json_field::invalid_type(o, "a photo record"));
    namespace f = json_field;
    PhotoItemMetadata p = blank();
    TAVO_FIELD(f::text(o, "id", false, p.id));
    TAVO_FIELD(f::text(o, "file_name", false, p.file_name));
    TAVO_FIELD(f::text(o, "stem", false, p.stem));
    TAVO_FIELD(f::text(o, "file_path", false, p.file_path));
    TAVO_FIELD(f::text(o, "ext", false, p.ext));
    TAVO_FIELD(f::flag(o, "is_raw", false, p.is_raw));
    TAVO_FIELD(whole(o, "file_size_bytes", p.file_size_bytes));
    TAVO_FIELD(whole(o, "width", p.width));
    TAVO_FIELD(whole(o, "height", p.height));
    TAVO_FIELD(f::text(o, "camera_make", false, p.camera_make));
    TAVO_FIELD(f::text(o, "camera_model", false, p.camera_model));
    TAVO_FIELD(f::text(o, "lens_model", false, p.lens_model));
    TAVO_FIELD(whole(o, "iso", p.iso));
    TAVO_FIELD(number(o, "aperture", p.aperture));
    TAVO_FIELD(f::text(o, "shutter_speed", false, p.shutter_speed));
    TAVO_FIELD(number(o, "focal_length_mm", p.focal_length_mm));
    TAVO_FIELD(whole(o, "capture_timestamp_ms", p.capture_timestamp_ms));
    TAVO_FIELD(number(o, "af_point_x", p.af_point_x));
    TAVO_FIELD(number(o, "af_point_y", p.af_point_y));
    TAVO_FIELD(whole(o, "preview_offset", p.preview_offset));
    TAVO_FIELD(whole(o, "preview_length", p.preview_length));
    TAVO_FIELD(whole(o, "rotation", p.rotation));
    TAVO_FIELD(whole(o, "stars", p.stars));
    TAVO_FIELD(whole(o, "pick_flag", p.pick_flag));
    TAVO_FIELD(f::text(o, "color_label", false, p.color_label));
    TAVO_FIELD(whole(o, "quick_bin", p.quick_bin));
    TAVO_FIELD(f::text(o, "rating_source", false, p.rating_source));
    TAVO_FIELD(whole(o, "burst_group_id", p.burst_group_id));
    TAVO_FIELD(f::flag(o, "is_burst_hero", false, p.is_burst_hero));
    TAVO_FIELD(number(o, "overall_cull_score", p.overall_cull_score));
    TAVO_FIELD(number(o, "focus_sharpness", p.focus_sharpness));
    TAVO_FIELD(number(o, "green_sharpness", p.green_sharpness));
    TAVO_FIELD(number_or_null(o, "focus_score", p.focus_score));
    TAVO_FIELD(number(o, "ear_min", p.ear_min));
    TAVO_FIELD(f::flag(o, "is_blink", false, p.is_blink));
    {
        // Null is refused as before; "" (what the tool writes for a photo it could not
        // decode) is no issue, as an absent key is.
        std::string issue;
        TAVO_FIELD(f::text(o, "focus_issue", false, issue));
        if (!issue.empty()) p.focus_issue = std::move(issue);
    }
    // An absent `faces` key leaves the list empty, but null is refused because it is not an array.
    if (const json* faces = item_member(o, "faces")) {
        if (!faces->is_array()) {
            return base::Error(json_field::invalid_type(*faces, "a sequence of faces for `faces`"));
        }
        p.faces.reserve(faces->size());
        for (const json& face : *faces) {
            auto read = deserialize_face(face);
            // One bad face rejects the whole photo; its message is passed on without the index of
            // the face.
            if (!read.ok()) return read.error();
            p.faces.push_back(std::move(read).value());
        }
    }
    return p;
}

#undef TAVO_FIELD

// Always produces an array, so an empty list gives an array with no elements, the shape
// `parse_photo_list` asks for.
std::string PhotoItemMetadata::serialize(const std::vector<PhotoItemMetadata>& photos) {
    data::JsonTextWriter w;
    w.begin_array();
    for (const auto& p : photos) write_photo(w, p);
    w.end_array();
    return w.take();
}

// The record is converted inside the check callback, so a field fault and a syntax fault both come
// back through the result of `parse_state_json`.
base::Result<PhotoItemMetadata> parse_photo_item(std::string_view text) {
    std::optional<PhotoItemMetadata> read;
    // Captures `read` by reference, so the callback may only run while this function is active. It
    // returns a message on a fault and nothing on success.
    const JsonRecordCheck check = [&read](const json& record) -> std::optional<std::string> {
        auto photo = PhotoItemMetadata::deserialize(record);
        if (!photo.ok()) return photo.error().message();
        read = std::move(photo).value();
        return std::nullopt;
    };
    auto parsed = parse_state_json(text, JsonTopLevel::Record, check);
    if (!parsed.ok()) return parsed.error();
    // The dereference relies on a successful `Record` parse having run the check, which is the
    // only place that fills `read`.
    return std::move(*read);
}

// Photos are appended in the order the callback receives them. If a record fails, the error is
// returned and the photos collected so far are discarded.
base::Result<std::vector<PhotoItemMetadata>> parse_photo_list(std::string_view text) {
    std::vector<PhotoItemMetadata> photos;
    const JsonRecordCheck check = [&photos](const json& record) -> std::optional<std::string> {
        auto photo = PhotoItemMetadata::deserialize(record);
        if (!photo.ok()) return photo.error().message();
        photos.push_back(std::move(photo).value());
        return std::nullopt;
    };
    auto parsed = parse_state_json(text, JsonTopLevel::Array, check);
    if (!parsed.ok()) return parsed.error();
    return photos;
}

std::vector<PhotoItemMetadata> clone_photo_list(const std::vector<PhotoItemMetadata>& photos) {
    // Every member is a value (texts, numbers, a vector of face values): the copy is deep.
    return std::vector<PhotoItemMetadata>(photos.begin(), photos.end());
}

// Goes through the text writer and parses the result, so names, order and number formatting cannot
// drift from `serialize`. `ordered_json` is needed to keep the written key order, since plain
// `json` sorts its keys.
nlohmann::ordered_json to_json(const PhotoFace& face) {
    data::JsonTextWriter w;
    write_face(w, face);
    return nlohmann::ordered_json::parse(w.text());
}

// Costs a full write and parse per photo, including its faces, so `serialize` is the cheaper way
// when only text is wanted.
nlohmann::ordered_json to_json(const PhotoItemMetadata& photo) {
    data::JsonTextWriter w;
    write_photo(w, photo);
    return nlohmann::ordered_json::parse(w.text());
}

}  // namespace tavo::desktop
