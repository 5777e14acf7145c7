#pragma once
// The XMP summary: the identity and user marks of a photo (image and style ids, label,
// rating, orientation, pick, capture time, crop, saved develop snapshots) carried from a
// source packet into a newly written one; and the single-field readers and writers that
// the metadata readers and the sidecar writer share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmp/crop.hpp"
#include "xmp/date_time.hpp"
#include "xmp/packet.hpp"

namespace tavo::xmp {

// The suffix that marks the names of develop snapshots the engine writes.
inline constexpr std::string_view kSnapshotNameSuffix = " (via TavoCore )";

struct SnapshotProperty {
    std::string path;
    std::string value;
    std::uint32_t options = 0;
    friend bool operator==(const SnapshotProperty&, const SnapshotProperty&) = default;
};

struct XmpSummary {
    std::optional<std::string> image_id;
    std::optional<std::string> style_id;
    std::optional<std::string> label;
    std::optional<std::string> rating;  // the text as written
    std::optional<std::int32_t> orientation;
    std::optional<LocalDateTime> capture_time;
    std::optional<Crop> crop;
    std::optional<bool> pick;
    bool has_tool_build_version = false;
    std::vector<SnapshotProperty> snapshot_properties;
};

// Never fails: every value that cannot be read is left absent.
XmpSummary read_xmp_summary(const XmpPacket& source);

// Writes the present values of the summary into the destination; absent values are
// never deleted there. Stops at the first failure.
base::Result<void> set_image_and_style_ids(const XmpSummary& summary, XmpPacket& destination);

// The text with the snapshot-name suffix, added once.
std::string append_via_suffix(std::string_view text);

// exif:DateTimeOriginal as written (a time zone is ignored). Fails with "Failed to read
// exif date time original value from XMP" when missing or without a date or a time, and
// "Failed to parse date time original value from XMP" when not a valid date and time.
base::Result<LocalDateTime> xmp_capture_time(const XmpPacket& packet);

// xmpDM:good, else tavo_core:Tagged/Hide, else photomechanic:Tagged.
std::optional<bool> xmp_pick_state(const XmpPacket& packet);

// Field writers: a value sets the property, absent deletes it.
base::Result<void> write_orientation(XmpPacket& packet, std::optional<std::int32_t> value);
base::Result<void> write_capture_time(XmpPacket& packet, std::optional<LocalDateTime> value);
// The label as the writers put it: a colour's name in one case ("red" and "RED" are "Red"),
// none for an empty text or "None" in any case, any other text as it is.
std::optional<std::string> written_label(std::string_view value);
// Writes the label as `written_label` gives it; none deletes the property.
base::Result<void> write_label(XmpPacket& packet, const std::optional<std::string>& value);
// The text is written unchanged, an empty text included.
base::Result<void> write_rating(XmpPacket& packet, const std::optional<std::string>& value);

}  // namespace tavo::xmp
