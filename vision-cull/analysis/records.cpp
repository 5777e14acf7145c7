/*
 * Turns photo records into JSON text and back. Each encoder runs one JsonWriter over the records;
 * a value JSON cannot hold only sets a flag, which the encoder checks once at the end before it
 * hands out the text. The decoders parse the whole text first, then the read functions check the
 * type and range of the fields they read and throw DecodeError, which the decoders turn into an
 * empty result. A key must be spelled the same in the write and read function of its type.
 */
#include "vision-cull/analysis/records.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "vision-cull/platform/text.hpp"

namespace tavo::vision_cull {

namespace {

// ---- Writing ------------------------------------------------------------------------------

class JsonWriter {
  public:
    // Must be asked before take(): after a failed value the buffer holds broken JSON, such as a
    // key with nothing behind it.
    bool ok() const { return ok_; }
    // Moves the buffer out, so the writer is finished after this call.
    std::string take() { return std::move(out_); }

    void begin_object() {
        separate();
        out_.push_back('{');
        first_ = true;
    }
    void end_object() {
        out_.push_back('}');
        // The closed container was itself an element, so whatever follows it at the outer level
        // needs a comma.
        first_ = false;
    }
    void begin_array() {
        separate();
        out_.push_back('[');
        first_ = true;
    }
    void end_array() {
        out_.push_back(']');
        first_ = false;
    }
    void key(std::string_view k) {
        separate();
        write_string(k);
        out_.push_back(':');
        first_ = true;  // the value follows without a comma
    }

    // Pass a std::string or string_view here, not a literal: a char pointer converts to bool in
    // preference to string_view and would be written as true.
    void value(std::string_view s) {
        separate();
        write_string(s);
    }
    void value(bool b) {
        separate();
        out_ += b ? "true" : "false";
    }
    void value(float f) {
        separate();
        // JSON has no form for NaN or infinity, so one such float makes the whole encoding fail.
        if (!std::isfinite(f)) {
            ok_ = false;
            return;
        }
        char buf[32];
        // Without a precision, to_chars gives the shortest text that reads back as the same float:
        // 0.1f becomes 0.1, and 1.0f becomes 1, which as_float accepts although it looks like an
        // integer.
        auto res = std::to_chars(buf, buf + sizeof buf, f);
        out_.append(buf, res.ptr);
    }
    template <typename T,
              typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    void value(T v) {
        // Widening by signedness picks a to_string overload that holds the full range, and 8-bit
        // fields such as pick_flag come out as digits, not as characters.
        separate();
        out_ += std::to_string(
            static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
    }

    template <typename T>
    void field(std::string_view k, const T& v) {
        key(k);
        value(v);
    }
    // An empty optional leaves out key and value together; member() treats a missing key and a
    // null alike, so it reads back as empty.
    template <typename T>
    void optional_field(std::string_view k, const std::optional<T>& v) {
        if (v) field(k, *v);
    }

  private:
    // first_ says that the next item needs no comma. For {"a":1,"b":2} the brace sets it, key a
    // clears it and sets it again for its value, the 1 clears it, and so key b gets the comma.
    void separate() {
        if (!first_) out_.push_back(',');
        first_ = false;
    }

    void write_string(std::string_view s) {
        // Checked before anything is appended, since the loop copies bytes from 0x80 upwards
        // unchanged and relies on them being well-formed.
        if (!is_valid_utf8(s)) {
            ok_ = false;
            return;
        }
        out_.push_back('"');
        for (char ch : s) {
            // Where char is signed, the bytes of a non-ASCII letter are negative and would pass
            // the c < 0x20 test below; unsigned keeps them out of it.
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                default:
                    if (c < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out_ += buf;
                    } else {
                        out_.push_back(ch);
                    }
            }
        }
        out_.push_back('"');
    }

    std::string out_;
    bool first_ = true;
    bool ok_ = true;
};

void write_face(JsonWriter& w, const FaceBoxOut& f) {
    w.begin_object();
    w.field("face_index", f.face_index);
    w.field("x_norm", f.x_norm);
    w.field("y_norm", f.y_norm);
    w.field("w_norm", f.w_norm);
    w.field("h_norm", f.h_norm);
    w.field("left_eye_x", f.left_eye_x);
    w.field("left_eye_y", f.left_eye_y);
    w.field("right_eye_x", f.right_eye_x);
    w.field("right_eye_y", f.right_eye_y);
    w.field("ear_score", f.ear_score);
    w.field("is_blink", f.is_blink);
    w.field("is_wedding_exempt", f.is_wedding_exempt);
    w.optional_field("exempt_reason", f.exempt_reason);
    w.field("focus_sharpness", f.focus_sharpness);
    w.field("status_color", f.status_color);
    w.field("is_main_bride", f.is_main_bride);
    w.field("cluster_id", f.cluster_id);
    w.field("eye_status", f.eye_status);
    w.field("expression", f.expression);
    w.optional_field("looking_down", f.looking_down);
    w.end_object();
}

// read_photo requires nearly all of these keys, so making one conditional here means reading it
// through member() there, as with focus_score.
void write_photo(JsonWriter& w, const PhotoMetaOut& p) {
    w.begin_object();
    w.field("id", p.id);
    w.field("file_name", p.file_name);
    w.field("stem", p.stem);
    w.field("file_path", p.file_path);
    w.field("ext", p.ext);
    w.field("is_raw", p.is_raw);
    w.field("file_size_bytes", p.file_size_bytes);
    // 0 stands for an unknown count and is left out; read_photo then keeps the field's default.
    if (p.bytes_outside_xmp != 0) w.field("bytes_outside_xmp", p.bytes_outside_xmp);
    w.field("width", p.width);
    w.field("height", p.height);
    w.field("camera_make", p.camera_make);
    w.field("camera_model", p.camera_model);
    w.field("lens_model", p.lens_model);
    w.field("iso", p.iso);
    w.field("aperture", p.aperture);
    w.field("shutter_speed", p.shutter_speed);
    w.field("focal_length_mm", p.focal_length_mm);
    w.field("capture_timestamp_ms", p.capture_timestamp_ms);
    w.field("af_point_x", p.af_point_x);
    w.field("af_point_y", p.af_point_y);
    w.field("preview_offset", p.preview_offset);
    w.field("preview_length", p.preview_length);
    w.field("rotation", p.rotation);
    w.field("stars", p.stars);
    w.field("pick_flag", p.pick_flag);
    w.field("color_label", p.color_label);
    w.field("quick_bin", p.quick_bin);
    w.field("burst_group_id", p.burst_group_id);
    w.field("is_burst_hero", p.is_burst_hero);
    w.field("overall_cull_score", p.overall_cull_score);
    w.field("focus_sharpness", p.focus_sharpness);
    w.field("green_sharpness", p.green_sharpness);
    w.optional_field("focus_score", p.focus_score);
    w.optional_field("focus_issue", p.focus_issue);
    w.field("ear_min", p.ear_min);
    w.field("is_blink", p.is_blink);
    w.key("faces");
    // The array is written even for a photo without faces, because read_photo rejects a record
    // that lacks it.
    w.begin_array();
    for (const FaceBoxOut& f : p.faces) write_face(w, f);
    w.end_array();
    w.end_object();
}

void write_photos(JsonWriter& w, const std::vector<PhotoMetaOut>& photos) {
    w.begin_array();
    for (const PhotoMetaOut& p : photos) write_photo(w, p);
    w.end_array();
}

// ---- Reading ------------------------------------------------------------------------------

using Json = nlohmann::json;

// Carries no detail, as both decoders answer any failure with an empty optional.
struct DecodeError {};

// The pointer leads into obj and is valid only while the parsed document lives. Callers with a
// required field go through required(), which turns the null result into a DecodeError.
const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& required(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (v == nullptr) throw DecodeError{};
    return *v;
}

template <typename T>
T as_integer(const Json& v) {
    // The unsigned test must come first: is_number_integer() is true for unsigned values as well,
    // and reading one above the int64 maximum as signed would make it negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw DecodeError{};
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // The sign is tested before the cast, which would turn -1 into a huge positive number.
            if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
                throw DecodeError{};
        } else {
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                throw DecodeError{};
        }
        return static_cast<T>(i);
    }
    if (v.is_number_float()) {
        // A real number is read as an integer only when it is one exactly.
        const double d = v.get<double>();
        // 1e3 is read as 1000 and 1.5 is refused. Infinity equals its own trunc, hence the
        // separate finite test.
        if (!std::isfinite(d) || std::trunc(d) != d) throw DecodeError{};
        // The upper bound is the power of two just past the maximum, which a double holds exactly;
        // the maximum of a 64-bit type would itself round up to it. For uint8_t, digits is 8, so
        // 255 passes and 256 does not. Casting a value outside the range would be undefined.
        if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
            d >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
            throw DecodeError{};
        }
        return static_cast<T>(d);
    }
    throw DecodeError{};
}

float as_float(const Json& v) {
    if (!v.is_number()) throw DecodeError{};
    const double d = v.get<double>();
    // The writer's shortest form of the largest float (3.4028235e+38) reads as a double a
    // little above it: what rounds to it is taken, what would round to infinity is not.
    constexpr double kLargest = std::numeric_limits<float>::max();
    // Neighbouring floats at the top of the range are 2^104 apart, so 2^103 is half a step: from
    // there on a value would round to infinity.
    const double rounds_to_largest = kLargest + std::ldexp(1.0, 103);
    if (!std::isfinite(d) || std::abs(d) >= rounds_to_largest) throw DecodeError{};
    // Such a value lies outside the float range, where the cast is not defined, so the largest
    // float is returned with the sign kept.
    if (std::abs(d) > kLargest)
        return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

// Numbers are not taken as booleans: 0 or 1 in place of false or true fails the decoding.
bool as_bool(const Json& v) {
    if (!v.is_boolean()) throw DecodeError{};
    return v.get<bool>();
}

std::string as_string(const Json& v) {
    if (!v.is_string()) throw DecodeError{};
    return v.get<std::string>();
}

// The req_ helpers fail on a missing key, on null and on a wrong type alike. Fields that may be
// absent are read through member() instead.
template <typename T>
T req_int(const Json& o, const char* k) {
    return as_integer<T>(required(o, k));
}
float req_float(const Json& o, const char* k) { return as_float(required(o, k)); }
bool req_bool(const Json& o, const char* k) { return as_bool(required(o, k)); }
std::string req_string(const Json& o, const char* k) { return as_string(required(o, k)); }

FaceBoxOut read_face(const Json& o) {
    if (!o.is_object()) throw DecodeError{};
    FaceBoxOut f;
    f.face_index = req_int<std::int64_t>(o, "face_index");
    f.x_norm = req_float(o, "x_norm");
    f.y_norm = req_float(o, "y_norm");
    f.w_norm = req_float(o, "w_norm");
    f.h_norm = req_float(o, "h_norm");
    f.left_eye_x = req_float(o, "left_eye_x");
    f.left_eye_y = req_float(o, "left_eye_y");
    f.right_eye_x = req_float(o, "right_eye_x");
    f.right_eye_y = req_float(o, "right_eye_y");
    f.ear_score = req_float(o, "ear_score");
    f.is_blink = req_bool(o, "is_blink");
    f.is_wedding_exempt = req_bool(o, "is_wedding_exempt");
    if (const Json* v = member(o, "exempt_reason")) f.exempt_reason = as_string(*v);
    // focus_sharpness, eye_status and expression are always written but may be missing here, so a
    // face without them still loads with the defaults of FaceBoxOut.
    if (const Json* v = member(o, "focus_sharpness")) f.focus_sharpness = as_float(*v);
    f.status_color = req_string(o, "status_color");
    f.is_main_bride = req_bool(o, "is_main_bride");
    f.cluster_id = req_string(o, "cluster_id");
    if (const Json* v = member(o, "eye_status")) f.eye_status = as_string(*v);
    if (const Json* v = member(o, "expression")) f.expression = as_string(*v);
    if (const Json* v = member(o, "looking_down")) f.looking_down = as_bool(*v);
    return f;
}

// The target type of each field sets its range: a rotation of 300 does not fit uint8_t and fails.
// Keys that are not asked for are ignored, while one bad field or face rejects the whole text, not
// just this photo.
PhotoMetaOut read_photo(const Json& o) {
    if (!o.is_object()) throw DecodeError{};
    PhotoMetaOut p;
    p.id = req_string(o, "id");
    p.file_name = req_string(o, "file_name");
    p.stem = req_string(o, "stem");
    p.file_path = req_string(o, "file_path");
    p.ext = req_string(o, "ext");
    p.is_raw = req_bool(o, "is_raw");
    p.file_size_bytes = req_int<std::uint64_t>(o, "file_size_bytes");
    // Only absence is tolerated: a present value of the wrong type or range still throws.
    if (member(o, "bytes_outside_xmp") != nullptr) {
        p.bytes_outside_xmp = req_int<std::uint64_t>(o, "bytes_outside_xmp");
    }
    p.width = req_int<std::uint32_t>(o, "width");
    p.height = req_int<std::uint32_t>(o, "height");
    p.camera_make = req_string(o, "camera_make");
    p.camera_model = req_string(o, "camera_model");
    p.lens_model = req_string(o, "lens_model");
    p.iso = req_int<std::uint32_t>(o, "iso");
    p.aperture = req_float(o, "aperture");
    p.shutter_speed = req_string(o, "shutter_speed");
    p.focal_length_mm = req_float(o, "focal_length_mm");
    p.capture_timestamp_ms = req_int<std::int64_t>(o, "capture_timestamp_ms");
    p.af_point_x = req_float(o, "af_point_x");
    p.af_point_y = req_float(o, "af_point_y");
    p.preview_offset = req_int<std::uint64_t>(o, "preview_offset");
    p.preview_length = req_int<std::uint64_t>(o, "preview_length");
    p.rotation = req_int<std::uint8_t>(o, "rotation");
    p.stars = req_int<std::uint8_t>(o, "stars");
    p.pick_flag = req_int<std::int8_t>(o, "pick_flag");
    p.color_label = req_string(o, "color_label");
    p.quick_bin = req_int<std::uint8_t>(o, "quick_bin");
    p.burst_group_id = req_int<std::int64_t>(o, "burst_group_id");
    p.is_burst_hero = req_bool(o, "is_burst_hero");
    p.overall_cull_score = req_float(o, "overall_cull_score");
    p.focus_sharpness = req_float(o, "focus_sharpness");
    p.green_sharpness = req_float(o, "green_sharpness");
    if (const Json* v = member(o, "focus_score")) p.focus_score = as_float(*v);
    if (const Json* v = member(o, "focus_issue")) p.focus_issue = as_string(*v);
    p.ear_min = req_float(o, "ear_min");
    p.is_blink = req_bool(o, "is_blink");
    const Json& faces = required(o, "faces");
    // Needs its own test because nlohmann lets a loop run over an object's values as well.
    if (!faces.is_array()) throw DecodeError{};
    for (const Json& f : faces) p.faces.push_back(read_face(f));
    return p;
}

std::vector<PhotoMetaOut> read_photos(const Json& a) {
    if (!a.is_array()) throw DecodeError{};
    std::vector<PhotoMetaOut> photos;
    photos.reserve(a.size());
    for (const Json& p : a) photos.push_back(read_photo(p));
    return photos;
}

}  // namespace

// An empty list encodes as [], so an empty optional always means that some string or float could
// not be written.
std::optional<std::string> encode_photo_records(const std::vector<PhotoMetaOut>& photos) {
    JsonWriter w;
    write_photos(w, photos);
    if (!w.ok()) return std::nullopt;
    return w.take();
}

// Gives {"version":N,"photos":[...]}, the shape that decode_folder_analysis expects; the bare
// array of encode_photo_records belongs to decode_photo_records.
std::optional<std::string> encode_folder_analysis(const std::vector<PhotoMetaOut>& photos) {
    JsonWriter w;
    w.begin_object();
    w.field("version", kAnalysisFormatVersion);
    w.key("photos");
    write_photos(w, photos);
    w.end_object();
    if (!w.ok()) return std::nullopt;
    return w.take();
}

std::optional<std::string> encode_skin_faces(const std::vector<SkinFaceOut>& faces) {
    JsonWriter w;
    w.begin_array();
    for (const SkinFaceOut& f : faces) {
        w.begin_object();
        w.field("x", f.x);
        w.field("y", f.y);
        w.field("w", f.w);
        w.field("h", f.h);
        w.field("r", f.r);
        w.field("g", f.g);
        w.field("b", f.b);
        w.end_object();
    }
    w.end_array();
    // The flag stays set once a value fails, so one test after the loop covers all faces.
    if (!w.ok()) return std::nullopt;
    return w.take();
}

// A folder's analysis holds a record of each photo in it; far below this for any folder.
constexpr std::size_t kMaxAnalysisBytes = 1u << 30;

// Gives all records or none. Only decoding errors are caught; others, such as running out of
// memory, reach the caller.
std::optional<std::vector<PhotoMetaOut>> decode_photo_records(std::string_view json) {
    auto read = base::json::read(json, {kMaxAnalysisBytes});
    if (!read.ok()) return std::nullopt;
    try {
        return read_photos(*read);
    } catch (const DecodeError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<FolderAnalysisFile> decode_folder_analysis(std::string_view json) {
    auto read = base::json::read(json, {kMaxAnalysisBytes});
    // The top level has to be an object, so a bare array of records is refused here.
    if (!read.ok() || !read->is_object()) return std::nullopt;
    try {
        const Json& doc = *read;
        FolderAnalysisFile file;
        // The version is handed back without being compared with kAnalysisFormatVersion, so a
        // caller sees the number of any file whose records decode.
        file.version = req_int<std::int64_t>(doc, "version");
        file.photos = read_photos(required(doc, "photos"));
        return file;
    } catch (const DecodeError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace tavo::vision_cull
