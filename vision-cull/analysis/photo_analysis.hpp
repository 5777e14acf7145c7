#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vision-cull/analysis/records.hpp"
#include "vision-cull/io.hpp"
#include "vision-cull/platform/face_detector.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull {

inline constexpr std::int64_t kAnalysisThumbnailMaxPixels = 2560;

// The photo's path below the analysed folder (both standardised), else its file name.
std::string relative_photo_id(const std::filesystem::path& photo, std::string_view folder);

// "1/250s" for 0.004, "2.0s" for 2; "" when missing or not above 0.
std::string shutter_speed_text(std::optional<double> exposure_seconds);

// Seconds since 1970 of an EXIF date "yyyy:MM:dd HH:mm:ss" read as UTC; nothing when it
// does not parse.
std::optional<std::int64_t> parse_exif_date_seconds(std::string_view text);

// Capture time in milliseconds from DateTimeOriginal and SubsecTimeOriginal; nothing when
// the date is missing or does not parse.
std::optional<std::int64_t> capture_time_ms(const PropertyValue* date, const PropertyValue* subsec);

// The overall cull score of a sharpness with the photo's eye summary.
float overall_cull_score(float sharpness, bool is_blink, float ear_min);

// The camera and file facts that the embedded metadata gives (steps that need no decoding).
struct MetadataFacts {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t rotation = 1;
    std::string camera_make;
    std::string camera_model;
    std::string lens_model;
    std::uint32_t iso = 0;
    float aperture = 0;
    std::string shutter_speed;
    float focal_length_mm = 0;
    std::optional<std::int64_t> capture_timestamp_ms;
};
MetadataFacts metadata_facts(const std::optional<ImageProperties>& properties);

struct PhotoAnalysisContext {
    FaceDetector& detector;
    Io& io;
};

// One photo's record. Never fails: a photo that cannot be decoded still gets a record with
// zero scores, and "cannot decode <path>" on the error stream. With an earlier record the
// image work is skipped and only the file and camera facts are refreshed.
PhotoMetaOut analyze_photo(const std::filesystem::path& photo, std::string_view folder,
                           const std::optional<PhotoMetaOut>& earlier,
                           PhotoAnalysisContext& context);

}  // namespace tavo::vision_cull
