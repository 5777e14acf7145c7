#pragma once
// The edit parameters of one catalog image: its develop settings evaluated into JSON, its last
// develop and modification times, its capture time and its orientation as an EXIF number.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::rurerizivo {

namespace lrcat_query {
class LrcatConnection;
}

// A calendar date and time of day without a time zone, as the catalog writes capture times.
using LocalDateTime = std::chrono::local_time<std::chrono::nanoseconds>;

struct LrcatEditParameters {
    // The develop-settings table `s`; null when the text defines none.
    nlohmann::json develop_settings;
    std::optional<base::Timestamp> last_developed;
    std::optional<base::Timestamp> last_modified;
    std::optional<LocalDateTime> capture_time;
    // 1 to 8; 1 when the catalog's code is not recognised.
    std::uint8_t orientation = 1;
};

// The EXIF orientation of the catalog's two-letter code ("AB" 1, "BA" 2, "CD" 3, "DC" 4,
// "CB" 5, "BC" 6, "AD" 7, "DA" 8, byte for byte); otherwise "Unrecognized orientation: '{}'".
base::Result<std::uint8_t> orientation_from_lrcat(std::string_view code);

// A capture time written year-month-dayThour:minute:second with an optional fraction (kept to
// the nanosecond), white space allowed around the separators and at the end; absent for
// anything else, a time zone included.
std::optional<LocalDateTime> parse_capture_time(std::string_view text);

// Reads the image's develop settings from the catalog and evaluates them in a fresh Lua
// state. Fails with "Failed to fetch develop settings text" over the catalog's error, or
// "Failed to parse edit parameters: {text}" over the evaluation's error; an unknown
// orientation is only a warning.
base::Result<LrcatEditParameters> edit_parameters_for_image(
    lrcat_query::LrcatConnection& connection, std::int64_t image_id);

}  // namespace tavo::rurerizivo
