#pragma once
// A photo's metadata corrections as the user made them (capture time set or shifted, GPS
// position, camera and lens, exposure facts, texts, keywords), their JSON form both ways,
// and what they change in the photo's XMP sidecar. Every field is optional: an absent field
// leaves the property alone, a value sets it, and a blank value (or the marker a blank JSON
// string becomes) removes it.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/xmp/xmp_text.hpp"
#include "vision-cull/export/job.hpp"

namespace tavo::desktop {

// A shift of the capture time.
struct DateOffset {
    std::int32_t years = 0;
    std::int32_t months = 0;
    std::int64_t days = 0;
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;

    bool operator==(const DateOffset&) const = default;
};

// The offset a blank JSON string becomes: remove the capture time.
inline constexpr DateOffset kClearDateOffset{
    std::numeric_limits<std::int32_t>::min(), 0, 0, 0, 0, 0};
// The GPS value a blank JSON string becomes: remove the coordinate.
inline constexpr double kClearGpsCoordinate = -9999.0;

bool is_clear_date_offset(const DateOffset& offset);
// Within 0.001 of kClearGpsCoordinate.
bool is_clear_gps_coordinate(double value);

// One photo's edits: the record the export job hands the vision tool (its fields, widths and
// comparison), with the capture-time shift that only the desktop keeps: it resolves a shift
// into `date_time_original` before a job is written. An empty keyword list is no edit.
struct PhotoMetadataEdits : vision_cull::ExportMetadataEdits {
    std::optional<DateOffset> date_offset;

    // Field by field: texts byte for byte, numbers by value, keywords in order. The empty
    // record stands for no edits at all.
    bool operator==(const PhotoMetadataEdits&) const = default;
};

// Reads a record from a parsed JSON value: every key optional, unknown keys ignored, null
// for absent, numbers also as decimal texts, keywords also as one comma-separated text,
// blank texts as the clear markers. A value of the wrong type, a text that is no number of
// the field's kind or a number out of its range refuses the whole record, naming the key.
base::Result<PhotoMetadataEdits> photo_metadata_edits_from_json(const nlohmann::json& value);
// The same from JSON text, where a key given twice (at any depth) is refused too:
// "duplicate field `{}` at line {} column {}".
base::Result<PhotoMetadataEdits> parse_photo_metadata_edits(std::string_view text);

// The form the front-end receives: members not set are left out; "" marks a cleared GPS
// value, ISO, aperture or focal length, a single blank keyword and the clearing offset;
// null an all-zero offset and a number that is not finite. The reader accepts it back.
nlohmann::ordered_json to_json(const PhotoMetadataEdits& edits);

// Resolves a date offset into `date_time_original` ("%Y-%m-%dT%H:%M:%S") from the photo's
// EXIF capture time. An explicit time wins over an offset; the clearing offset becomes a
// blank time. Fails with "{} không có giờ chụp EXIF để dời giờ" or "{}: không dời được giờ
// chụp \"{}\" (giờ EXIF không hợp lệ hoặc mức dời quá lớn)".
base::Result<PhotoMetadataEdits> shift_capture_times(const PhotoItemMetadata& photo,
                                                     const PhotoMetadataEdits& edits);
// The same with the EXIF capture time given ("%Y:%m:%d %H:%M:%S", none when the photo has
// none); `file_name` names the photo in the messages.
base::Result<PhotoMetadataEdits> shift_capture_times_from(
    std::string_view file_name, const std::optional<std::string>& exif_capture_time,
    const PhotoMetadataEdits& edits);

// Appends (name, xml_escape(value)).
void push_escaped_attribute(std::vector<std::pair<std::string, std::string>>& attributes,
                            std::string_view name, std::string_view value);

// The sidecar changes of one photo's edits: properties to set as attributes, as elements,
// and to remove. Nothing else in the sidecar is touched. Fails as `shift_capture_times`.
base::Result<XmpPatch> apply_metadata_edits_to_xmp(const PhotoItemMetadata& photo,
                                                   const PhotoMetadataEdits& edits);

}  // namespace tavo::desktop
