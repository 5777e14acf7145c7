#pragma once
// Entry writers of the vision tool's job file: how each kind of value appears, in
// particular absent values (null), values the user cleared (the empty string) and numbers
// that are not finite (null). Each adds one entry to the object being built; a key
// written twice keeps the later value.
//
// A 32-bit float is written as the double it widens to, in that double's shortest form
// (0.8123f gives 0.8123000264167786): it reads back as the same 32-bit value. This is
// not the photo list's writer, which prints the shortest text of the float itself.
//
// Texts that are not valid UTF-8 are written with the replacement character, so building
// a job never fails on a name read from a card.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavo::desktop {

// A 32-bit float as a JSON value: the widened double, or null when not finite.
nlohmann::json job_number(float value);

void write_job_text(nlohmann::json& object, std::string_view key, std::string_view value);
void write_job_optional_text(nlohmann::json& object, std::string_view key,
                             const std::optional<std::string>& value);
void write_job_i32(nlohmann::json& object, std::string_view key, std::int32_t value);
void write_job_i64(nlohmann::json& object, std::string_view key, std::int64_t value);
void write_job_float(nlohmann::json& object, std::string_view key, float value);

// Key "iso": null when absent, "" when 0, else the number.
void write_job_iso(nlohmann::json& object, const std::optional<std::int64_t>& iso);
// Keys "aperture" and "focal_mm": null when absent, NaN or +infinity; "" when 0 or below
// (-infinity included); else the number.
void write_job_aperture(nlohmann::json& object, const std::optional<double>& aperture);
void write_job_focal_mm(nlohmann::json& object, const std::optional<double>& focal_mm);
// Key "keywords": "" for exactly one keyword that is blank after trimming, else the list.
void write_job_keywords(nlohmann::json& object, const std::vector<std::string>& keywords);

// Eight numbers, null for an element that is not finite.
void write_job_band_array(nlohmann::json& object, std::string_view key,
                          const std::array<float, 8>& bands);
// [[x, y], …], null for a coordinate that is not finite.
void write_job_point_list(nlohmann::json& object, std::string_view key,
                          const std::vector<std::array<float, 2>>& points);
// Null when absent, else {"path": …, "size": 32}.
void write_job_file_reference(nlohmann::json& object, std::string_view key,
                              const std::optional<std::filesystem::path>& file);

}  // namespace tavo::desktop
