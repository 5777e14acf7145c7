/*
 * Reads a job file into memory within a size limit and turns its JSON text into an ExportJob.
 * Numbers too large for a double are first replaced by marker strings, then the text is parsed,
 * and decode walks the document key by key on top of the defaults of ExportJob. Inside that walk a
 * problem travels as a thrown JsonFieldError or WatermarkCheckFailed; decode_export_job catches
 * both and returns a JobDecodeError, which job_failure words for the user. A key that is absent or
 * null keeps its default, and keys that decode does not ask for are ignored.
 */
#include "vision-cull/export/job.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_text.hpp"

namespace tavo::vision_cull {

namespace {

using nlohmann::json;

// Thrown with its finished message by the converters below, so that decoding stops at the first
// bad field without handing an error through each call. decode_export_job is where it is caught.
struct JsonFieldError {
    std::string message;
};

// Treats a null member like an absent one, which is how a job can ask for a default explicitly.
// The pointer leads into the document and is good only while the document lives unchanged.
const json* job_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Top-level keys come with an empty scope: "" and "ppi" give "ppi", while "resize" and "mode" give
// "resize.mode".
std::string where(const char* scope, const char* key) {
    return scope[0] == '\0' ? std::string(key) : std::string(scope) + "." + key;
}

// The JSON library holds a number written with a fraction or exponent as floating point, so 8 is
// accepted here and 8.0 is refused.
std::int64_t job_integer(const json& v, const char* scope, const char* key) {
    if (v.is_number_integer()) {
        // Non-negative literals are held as unsigned 64-bit, so 9223372036854775808 parses well
        // but would turn negative in the conversion to int64_t. Negative literals are signed
        // already and skip this test.
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw JsonFieldError{"value of " + where(scope, key) +
                                 " does not fit a 64-bit integer"};
        }
        return v.get<std::int64_t>();
    }
    throw JsonFieldError{"expected an integer for " + where(scope, key)};
}

// Number literals too large for a double stand in the document as these texts, so that a
// value of 1e999 reaches the job's own finiteness check instead of failing the whole parse.
const std::string kPositiveOverflow = std::string("\0tavo+inf", 10);
// The explicit length of 10 takes in the leading NUL, eight visible characters and the literal's
// closing NUL. Without it the text would end at its first character, and the two markers could not
// be told apart.
const std::string kNegativeOverflow = std::string("\0tavo-inf", 10);

// Has to run before the parse. dump() adds the quotes and escapes the NULs, so what takes the
// number's place is a valid JSON string.
std::string mark_overflowing_numbers(std::string_view text) {
    return base::json::replace_overflowing_numbers(text, [](std::string_view, bool negative) {
        return json(negative ? kNegativeOverflow : kPositiveOverflow).dump();
    });
}

// Looks for the markers before the number test, because an overflowing number is a string by now.
// Integers are accepted too, so 2 reads as 2.0. An infinity is handed on, not refused: judging it
// is left to the user of the value.
double job_real(const json& v, const char* scope, const char* key) {
    if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        if (text == kPositiveOverflow) return std::numeric_limits<double>::infinity();
        if (text == kNegativeOverflow) return -std::numeric_limits<double>::infinity();
    }
    if (!v.is_number()) throw JsonFieldError{"expected a number for " + where(scope, key)};
    return v.get<double>();
}

std::string job_text(const json& v, const char* scope, const char* key) {
    if (!v.is_string()) throw JsonFieldError{"expected a string for " + where(scope, key)};
    return v.get<std::string>();
}

bool job_flag(const json& v, const char* scope, const char* key) {
    if (!v.is_boolean()) throw JsonFieldError{"expected a boolean for " + where(scope, key)};
    return v.get<bool>();
}

// For keys that must be there once their parent object is given; null counts as missing. The
// reference leads into the document.
const json& require(const json& object, const char* scope, const char* key) {
    const json* v = job_member(object, key);
    if (v == nullptr) throw JsonFieldError{"missing key " + where(scope, key)};
    return *v;
}

void expect_object(const json& v, const char* key) {
    if (!v.is_object()) throw JsonFieldError{std::string("expected an object for ") + key};
}

// `convert` is one of the job_ functions above, called with scope and key only for its error text.
// An absent or null member leaves `out` as it was, which for a fresh record means empty.
template <typename T, typename F>
void optional_value(const json& object, const char* scope, const char* key, std::optional<T>& out,
                    F convert) {
    if (const json* v = job_member(object, key)) out = convert(*v, scope, key);
}

ExportMetadataEdits decode_edits(const json& o) {
    const char* s = "metadata_edits";
    ExportMetadataEdits e;
    optional_value(o, s, "date_time_original", e.date_time_original, job_text);
    optional_value(o, s, "gps_lat", e.gps_lat, job_real);
    optional_value(o, s, "gps_lon", e.gps_lon, job_real);
    optional_value(o, s, "make", e.make, job_text);
    optional_value(o, s, "model", e.model, job_text);
    optional_value(o, s, "lens_make", e.lens_make, job_text);
    optional_value(o, s, "lens_model", e.lens_model, job_text);
    optional_value(o, s, "iso", e.iso, job_integer);
    optional_value(o, s, "aperture", e.aperture, job_real);
    optional_value(o, s, "shutter", e.shutter, job_text);
    optional_value(o, s, "focal_mm", e.focal_mm, job_real);
    optional_value(o, s, "comment", e.comment, job_text);
    optional_value(o, s, "title", e.title, job_text);
    optional_value(o, s, "caption", e.caption, job_text);
    // The list has no optional around it, so it is filled by hand. A null list leaves it empty,
    // but a null inside the list is refused by job_text.
    if (const json* v = job_member(o, "keywords")) {
        if (!v->is_array()) throw JsonFieldError{"expected a list for metadata_edits.keywords"};
        for (const json& w : *v) e.keywords.push_back(job_text(w, s, "keywords"));
    }
    optional_value(o, s, "creator", e.creator, job_text);
    optional_value(o, s, "copyright", e.copyright, job_text);
    return e;
}

ExportSourceExif decode_source_exif(const json& o) {
    const char* s = "source_exif";
    ExportSourceExif e;
    optional_value(o, s, "make", e.make, job_text);
    optional_value(o, s, "model", e.model, job_text);
    optional_value(o, s, "lens_model", e.lens_model, job_text);
    optional_value(o, s, "iso", e.iso, job_integer);
    optional_value(o, s, "aperture", e.aperture, job_real);
    optional_value(o, s, "shutter", e.shutter, job_text);
    optional_value(o, s, "focal_mm", e.focal_mm, job_real);
    optional_value(o, s, "date_time_original", e.date_time_original, job_text);
    optional_value(o, s, "sensor_width", e.sensor_width, job_integer);
    optional_value(o, s, "sensor_height", e.sensor_height, job_integer);
    return e;
}

// A type of its own, without a text, so that the catch in decode_export_job can tell this check
// from a malformed document and set job_check.
struct WatermarkCheckFailed {};

// `resize`, `sharpen` and `metadata` must carry all of their keys once they are present, whereas
// `watermark` may set only some: a watermark with just a text keeps opacity 0.75 and scale 1.0.
ExportJob decode(const json& doc) {
    if (!doc.is_object()) throw JsonFieldError{"the job is not a JSON object"};
    ExportJob job;
    if (const json* v = job_member(doc, "bit_depth"))
        job.bit_depth = job_integer(*v, "", "bit_depth");
    if (const json* v = job_member(doc, "color_space"))
        job.color_space = job_text(*v, "", "color_space");
    bool check_watermark = false;
    if (const json* w = job_member(doc, "watermark")) {
        expect_object(*w, "watermark");
        const char* s = "watermark";
        if (const json* v = job_member(*w, "enabled"))
            job.watermark.enabled = job_flag(*v, s, "enabled");
        if (const json* v = job_member(*w, "text")) job.watermark.text = job_text(*v, s, "text");
        if (const json* v = job_member(*w, "position"))
            job.watermark.position = job_text(*v, s, "position");
        if (const json* v = job_member(*w, "opacity"))
            job.watermark.opacity = job_real(*v, s, "opacity");
        if (const json* v = job_member(*w, "scale")) job.watermark.scale = job_real(*v, s, "scale");
        check_watermark = true;
    }
    if (const json* r = job_member(doc, "resize")) {
        expect_object(*r, "resize");
        job.resize.mode = job_text(require(*r, "resize", "mode"), "resize", "mode");
        job.resize.value = job_real(require(*r, "resize", "value"), "resize", "value");
        job.resize.dont_enlarge =
            job_flag(require(*r, "resize", "dont_enlarge"), "resize", "dont_enlarge");
    }
    if (const json* v = job_member(doc, "ppi")) job.ppi = job_integer(*v, "", "ppi");
    if (const json* sh = job_member(doc, "sharpen")) {
        expect_object(*sh, "sharpen");
        job.sharpen.for_medium = job_text(require(*sh, "sharpen", "for"), "sharpen", "for");
        job.sharpen.amount = job_text(require(*sh, "sharpen", "amount"), "sharpen", "amount");
    }
    if (const json* m = job_member(doc, "metadata")) {
        expect_object(*m, "metadata");
        job.metadata.mode = job_text(require(*m, "metadata", "mode"), "metadata", "mode");
        job.metadata.remove_location =
            job_flag(require(*m, "metadata", "remove_location"), "metadata", "remove_location");
    }
    if (const json* v = job_member(doc, "tiff_compression"))
        job.tiff_compression = job_text(*v, "", "tiff_compression");
    if (const json* v = job_member(doc, "limit_file_size_kb"))
        job.limit_file_size_kb = job_integer(*v, "", "limit_file_size_kb");
    if (const json* e = job_member(doc, "metadata_edits")) {
        expect_object(*e, "metadata_edits");
        job.metadata_edits = decode_edits(*e);
    }
    optional_value(doc, "", "source_orientation", job.source_orientation, job_integer);
    optional_value(doc, "", "source_path", job.source_path, job_text);
    if (const json* e = job_member(doc, "source_exif")) {
        expect_object(*e, "source_exif");
        job.source_exif = decode_source_exif(*e);
    }
    // Waits until the other fields are decoded, so a wrong type anywhere in the document is
    // reported ahead of a watermark value that is not finite.
    if (check_watermark) {
        auto& w = job.watermark;
        // Must come before the clamps, which would turn an infinity into a limit and let a NaN
        // through. Finite values are pulled into range instead of refused: opacity 1.5 becomes 1.0
        // and scale 0 becomes 0.1.
        if (!std::isfinite(w.opacity) || !std::isfinite(w.scale)) throw WatermarkCheckFailed{};
        w.opacity = std::clamp(w.opacity, 0.0, 1.0);
        w.scale = std::clamp(w.scale, 0.1, 5.0);
    }
    return job;
}

}  // namespace

std::variant<ExportJob, JobDecodeError> decode_export_job(std::string_view bytes) {
    auto read = base::json::read(mark_overflowing_numbers(bytes), {kMaxJobFileBytes});
    if (!read.ok()) return JobDecodeError{false, read.error().message()};
    const json doc = std::move(read).value();
    try {
        return decode(doc);
    } catch (const JsonFieldError& e) {
        return JobDecodeError{false, e.message};
    } catch (const WatermarkCheckFailed&) {
        return JobDecodeError{true, "watermark opacity/scale is not a finite number"};
    } catch (const json::exception& e) {
        // Errors thrown by the JSON library itself end up as a malformed document as well, so they
        // do not leave this function as exceptions.
        return JobDecodeError{false, e.what()};
    }
}

ExportFailure job_failure(const JobDecodeError& error) {
    if (error.job_check) return ExportFailure{error.message};
    return ExportFailure{"invalid job JSON: " + error.message};
}

base::Result<std::string> read_job_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return base::Error(std::strerror(errno));
    // Read no further than a job may be long: a file past it is refused, not held.
    std::string bytes;
    char buffer[65536];
    std::size_t n = 0;
    // The size test lets a file of exactly the limit have one more read, which then yields
    // nothing. A longer file passes the limit by at most one buffer before the loop stops, and
    // that excess is what the size check below detects.
    while (bytes.size() <= kMaxJobFileBytes && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, n);
    // fread gives 0 both at the end and on an error, so ferror has to decide. errno is saved at
    // once because fclose may overwrite it.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) return base::Error(std::strerror(err));
    if (bytes.size() > kMaxJobFileBytes)
        return base::Error(
            fmt::format("more than the {} bytes a job file may have", kMaxJobFileBytes));
    return bytes;
}

}  // namespace tavo::vision_cull
