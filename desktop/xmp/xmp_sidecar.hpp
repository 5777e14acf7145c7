#pragma once
// The XMP sidecar toolkit: which sidecar belongs to a photo, and a small set of fixed rules
// for scanning the sidecar's text. A sidecar is never parsed into a tree and written back:
// other photo applications keep their own properties, comments and layout in it, and all
// of that must survive byte for byte. So the text is scanned, values are read where they
// stand, and writers (xmp_update.hpp) change only the byte ranges they have to. None of the
// scanning or reading here fails: malformed or truncated text only shortens what is found.
//
// All positions are byte offsets into the UTF-8 text being scanned; names compare exactly.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/photos/photo_item.hpp"
#include "desktop/xmp/metadata_edits.hpp"
#include "desktop/xmp/xmp_text.hpp"

namespace tavo::desktop {

// ---- Sidecar naming --------------------------------------------------------------------

// The RAW files beside a photo that share its stem, in the order ARW, CR3, CR2, NEF, RAF,
// DNG, ORF, RW2, at most one per extension: the upper-case name is taken when it is a
// regular file (links followed), else the lower-case one when that is.
std::vector<std::filesystem::path> find_raw_partners(const std::filesystem::path& folder,
                                                     std::string_view stem);
// The sidecar of a photo: IMG_1.CR3 -> IMG_1.xmp; IMG_1.JPG -> IMG_1.JPG.xmp when a RAW
// partner lies beside it (so the two never share one), else IMG_1.xmp; README ->
// README.xmp.
std::filesystem::path xmp_sidecar_path(const PhotoItemMetadata& photo);
// The photo whose sidecar stands for this one: a JPEG without a sidecar of its own and with
// exactly one RAW partner is represented by a copy aimed at that partner (its path, name
// and extension, marked RAW); every other photo by itself.
PhotoItemMetadata resolve_sidecar_owner(const PhotoItemMetadata& photo);

// ---- The text model --------------------------------------------------------------------

// One top-level rdf:Description element. The start tag runs from `open_start` (its '<')
// to `open_end` (just after its '>'); with a body, the body runs from `open_end` to
// `close_start` (the '<' of "</rdf:Description>").
struct RdfDescription {
    bool self_closing = false;
    std::size_t open_start = 0;
    std::size_t open_end = 0;
    std::size_t close_start = 0;  // with body only
};

// The top-level Descriptions in document order. A Description nested in another one's
// body belongs to that body; comments, CDATA sections and processing instructions are
// skipped; a quoted '>' does not end a tag; a start tag without its '>' ends the scan, and
// a Description left open at the end of the text is not listed.
std::vector<RdfDescription> find_rdf_descriptions(std::string_view text);

// At a '<': the offset just after the comment, CDATA section or processing instruction
// that starts there (the end of the text when its terminator is missing), or none.
std::optional<std::size_t> skip_xml_markup(std::string_view text, std::size_t at);

// A byte range [first, second) of the text.
using TextRange = std::pair<std::size_t, std::size_t>;

// The value of attribute `name` in a tag's text, quotes excluded, as a range of the tag
// text; nothing is unescaped.
std::optional<TextRange> find_xml_attribute(std::string_view tag, std::string_view name);

// One direct child element of a body: from its '<' to just after its last '>'.
struct XmlChildElement {
    std::string_view name;
    std::size_t start = 0;
    std::size_t end = 0;
};
// The direct child elements of the range [from, to) in document order; a child running
// past `to` ends the list.
std::vector<XmlChildElement> list_child_elements(std::string_view text, std::size_t from,
                                                 std::size_t to);

// Where a property stands: an attribute value (quotes excluded), a whole child element, or
// nowhere. An attribute in any Description wins over an element in any Description.
struct XmpPropertyLocation {
    enum class Kind { Absent, Attribute, Element };
    Kind kind = Kind::Absent;
    std::size_t start = 0;
    std::size_t end = 0;
};
XmpPropertyLocation find_xmp_property(std::string_view text,
                                      const std::vector<RdfDescription>& descriptions,
                                      std::string_view name);
// The first child element of a Description body named `name`, attributes not looked at.
std::optional<TextRange> find_xmp_element(std::string_view text,
                                          const std::vector<RdfDescription>& descriptions,
                                          std::string_view name);
// The content of the property's element: after its first '>' up to its last "</". None
// for an absent property, an attribute or an empty-element tag.
std::optional<TextRange> xmp_element_content(std::string_view text,
                                             const std::vector<RdfDescription>& descriptions,
                                             std::string_view name);

// ---- Readers ---------------------------------------------------------------------------

// A property as a simple text, trimmed and unescaped; possibly empty. An element holding
// markup is none. Without any Description the whole text is searched: an attribute, else
// the text between the first "<name>" and the next "</name>".
std::optional<std::string> read_xmp_text(std::string_view text, std::string_view name);
// The non-empty rdf:li items of a property element (Seq, Bag and Alt alike), in order.
std::vector<std::string> read_xmp_list(std::string_view text,
                                       const std::vector<RdfDescription>& descriptions,
                                       std::string_view name);
// A language alternative: its first item whatever its language, else the element's plain
// text, else `read_xmp_text`; none when empty.
std::optional<std::string> read_xmp_alt_text(std::string_view text,
                                             const std::vector<RdfDescription>& descriptions,
                                             std::string_view name);

// ---- Value forms -----------------------------------------------------------------------

// "48,51.396000N", "2,17,40.2W", "-33.86": degrees, optionally minutes and seconds after
// commas, and a final letter that makes the value negative when it is `negative_ref` (any
// case). The range check is the caller's.
std::optional<double> parse_gps_coordinate(std::string_view text, char negative_ref);
// "28/10" -> 2.8 (one decimal, halves away from zero), "35" -> 35; positive values only.
std::optional<double> parse_xmp_number(std::string_view text);

// The attribute `xmp:Rating` (the stars capped at 5), then `xmp:Label` with the colour's
// one name ("Red") when the photo has a colour label; none for "None" and for a label that
// is no colour, whose property `rating_and_label_patch` removes.
std::vector<std::pair<std::string, std::string>> set_xmp_rating_and_label(
    const PhotoItemMetadata& photo);

// The whole file, read without blocking on a FIFO's open; none with `err` set to the errno
// of a failure.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, int& err);

// ---- The rating commands' reader -------------------------------------------------------

// What one photo's sidecar offers the culling screen.
struct XmpReadItem {
    std::string photo_id;
    bool found = false;
    std::optional<std::uint8_t> stars;
    std::optional<std::string> color_label;
    std::optional<nlohmann::json> recipe_delta;
    std::optional<PhotoMetadataEdits> metadata_edits;
    std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const XmpReadItem& read);

// Reads the sidecar of the photo's owner without writing anything. Never fails: a missing
// sidecar gives `found` false, an unreadable one `found` false with "Không đọc được sidecar
// XMP {}: {}". Metadata edits are kept only from the photo's own sidecar.
XmpReadItem read_xmp_sidecar(const PhotoItemMetadata& photo, std::string_view photo_id);

}  // namespace tavo::desktop
