/*
 * Builds the two JSON texts handed to the vision tool. The text for a rendered photo starts with
 * the recipe and export settings, then adds the cleaned metadata edits, the source path and
 * orientation, and a block of facts about the source. The retag text holds just the metadata
 * options and the edits, made by the same helpers so that both texts give them the same shape. The
 * capture time of a RAW photo is fetched beforehand and passed in.
 */
#include "desktop/export/vision_job.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "desktop/export/vision_job_values.hpp"
#include "desktop/photos/photo_probe.hpp"

namespace tavo::desktop {

using nlohmann::json;

namespace {

// Trims the text in place and turns a blank one into an absent one, so later code needs to test
// only for presence. For example "  Dawn " becomes "Dawn", and "   " becomes none.
void clean_text(std::optional<std::string>& text) {
    if (!text) return;
    const std::string_view cut = base::trim_unicode_white_space(*text);
    if (cut.empty()) {
        text.reset();
    } else {
        // The view points into the string being replaced, so a separate string is built first and
        // then moved in.
        text = std::string(cut);
    }
}

json metadata_options(const NormalizedExportSettings& s) {
    json metadata = json::object();
    write_job_text(metadata, "mode", s.metadata_mode);
    metadata["remove_location"] = s.remove_location;
    return metadata;
}

json date_offset_json(const DateOffset& offset) {
    // The clearing offset removes the capture time; the tool reads it as an empty text.
    if (is_clear_date_offset(offset)) return "";
    // Each pair starts with a text, so the library reads this list as an object rather than an
    // array of arrays. All six parts are written, zeros included.
    return json{{"days", offset.days},     {"hours", offset.hours},     {"minutes", offset.minutes},
                {"months", offset.months}, {"seconds", offset.seconds}, {"years", offset.years}};
}

// Compact, and never throwing on text: every text went through the UTF-8 check already.
std::string compact(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void write_job_settings(json& job, const BlendFilmRecipe& recipe,
                        const NormalizedExportSettings& s) {
    job["recipe"] = recipe_job_json(recipe);
    json luts = json::object();
    write_job_file_reference(luts, "camera", std::nullopt);
    write_job_file_reference(luts, "lr", std::nullopt);
    write_job_file_reference(luts, "film", std::nullopt);
    job["luts"] = std::move(luts);
    write_job_i32(job, "bit_depth", s.bit_depth);
    write_job_text(job, "color_space", s.color_space);

    json watermark = json::object();
    watermark["enabled"] = s.watermark_enabled;
    write_job_text(watermark, "text", s.watermark_text);
    write_job_text(watermark, "position", s.watermark_position);
    write_job_float(watermark, "opacity", s.watermark_opacity);
    write_job_float(watermark, "scale", s.watermark_scale);
    job["watermark"] = std::move(watermark);

    json resize = json::object();
    write_job_text(resize, "mode", s.resize_mode);
    write_job_float(resize, "value", s.resize_value);
    resize["dont_enlarge"] = s.dont_enlarge;
    job["resize"] = std::move(resize);

    write_job_i64(job, "ppi", s.ppi);
    json sharpen = json::object();
    write_job_text(sharpen, "for", s.sharpen_for);
    write_job_text(sharpen, "amount", s.sharpen_amount);
    job["sharpen"] = std::move(sharpen);
    job["metadata"] = metadata_options(s);
    write_job_text(job, "tiff_compression", s.tiff_compression);
    write_job_i64(job, "limit_file_size_kb", s.limit_file_size_kb);
}

PhotoMetadataEdits clean_export_metadata(const PhotoMetadataEdits& edits) {
    PhotoMetadataEdits e = edits;
    // The loop holds pointers to the fields of the copy, so cleaning changes `e` and leaves the
    // caller's edits as they were.
    for (auto* text : {&e.date_time_original, &e.make, &e.model, &e.lens_make, &e.lens_model,
                       &e.shutter, &e.comment, &e.title, &e.caption, &e.creator, &e.copyright})
        clean_text(*text);
    // The limits themselves are kept: a latitude of 90 stays and 90.5 is dropped. Each coordinate
    // is judged alone, so one can survive without the other.
    if (e.gps_lat && !(std::isfinite(*e.gps_lat) && std::fabs(*e.gps_lat) <= 90)) e.gps_lat.reset();
    if (e.gps_lon && !(std::isfinite(*e.gps_lon) && std::fabs(*e.gps_lon) <= 180))
        e.gps_lon.reset();
    if (e.iso && *e.iso == 0) e.iso.reset();
    // Written as a negated `> 0` so that NaN, for which that comparison is false, is dropped along
    // with zero and negatives.
    if (e.aperture && !(*e.aperture > 0)) e.aperture.reset();
    if (e.focal_mm && !(*e.focal_mm > 0)) e.focal_mm.reset();
    // The kept words go into a new list because `cut` views the old one. Order and duplicates stay
    // as given.
    std::vector<std::string> words;
    for (const std::string& word : e.keywords) {
        const std::string_view cut = base::trim_unicode_white_space(word);
        if (!cut.empty()) words.emplace_back(cut);
    }
    e.keywords = std::move(words);
    return e;
}

std::optional<json> export_metadata_json(const std::optional<PhotoMetadataEdits>& edits) {
    if (!edits) return std::nullopt;
    const PhotoMetadataEdits e = clean_export_metadata(*edits);
    // Comparing with a default record catches edits that were blank throughout, such as a lone
    // title of spaces, and gives none instead of an empty object.
    if (e == PhotoMetadataEdits{}) return std::nullopt;

    json out = json::object();
    // Leaves the key out when there is no value, so an untouched field differs from one written as
    // null or empty text.
    const auto text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) write_job_text(out, key, *value);
    };
    // Cleaning left only positive values, so these writers write plain numbers here.
    if (e.aperture) write_job_aperture(out, e.aperture);
    text("caption", e.caption);
    text("comment", e.comment);
    text("copyright", e.copyright);
    text("creator", e.creator);
    if (e.date_offset) out["date_offset"] = date_offset_json(*e.date_offset);
    text("date_time_original", e.date_time_original);
    if (e.focal_mm) write_job_focal_mm(out, e.focal_mm);
    if (e.gps_lat) out["gps_lat"] = *e.gps_lat;
    if (e.gps_lon) out["gps_lon"] = *e.gps_lon;
    if (e.iso) write_job_iso(out, e.iso);
    if (!e.keywords.empty()) write_job_keywords(out, e.keywords);
    text("lens_make", e.lens_make);
    text("lens_model", e.lens_model);
    text("make", e.make);
    text("model", e.model);
    text("shutter", e.shutter);
    text("title", e.title);
    return out;
}

// Reads the file only for RAW photos. A failed read gives none rather than an error, so it does
// not stop the job text from being built.
std::optional<std::string> raw_capture_time_text(const PhotoItemMetadata& photo) {
    if (!photo.is_raw) return std::nullopt;
    auto details = exif_details_for_file(photo.file_path, photo.file_path);
    if (!details.ok()) return std::nullopt;
    return details->date_taken;
}

std::string export_job_text(const PhotoItemMetadata& photo, const BlendFilmRecipe& recipe,
                            const NormalizedExportSettings& settings,
                            const std::optional<PhotoMetadataEdits>& export_metadata,
                            const std::optional<std::string>& raw_capture_time) {
    json job = json::object();
    write_job_settings(job, recipe, settings);
    auto edits = export_metadata_json(export_metadata);
    job["metadata_edits"] = edits ? std::move(*edits) : json(nullptr);
    write_job_i64(job, "source_orientation", photo.rotation);
    write_job_text(job, "source_path", photo.file_path);

    json exif = json::object();
    write_job_text(exif, "make", photo.camera_make);
    write_job_text(exif, "model", photo.camera_model);
    write_job_text(exif, "lens_model", photo.lens_model);
    write_job_i64(exif, "iso", photo.iso);
    write_job_float(exif, "aperture", photo.aperture);
    write_job_text(exif, "shutter", photo.shutter_speed);
    write_job_float(exif, "focal_mm", photo.focal_length_mm);
    // The capture time is taken only for a RAW photo: for any other photo the entry is null, even
    // if the caller passed a time.
    write_job_optional_text(exif, "date_time_original",
                            photo.is_raw ? raw_capture_time : std::nullopt);
    write_job_i64(exif, "sensor_width", photo.width);
    write_job_i64(exif, "sensor_height", photo.height);
    job["source_exif"] = std::move(exif);
    return compact(job);
}

std::string retag_job_text(const NormalizedExportSettings& settings,
                           const std::optional<PhotoMetadataEdits>& export_metadata) {
    json job = json::object();
    job["metadata"] = metadata_options(settings);
    auto edits = export_metadata_json(export_metadata);
    job["metadata_edits"] = edits ? std::move(*edits) : json(nullptr);
    return compact(job);
}

}  // namespace tavo::desktop
