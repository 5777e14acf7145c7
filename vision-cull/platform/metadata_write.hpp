#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull {

// XMP metadata the tool hands to the writers: an ordered list of changes. Values are in
// their XMP form already (rational texts, ISO dates, lists).
class XmpMetadata {
  public:
    struct Change {
        enum class Kind { MatchingProperty, Path, Remove };
        Kind kind = Kind::MatchingProperty;
        std::string dict;  // for MatchingProperty
        std::string key;   // property name, or the XMP path ("exif:DateTimeOriginal")
        PropertyValue value;
    };

    // The XMP property that corresponds to an image property (dictionary and name). Image
    // properties without an XMP form are passed over when written.
    void set_value_matching_image_property(std::string dict, std::string key, PropertyValue value);
    void set_value_with_path(std::string path, PropertyValue value);
    void remove_tag_with_path(std::string path);

    [[nodiscard]] const std::vector<Change>& changes() const { return changes_; }
    [[nodiscard]] bool empty() const { return changes_.empty(); }

  private:
    std::vector<Change> changes_;
};

// The metadata blocks that the encoders embed: EXIF as TIFF-structured bytes in little-endian
// order (orientation, resolution, EXIF, TIFF and GPS properties), IPTC-IIM inside a Photoshop
// resource block, and the XMP packet. Empty members when there is nothing to carry.
struct MetadataBlocks {
    std::vector<std::uint8_t> exif;
    std::vector<std::uint8_t> iptc_resource;
    std::string xmp;
};
MetadataBlocks encode_metadata_blocks(const ImageProperties& properties, const XmpMetadata& xmp);

// Writes the properties and the XMP into a whole encoded file (TIFF), keeping its image
// structure; nothing when the file cannot be rewritten.
std::optional<std::vector<std::uint8_t>> write_metadata_into_file(
    const std::vector<std::uint8_t>& file, const ImageProperties& properties,
    const XmpMetadata& xmp);

// Copies an image file with new metadata and its image data unchanged. With `merge` the XMP
// changes are applied over the file's own metadata, else they replace it (the orientation
// tag stays, since the stored pixels are not turned). `exclude_gps` leaves out every GPS
// field. EXIF and IPTC follow the XMP changes.
struct CopySourceOptions {
    bool merge = true;
    bool exclude_gps = false;
};
struct CopySourceFailure {
    bool cannot_create_destination = false;  // a file type the tool does not rewrite
    std::string description;
};
std::variant<std::vector<std::uint8_t>, CopySourceFailure> copy_image_source_with_metadata(
    const std::string& path, const std::vector<std::uint8_t>& file, const XmpMetadata& xmp,
    const CopySourceOptions& options);

}  // namespace tavo::vision_cull
