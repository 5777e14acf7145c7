#pragma once
// XmpPacket: one in-memory XMP packet over the XMP Toolkit's metadata object, with the
// property primitives every XMP user of the engine calls, parsing, the engine's fixed
// serialisation and the removal of Camera Raw develop settings.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmp/date_time.hpp"

struct _Xmp;

namespace tavo::xmp {

// Option bits of the toolkit's properties.
namespace prop {
inline constexpr std::uint32_t has_qualifiers = 0x10;
inline constexpr std::uint32_t is_qualifier = 0x20;
inline constexpr std::uint32_t has_lang = 0x40;
inline constexpr std::uint32_t is_struct = 0x100;
inline constexpr std::uint32_t is_array = 0x200;
inline constexpr std::uint32_t array_ordered = 0x400;
inline constexpr std::uint32_t ordered_array = is_array | array_ordered;  // 0x600
// Bits that only describe qualifiers and language.
inline constexpr std::uint32_t qualifier_bits = has_qualifiers | is_qualifier | has_lang;  // 0x70
inline constexpr std::uint32_t schema_node = 0x80000000;
}  // namespace prop

// Iteration option: only the direct children of the starting node.
inline constexpr std::uint32_t iterate_just_children = 0x100;

// One node met while iterating a packet.
struct PropertyItem {
    std::string schema;  // namespace URI
    std::string path;    // full path, prefix included ("crss:SavedSettings[1]/crss:Name")
    std::string value;
    std::uint32_t options = 0;
};

// Real packets nest a few levels (RDF, description, property, array, item, structure...);
// deeper text is damaged or hostile, and reading every path of it costs the square of its
// depth.
inline constexpr int kMaxXmpNesting = 100;

// Whether the XML elements of `text` nest deeper than `limit`. Comments, CDATA sections,
// processing instructions and declarations are skipped; quoted attribute values may hold
// '>'.
bool nests_deeper_than(std::string_view text, int limit);

class XmpPacket {
  public:
    // A new empty packet.
    XmpPacket();
    ~XmpPacket();
    XmpPacket(XmpPacket&& other) noexcept;
    XmpPacket& operator=(XmpPacket&& other) noexcept;
    XmpPacket(const XmpPacket&) = delete;
    XmpPacket& operator=(const XmpPacket&) = delete;

    // Parses XMP text (no parse options); the toolkit's parse error otherwise. This is the
    // one way into the toolkit's parser for text from outside: text past the sidecar
    // bounds (xmp/sidecar.hpp: its bytes and the properties it names), whose elements nest
    // deeper than kMaxXmpNesting, or that declares namespaces the toolkit's registry has
    // no room for (xmp/namespaces.hpp) is refused before the toolkit sees it; `what` names
    // the text in the error ("XMP sidecar is larger than 2 MiB").
    static base::Result<XmpPacket> try_from_str(std::string_view text,
                                                std::string_view what = "XMP packet");
    // Takes ownership of a toolkit metadata object.
    static XmpPacket adopt(_Xmp* raw);

    base::Result<XmpPacket> clone() const;

    // The engine's fixed form: no packet wrapper, compact RDF, UTF-8, no padding,
    // line feeds and one-space indentation.
    base::Result<std::string> to_string() const;
    base::Result<std::string> serialize(std::uint32_t options, std::uint32_t padding,
                                        const char* newline, const char* indent,
                                        int base_indent) const;

    // Reads yield absent when the property is missing or not readable as the type.
    std::optional<std::string> get_text(const char* ns, std::string_view path) const;
    std::optional<bool> get_bool(const char* ns, std::string_view path) const;
    std::optional<std::int32_t> get_i32(const char* ns, std::string_view path) const;
    std::optional<std::int64_t> get_i64(const char* ns, std::string_view path) const;
    std::optional<double> get_f64(const char* ns, std::string_view path) const;
    // Item `index` (1-based) of the array at `path`.
    std::optional<std::string> get_array_item(const char* ns, std::string_view path,
                                              std::int32_t index) const;
    bool exists(const char* ns, std::string_view path) const;

    base::Result<void> set_text(const char* ns, std::string_view path, std::string_view value,
                                std::uint32_t options = 0);
    base::Result<void> set_bool(const char* ns, std::string_view path, bool value);
    base::Result<void> set_i32(const char* ns, std::string_view path, std::int32_t value);
    base::Result<void> set_i64(const char* ns, std::string_view path, std::int64_t value);
    base::Result<void> set_f64(const char* ns, std::string_view path, double value);
    // A date and time without a time zone.
    base::Result<void> set_date(const char* ns, std::string_view path, LocalDateTime value);
    // Deleting a missing property succeeds.
    base::Result<void> delete_property(const char* ns, std::string_view path);
    // Appends to the array at `path`, creating it with `array_options` when missing.
    base::Result<void> append_array_item(const char* ns, std::string_view path,
                                         std::uint32_t array_options, std::string_view value,
                                         std::uint32_t item_options = 0);
    base::Result<void> set_localized_text(const char* ns, std::string_view path,
                                          std::string_view generic_lang,
                                          std::string_view specific_lang, std::string_view value,
                                          std::uint32_t options = 0);

    // Iterates the packet (or one namespace, or the subtree at `path`).
    base::Result<std::vector<PropertyItem>> iterate(const char* ns = nullptr,
                                                    const char* path = nullptr,
                                                    std::uint32_t options = 0) const;

    // Removes every top-level property of the crs namespace, then of the crss
    // namespace. Stops at the first toolkit error; earlier deletions stay.
    base::Result<void> delete_camera_raw_settings();

    // Big-table ids the packet refers to (set by applying edit parameters).
    const std::optional<std::set<std::string>>& referenced_big_tables() const {
        return big_tables_;
    }
    void set_referenced_big_tables(std::optional<std::set<std::string>> ids) {
        big_tables_ = std::move(ids);
    }

    // The toolkit object, still owned by the packet; null after a move.
    _Xmp* raw() const { return xmp_; }

  private:
    friend base::Result<XmpPacket> detail_parse_checked(std::string_view text);
    explicit XmpPacket(_Xmp* raw) : xmp_(raw) {}
    _Xmp* xmp_ = nullptr;
    std::optional<std::set<std::string>> big_tables_;
};

// Free forms of the packet operations.
base::Result<XmpPacket> try_from_str(std::string_view text);
base::Result<std::string> to_string(const XmpPacket& packet);
base::Result<void> delete_camera_raw_settings(XmpPacket& packet);

// Path composition (the toolkit's C interface has no composer): "array[index]" and
// "struct/field", where `field` already carries its prefix.
std::string compose_array_item_path(std::string_view array_path, std::int64_t index);
std::string compose_struct_field_path(std::string_view struct_path, std::string_view field);

}  // namespace tavo::xmp
