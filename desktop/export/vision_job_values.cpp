/*
 * Turns single values into JSON entries under one set of rules. The public writers pass through
 * `put`, which stores the entry in the caller's object; 32-bit floats go through `job_number` and
 * plain texts through `text_value` first, so a float that is not finite or a text that is not
 * UTF-8 is handled in one place.
 */
#include "desktop/export/vision_job_values.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace tavo::desktop {

using nlohmann::json;

namespace {

json text_value(std::string_view text) {
    if (base::is_valid_utf8(text)) return json(std::string(text));
    return json(base::utf8_lossy(text));
}

// The target must be a JSON object or null; indexing any other kind of JSON value with a key
// throws.
void put(json& object, std::string_view key, json value) {
    object[std::string(key)] = std::move(value);
}

// Aperture and focal length share one rule.
void write_positive_or_cleared(json& object, std::string_view key,
                               const std::optional<double>& value) {
    // NaN has to be caught before the `<= 0` test, which is false for it and would let it through
    // as a number. Negative infinity is left for that test, and so ends up as the empty text.
    if (!value || std::isnan(*value) || *value == INFINITY) {
        put(object, key, nullptr);
    } else if (*value <= 0) {
        put(object, key, "");
    } else {
        put(object, key, *value);
    }
}

}  // namespace

json job_number(float value) {
    if (!std::isfinite(value)) return nullptr;
    return static_cast<double>(value);
}

void write_job_text(json& object, std::string_view key, std::string_view value) {
    put(object, key, text_value(value));
}

void write_job_optional_text(json& object, std::string_view key,
                             const std::optional<std::string>& value) {
    // Absent gives null, while a present but empty text stays an empty text.
    put(object, key, value ? text_value(*value) : json(nullptr));
}

void write_job_i32(json& object, std::string_view key, std::int32_t value) {
    put(object, key, value);
}

void write_job_i64(json& object, std::string_view key, std::int64_t value) {
    put(object, key, value);
}

void write_job_float(json& object, std::string_view key, float value) {
    put(object, key, job_number(value));
}

void write_job_iso(json& object, const std::optional<std::int64_t>& iso) {
    if (!iso) {
        put(object, "iso", nullptr);
    } else if (*iso == 0) {
        put(object, "iso", "");
    } else {
        // Negative values land here too and are written as they are.
        put(object, "iso", *iso);
    }
}

void write_job_aperture(json& object, const std::optional<double>& aperture) {
    write_positive_or_cleared(object, "aperture", aperture);
}

void write_job_focal_mm(json& object, const std::optional<double>& focal_mm) {
    write_positive_or_cleared(object, "focal_mm", focal_mm);
}

void write_job_keywords(json& object, const std::vector<std::string>& keywords) {
    // The blank test applies to a lone keyword only: one " " gives "", while an empty list gives
    // [] and two blanks stay a list of two.
    if (keywords.size() == 1 && base::trim_unicode_white_space(keywords.front()).empty()) {
        put(object, "keywords", "");
        return;
    }
    json list = json::array();
    for (const std::string& word : keywords) list.push_back(text_value(word));
    put(object, "keywords", std::move(list));
}

void write_job_band_array(json& object, std::string_view key, const std::array<float, 8>& bands) {
    json list = json::array();
    // A null keeps the slot, so the later bands do not shift.
    for (float v : bands) list.push_back(job_number(v));
    put(object, key, std::move(list));
}

void write_job_point_list(json& object, std::string_view key,
                          const std::vector<std::array<float, 2>>& points) {
    json list = json::array();
    for (const auto& [x, y] : points) list.push_back(json::array({job_number(x), job_number(y)}));
    put(object, key, std::move(list));
}

void write_job_file_reference(json& object, std::string_view key,
                              const std::optional<std::filesystem::path>& file) {
    if (!file) {
        put(object, key, nullptr);
        return;
    }
    put(object, key, json{{"path", base::utf8_lossy(file->string())}, {"size", 32}});
}

}  // namespace tavo::desktop
