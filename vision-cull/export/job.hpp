#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tavo::vision_cull {

// The failure of `export` or `retag`: one text.
struct ExportFailure {
    std::string message;
};

struct ExportWatermark {
    bool enabled = false;
    std::string text;
    std::string position = "bottom_right";
    double opacity = 0.75;
    double scale = 1.0;
};

struct ExportResize {
    std::string mode = "long_edge";
    double value = 0.0;
    bool dont_enlarge = true;
};

struct ExportSharpen {
    std::string for_medium = "none";  // the key "for"
    std::string amount = "standard";
};

struct ExportMetadataOptions {
    std::string mode = "all";
    bool remove_location = false;
};

// A photo's metadata edits as an export or retag job carries them: every field optional, an
// absent field leaves the output's property as the source has it. This is the one definition
// of the record: the desktop's edits record is this one with what only the desktop keeps
// (its capture-time shift), so that a width changed here changes it on both sides. The
// widths are the job reader's: any 64-bit ISO, numbers as doubles. No keywords and an empty
// list mean the same: the output keeps the source's keywords.
struct ExportMetadataEdits {
    std::optional<std::string> date_time_original;
    std::optional<double> gps_lat;
    std::optional<double> gps_lon;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lens_make;
    std::optional<std::string> lens_model;
    std::optional<std::int64_t> iso;
    std::optional<double> aperture;
    std::optional<std::string> shutter;
    std::optional<double> focal_mm;
    std::optional<std::string> comment;
    std::optional<std::string> title;
    std::optional<std::string> caption;
    std::vector<std::string> keywords;
    std::optional<std::string> creator;
    std::optional<std::string> copyright;

    // Field by field: texts byte for byte, numbers by value, keywords in order.
    bool operator==(const ExportMetadataEdits&) const = default;
};

struct ExportSourceExif {
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lens_model;
    std::optional<std::int64_t> iso;
    std::optional<double> aperture;
    std::optional<std::string> shutter;
    std::optional<double> focal_mm;
    std::optional<std::string> date_time_original;
    std::optional<std::int64_t> sensor_width;
    std::optional<std::int64_t> sensor_height;
};

// Every setting of an export or retag that does not fit on the command line.
struct ExportJob {
    std::int64_t bit_depth = 8;
    std::string color_space = "sRGB";
    ExportWatermark watermark;
    ExportResize resize;
    std::int64_t ppi = 300;
    ExportSharpen sharpen;
    ExportMetadataOptions metadata;
    std::string tiff_compression = "none";
    std::int64_t limit_file_size_kb = 0;
    std::optional<ExportMetadataEdits> metadata_edits;
    std::optional<std::int64_t> source_orientation;
    std::optional<std::string> source_path;
    std::optional<ExportSourceExif> source_exif;
};

// Why a job file could not be decoded: either one of the job's own checks (its message is
// reported as it stands) or a malformed document (reported after "invalid job JSON: ").
struct JobDecodeError {
    bool job_check = false;
    std::string message;
};

// A job names a few files and settings; the desktop writes it, but it is a file.
inline constexpr std::size_t kMaxJobFileBytes = 16u << 20;

// The job file's bytes, or an error whose message is the system's description of why it
// cannot be read, or says it is longer than kMaxJobFileBytes (read no further).
base::Result<std::string> read_job_file(const std::string& path);

// Decodes the job file's bytes with every default applied.
std::variant<ExportJob, JobDecodeError> decode_export_job(std::string_view bytes);

// The failure a subcommand reports for a job that does not decode.
ExportFailure job_failure(const JobDecodeError& error);

}  // namespace tavo::vision_cull
