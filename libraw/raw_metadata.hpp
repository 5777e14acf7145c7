#pragma once
// The metadata record of an opened RAW file and the wrapper's error. Plain data: it holds
// no LibRaw handle and copies deeply.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::libraw {

// A file modification time: seconds since 1970-01-01T00:00:00Z and nanoseconds.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    bool operator==(const FileTime&) const = default;
};

// Where the smallest usable embedded thumbnail lies in the file.
struct MiniThumbLocation {
    enum class Kind { Jpeg, Rgb };
    Kind kind = Kind::Jpeg;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t width = 0;   // Rgb only
    std::uint32_t height = 0;  // Rgb only
    bool operator==(const MiniThumbLocation&) const = default;
};

// The kind of the preview LibRaw selected. LibRaw here knows formats 0 to 5; an H.265
// preview (code 6) can only come from a newer LibRaw.
struct PreviewFormat {
    enum class Kind { Unknown, Jpeg, Bitmap, Heif, Unsupported };
    Kind kind = Kind::Unknown;
    std::uint16_t width = 0;   // Bitmap only
    std::uint16_t height = 0;  // Bitmap only

    static PreviewFormat from_libraw(int tformat, std::uint16_t twidth, std::uint16_t theight);
    // "Unknown", "Jpeg", "Bitmap { width: 160, height: 120 }", "Heif", "Unsupported"
    [[nodiscard]] std::string debug() const;
    bool operator==(const PreviewFormat&) const = default;
};

struct RawMetadata {
    std::string make;
    std::string model;
    std::string software;
    std::string color_description;
    std::int32_t colors = 0;
    std::vector<std::uint8_t> xmp;
    std::optional<std::string> serial;
    std::string body_serial;
    std::string internal_body_serial;
    std::string lens_make;
    std::string lens;
    std::string lens_serial;
    std::string internal_lens_serial;
    float min_focal = 0;
    float max_focal = 0;
    std::int16_t drive_mode = 0;
    std::int16_t focus_mode = 0;
    std::int16_t metering_mode = 0;
    std::int16_t exposure_mode = 0;
    std::optional<std::uint16_t> flash;
    std::optional<std::uint16_t> exposure_program;
    std::optional<std::uint16_t> white_balance;
    std::optional<std::uint16_t> contrast;
    std::optional<std::uint16_t> saturation;
    std::optional<std::uint16_t> sharpness;
    std::string firmware;
    // Latitude and longitude in degrees; south and west are negative.
    std::optional<std::pair<float, float>> location;
    // The camera's wall-clock date and time (no zone), held as if it were UTC.
    std::optional<base::Timestamp> capture_time;
    float iso = 0;
    float aperture = 0;
    float shutter_speed = 0;
    float focal_length = 0;
    std::int32_t flip = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t iwidth = 0;
    std::uint16_t iheight = 0;
    std::uint16_t raw_width = 0;
    std::uint16_t raw_height = 0;
    std::optional<MiniThumbLocation> mini_thumb;
    std::optional<FileTime> modified;
    std::int64_t preview_offset = 0;
    std::uint32_t preview_length = 0;
    PreviewFormat preview_format;

    bool operator==(const RawMetadata&) const = default;
};

class LibRawError {
  public:
    static LibRawError code(int code) { return LibRawError(code, {}); }
    static LibRawError interface(std::string message) { return LibRawError(0, std::move(message)); }

    [[nodiscard]] bool is_code() const { return m_message.empty(); }
    [[nodiscard]] int error_code() const { return m_code; }
    // "LibRaw Error: {libraw_strerror}" or "Libraw Interface Error: {message}"
    [[nodiscard]] std::string to_string() const;
    // "LibRaw Error code {}: {}" or "Libraw Interface Error: {}"
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] base::Error to_error() const { return base::Error(to_string()); }

  private:
    LibRawError(int code, std::string message) : m_code(code), m_message(std::move(message)) {}
    int m_code;
    std::string m_message;
};

// The camera's wall-clock reading from LibRaw's timestamp, which LibRaw made by reading
// the camera's date and time as local time of this machine. Absent for 0.
std::optional<base::Timestamp> wall_clock_from_libraw(std::int64_t timestamp);

}  // namespace tavo::libraw
