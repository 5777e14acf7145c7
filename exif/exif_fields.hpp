#pragma once
// Single values read out of a parsed EXIF block, from the primary image (IFD0 and its
// sub-IFDs). Lenient: a missing field, a field of another type or an unusable value
// gives nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "exif/exif.hpp"

namespace tavo::exif {

namespace exif_tag {
inline constexpr std::uint16_t kImageWidth = 256;
inline constexpr std::uint16_t kImageLength = 257;
inline constexpr std::uint16_t kModel = 272;
inline constexpr std::uint16_t kOrientation = 274;
inline constexpr std::uint16_t kSoftware = 305;
inline constexpr std::uint16_t kJpegInterchangeFormat = 513;
inline constexpr std::uint16_t kJpegInterchangeFormatLength = 514;
inline constexpr std::uint16_t kExposureTime = 33434;
inline constexpr std::uint16_t kFNumber = 33437;
inline constexpr std::uint16_t kExposureProgram = 34850;
inline constexpr std::uint16_t kPhotographicSensitivity = 34855;
inline constexpr std::uint16_t kDateTimeOriginal = 36867;
inline constexpr std::uint16_t kShutterSpeedValue = 37377;
inline constexpr std::uint16_t kApertureValue = 37378;
inline constexpr std::uint16_t kMeteringMode = 37383;
inline constexpr std::uint16_t kFlash = 37385;
inline constexpr std::uint16_t kFocalLength = 37386;
inline constexpr std::uint16_t kSubSecTimeOriginal = 37521;
inline constexpr std::uint16_t kPixelXDimension = 40962;
inline constexpr std::uint16_t kPixelYDimension = 40963;
inline constexpr std::uint16_t kExposureMode = 41986;
inline constexpr std::uint16_t kWhiteBalance = 41987;
inline constexpr std::uint16_t kContrast = 41992;
inline constexpr std::uint16_t kSharpness = 41994;
inline constexpr std::uint16_t kBodySerialNumber = 42033;
inline constexpr std::uint16_t kLensModel = 42036;
inline constexpr std::uint16_t kGpsLatitudeRef = 1;
inline constexpr std::uint16_t kGpsLatitude = 2;
inline constexpr std::uint16_t kGpsLongitudeRef = 3;
inline constexpr std::uint16_t kGpsLongitude = 4;
}  // namespace exif_tag

// The first string of an Ascii field, as UTF-8; an invalid first string gives an empty
// text. None when the field is missing, not Ascii, or holds no string.
std::optional<std::string> exif_ascii_field(const ExifData& exif, std::uint16_t tag,
                                            ExifGroup group);

// DateTimeOriginal, with SubSecTimeOriginal as its fraction when present, read as
// "%Y:%m:%d %T%.f" over the whole text. The camera's wall-clock time, no zone applied
// (held in a Timestamp as if it were UTC).
std::optional<base::Timestamp> exif_capture_time(const ExifData& exif);

// Parses "%Y:%m:%d %T%.f" (fraction: a full stop and 1 to 9 digits) over the whole text.
std::optional<base::Timestamp> parse_exif_date_time(std::string_view text);

// Orientation of IFD0 when it is a Short from 1 to 8; otherwise 0.
std::uint32_t exif_orientation(const ExifData& exif);

// The first Short value of a field.
std::optional<std::uint16_t> exif_short_field(const ExifData& exif, std::uint16_t tag,
                                              ExifGroup group);

// The first numerator/denominator pair of a Rational or SRational field, divided in
// single precision. A zero denominator counts as no value.
std::optional<float> exif_rational_field(const ExifData& exif, std::uint16_t tag, ExifGroup group);

// Degrees + minutes / 60 + seconds / 3600 of a GPS coordinate field (at least the
// degrees must be there; missing minutes or seconds count as 0), negative when the
// matching reference field says south or west.
std::optional<float> exif_gps_coordinate(const ExifData& exif, std::uint16_t tag,
                                         std::uint16_t ref_tag);

// UTF-8 decoding that replaces each maximal subpart of an invalid sequence by one U+FFFD
// (base/utf8.hpp's validator decides what is invalid).
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavo::exif
