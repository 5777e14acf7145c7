#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "vision-cull/export/job.hpp"
#include "vision-cull/platform/image_properties.hpp"
#include "vision-cull/platform/metadata_write.hpp"

namespace tavo::vision_cull {

// One metadata edit to write: the sub-dictionary ("{Exif}", "{IPTC}", "{TIFF}", "{GPS}"),
// the property name and the value.
struct MetadataEntry {
    std::string dict;
    std::string key;
    PropertyValue value;
};

// A comment with characters beyond ASCII travels through the encoder as a placeholder of
// the same UTF-16 byte length, which is replaced by the real text in the encoded bytes.
struct UnicodeComment {
    std::string placeholder;
    std::string comment;  // trimmed
};

// The text trimmed of white space and line breaks; nothing when absent or empty.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

// Seconds of an exposure-time text ("1/250", "1/250s", "0.5", "2s"); nothing unless above 0.
std::optional<double> parse_shutter_seconds(std::string_view text);

// The sub-dictionary after the mode's rules and the location removal.
PropertyDict filter_for_metadata_mode(const PropertyDict& dict, std::string_view dict_key,
                                      std::string_view mode, bool remove_location);

// What the output carries of the source's properties: orientation 1, and for every mode but
// "none" the EXIF, IPTC, TIFF and GPS dictionaries without orientation and pixel sizes,
// filtered by the mode.
ImageProperties output_metadata_properties(const ImageProperties& source, std::string_view mode,
                                           bool remove_location);

// The user's edits as entries, in the order they are written.
std::vector<MetadataEntry> metadata_edit_entries(const ExportMetadataEdits& edits);

// Writes the edit entries into the properties, overwriting the source's values.
void apply_metadata_edits(const std::optional<ExportMetadataEdits>& edits,
                          ImageProperties& properties);

// The value of an entry in the form XMP carries it (rational texts, ISO dates, lists).
PropertyValue xmp_value_for_entry(const MetadataEntry& entry);

// Every entry of the properties' EXIF, IPTC, TIFF and GPS dictionaries, in this order.
std::vector<MetadataEntry> property_entries(const ImageProperties& properties);

// Writes the entries into the XMP metadata in their XMP forms; the user comment becomes the
// placeholder when one is given, and IPTC creation date and time are left out (the capture
// date travels as "exif:DateTimeOriginal").
void write_entries_to_xmp(const std::vector<MetadataEntry>& entries, XmpMetadata& xmp,
                          const std::optional<std::string>& placeholder);

// New bytes of an existing file with its metadata rewritten for the mode and its image data
// unchanged. Mode "all" merges the edit entries into the file's metadata; every other mode
// replaces the metadata with the file's own fields that the mode keeps. Fails with
// "cannot create destination for <path>" or "cannot update metadata in <path>: <why>".
base::Result<std::vector<std::uint8_t>> rewrite_jpeg_metadata(
    std::string_view mode, bool remove_location, const std::vector<MetadataEntry>& entries,
    const ImageProperties& source, const std::string& path, const std::vector<std::uint8_t>& file,
    const std::optional<std::string>& placeholder);

// The placeholder of a comment, or nothing when the comment is plain ASCII.
std::optional<std::string> unicode_comment_placeholder(std::string_view comment);

// "UNICODE\0" followed by the comment's UTF-16 code units in the asked byte order.
std::vector<std::uint8_t> utf16_comment_bytes(std::string_view comment, bool big_endian);

// Replaces the EXIF user comment "ASCII\0\0\0<placeholder>" with the Unicode form, in the byte
// order of the nearest preceding TIFF header. False when it cannot.
bool patch_exif_user_comment(std::vector<std::uint8_t>& bytes, std::string_view placeholder,
                             std::string_view comment);

// Replaces every occurrence of the placeholder with the XML-escaped comment.
void patch_xmp_comment(std::vector<std::uint8_t>& bytes, std::string_view placeholder,
                       std::string_view comment);

// The encoded file with the placeholder replaced by the comment in its EXIF user comment and
// XMP; nothing when the patch cannot be applied cleanly.
std::optional<std::vector<std::uint8_t>> patch_unicode_comment(
    const std::vector<std::uint8_t>& bytes, std::string_view placeholder, std::string_view comment);

}  // namespace tavo::vision_cull
