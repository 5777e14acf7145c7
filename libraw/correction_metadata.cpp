/*
 * Locates the DNG copy of a correction image and turns its LibRaw metadata into a JSON object. The
 * file is opened, described as a RawMetadata record and closed before the object is filled. Values
 * that are absent become null, so the set of keys is the same for every file that opens.
 */
#include "libraw/correction_metadata.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/time.hpp"
#include "libraw/raw_handle.hpp"

namespace tavo::libraw {
namespace {

// The shortest decimal that reads back as the same 32-bit value: 2.8, not 2.799999952...
nlohmann::json number(float v) {
    // JSON has no NaN or infinity, so such values become null.
    if (!std::isfinite(v)) return nullptr;
    // Widening the float directly would carry its binary rounding error into the JSON digits.
    return std::stod(fmt::format("{}", v));
}

}  // namespace

std::filesystem::path correction_dng_path(const std::filesystem::path& root, const base::Uuid& id,
                                          CorrectionWorkspace workspace) {
    const char* folder =
        workspace == CorrectionWorkspace::TrainingData ? "training-data" : "inference-inputs";
    return root / "corrections" / folder / (id.to_hyphenated() + ".dng");
}

std::optional<nlohmann::json> correction_raw_metadata(const std::filesystem::path& dng) {
    auto handle = open_libraw(dng);
    if (!handle.ok()) return std::nullopt;
    // The same record the photo file cache builds, without unpacking the thumbnail.
    const RawMetadata m = read_libraw_metadata(std::move(*handle), std::nullopt);
    nlohmann::json object = nlohmann::json::object();
    object["width"] = m.raw_width;
    object["height"] = m.raw_height;
    object["rotation"] = m.flip;
    object["capture_time"] =
        m.capture_time ? nlohmann::json(base::format_iso(*m.capture_time)) : nlohmann::json();
    object["model"] = m.model;
    object["camera_serial"] = m.serial ? nlohmann::json(*m.serial) : nlohmann::json();
    object["lens"] = m.lens;
    object["iso"] = number(m.iso);
    object["aperture"] = number(m.aperture);
    object["shutter_speed"] = number(m.shutter_speed);
    object["focal_length"] = number(m.focal_length);
    // A pair of signed degrees, latitude first.
    object["location"] =
        m.location ? nlohmann::json::array({number(m.location->first), number(m.location->second)})
                   : nlohmann::json();
    object["firmware"] = m.firmware;
    object["exposure_mode"] = m.exposure_mode;
    object["focus_mode"] = m.focus_mode;
    object["drive_mode"] = m.drive_mode;
    return object;
}

}  // namespace tavo::libraw
