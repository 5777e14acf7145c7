#pragma once
// Reading what another photo application left in a photo's XMP sidecar: the rating, the
// colour label and the user-visible metadata. Sidecars come from many tools, some with
// properties as attributes and some as elements, some not even well-formed, so the text
// is searched with a tolerant lookup instead of an XML parser, and nothing here fails:
// what cannot be found is absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/photo_item.hpp"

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

// A photo's user-visible metadata; every field optional.
struct PhotoMetadataEdits {
    std::optional<std::string> date_time_original;
    std::optional<DateOffset> date_offset;
    std::optional<double> gps_lat;
    std::optional<double> gps_lon;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lens_make;
    std::optional<std::string> lens_model;
    std::optional<std::uint32_t> iso;
    std::optional<float> aperture;
    std::optional<std::string> shutter;
    std::optional<float> focal_mm;
    std::optional<std::string> comment;
    std::optional<std::string> title;
    std::optional<std::string> caption;
    std::vector<std::string> keywords;
    std::optional<std::string> creator;
    std::optional<std::string> copyright;

    bool operator==(const PhotoMetadataEdits&) const = default;
};

// Keys in the stored order; absent fields are left out.
nlohmann::ordered_json to_json(const PhotoMetadataEdits& edits);

// What one photo's sidecar offers the culling screen.
struct XmpSidecarRead {
    std::string photo_id;
    bool found = false;
    std::optional<std::uint8_t> stars;
    std::optional<std::string> color_label;
    std::optional<nlohmann::json> recipe_delta;
    std::optional<PhotoMetadataEdits> metadata_edits;
    std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const XmpSidecarRead& read);

// One rdf:Description element as byte ranges of the text: its start tag, and the content
// up to its matching end tag (empty for a self-closing element).
struct RdfDescription {
    std::size_t tag_begin = 0;
    std::size_t tag_end = 0;
    std::size_t content_begin = 0;
    std::size_t content_end = 0;
};

// The rdf:Description elements in document order. Nested ones are matched by depth;
// quoted attribute values may hold ">"; comments, CDATA sections and processing
// instructions are skipped. An element left open runs to the end of the text.
std::vector<RdfDescription> find_rdf_descriptions(std::string_view xmp);

// A property as an attribute of a Description start tag, else as the text of a child
// element of a Description (absent when that text holds markup). Without any
// Description, the same attribute search over the whole text, then the text between the
// first `<name>` and the next `</name>`. Trimmed and entity-decoded; may be empty.
std::optional<std::string> read_xmp_property(std::string_view xmp,
                                             const std::vector<RdfDescription>& descriptions,
                                             std::string_view name);
// The non-empty rdf:li items of a property element inside a Description.
std::vector<std::string> read_xmp_list(std::string_view xmp,
                                       const std::vector<RdfDescription>& descriptions,
                                       std::string_view name);
// The first rdf:li item when the element holds items, its plain text when it holds text,
// else `read_xmp_property`; absent when empty.
std::optional<std::string> read_xmp_text(std::string_view xmp,
                                         const std::vector<RdfDescription>& descriptions,
                                         std::string_view name);

// "48,51.5N", "33,52,12S", "12.5": degrees, minutes and seconds separated by commas and a
// final letter that makes the value negative when it is `negative_ref` (any case).
std::optional<double> parse_xmp_gps_coordinate(std::string_view text, char negative_ref);
// "28/10" -> 2.8 (one decimal, halves away from zero), "50" -> 50; positive values only.
std::optional<float> parse_xmp_rational(std::string_view text);
// Decodes &lt; &gt; &quot; &apos; and then &amp;; nothing else.
std::string xml_unescape(std::string_view text);

// The RAW files beside a photo that share its stem, in the order ARW, CR3, CR2, NEF, RAF,
// DNG, ORF, RW2; the upper-case name is tried first, the lower-case one only when the
// upper-case one does not exist.
std::vector<std::filesystem::path> list_raw_partners(const std::filesystem::path& folder,
                                                     std::string_view stem);
// The sidecar of a photo: IMG_1.CR3 -> IMG_1.xmp; IMG_1.JPG -> IMG_1.JPG.xmp when a RAW
// partner exists beside it, else IMG_1.xmp.
std::filesystem::path xmp_sidecar_path(const PhotoItemMetadata& photo);
// The photo whose sidecar is read: a JPEG without a sidecar of its own and with exactly
// one RAW partner reads the partner's sidecar.
PhotoItemMetadata xmp_sidecar_source(const PhotoItemMetadata& photo);

// Reads one photo's sidecar. Never fails: a missing sidecar gives `found` false, an
// unreadable one `found` false with "Không đọc được sidecar XMP {}: {}".
XmpSidecarRead read_xmp_sidecar(const PhotoItemMetadata& photo, std::string_view photo_id);

}  // namespace tavo::desktop
