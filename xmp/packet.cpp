/*
 * Wraps one toolkit metadata object behind checked parsing, reading, writing and serialising. Text
 * from outside passes the packet bounds, then the nesting test, and only then the toolkit's
 * parser; a clone goes through text as well but skips the bounds. Each access by path copies its
 * texts into NUL-terminated strings and tests the handle before calling the toolkit. Reads turn a
 * failure into an absent value, writes turn it into an error. The handle has one owner and is null
 * after a move, which is why the methods that use it test it first.
 */
#include "xmp/packet.hpp"

#include <cstring>

#include "base/log.hpp"
#include "xmp/toolkit.hpp"
#include "xmp/toolkit_internal.hpp"

namespace tavo::xmp {

namespace {

using detail::ToolkitString;

base::Error nul_error() { return base::Error("text holds a NUL byte"); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Property names and values must reach the toolkit NUL-terminated.
std::optional<std::string> c_text(std::string_view s) {
    // A C string ends at its first NUL, so a path "a\0b" would reach the toolkit as "a" and name
    // another property. Such text is refused instead of being cut short.
    if (has_nul(s)) return std::nullopt;
    return std::string(s);
}

}  // namespace

// Makes one forward pass with a single counter and does not match tag names, so the cost grows
// only with the length of the text. With limit 2, "<a><b><c/></b></a>" gives false, since the
// self-closing element adds no depth, while "<a><b><c>" gives true at the third tag without
// reading on.
bool nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    std::size_t i = 0;
    auto skip_past = [&](std::string_view end) {
        const auto at = text.find(end, i);
        // A missing terminator moves to the end of the text, which ends the outer loop.
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    while (i < text.size()) {
        const auto open = text.find('<', i);
        if (open == std::string_view::npos) break;
        i = open + 1;
        const std::string_view rest = text.substr(i);
        // Comments and CDATA must be tested before the plain "!" case, which they also match. That
        // case stops at the first '>', and one inside a comment would then expose the rest of the
        // comment as tags.
        if (rest.starts_with("!--")) {
            skip_past("-->");
        } else if (rest.starts_with("![CDATA[")) {
            skip_past("]]>");
        } else if (rest.starts_with("?")) {
            skip_past("?>");
        } else if (rest.starts_with("!")) {
            skip_past(">");
        } else if (rest.starts_with("/")) {
            // The depth stops at 0, so surplus end tags cannot build up credit for deeper nesting
            // later.
            if (depth > 0) --depth;
            skip_past(">");
        } else {
            // An opening tag: find its end outside quoted values.
            char quote = 0;
            bool self_closing = false;
            for (; i < text.size(); ++i) {
                const char c = text[i];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    // The character before the closing '>' decides. In <a b="x/"> it is the quote,
                    // so a slash that ends a value does not make the element self-closing.
                    self_closing = i > open + 1 && text[i - 1] == '/';
                    ++i;
                    break;
                }
            }
            // A tag cut off by the end of the text still counts as opened, because self_closing
            // stays false.
            if (!self_closing && ++depth > limit) return true;
        }
    }
    return false;
}

// The toolkit has to be ready before its first object is made, so the order of these two calls
// matters.
XmpPacket::XmpPacket() {
    ensure_toolkit();
    xmp_ = xmp_new_empty();
}

XmpPacket::~XmpPacket() {
    if (xmp_) xmp_free(xmp_);
}

// Moving from an optional leaves it engaged with a moved-from set, so it is reset explicitly.
// Otherwise the emptied packet would still claim to have a set of big tables.
XmpPacket::XmpPacket(XmpPacket&& other) noexcept
    : xmp_(std::exchange(other.xmp_, nullptr)), big_tables_(std::move(other.big_tables_)) {
    other.big_tables_.reset();
}

// Without the self-assignment test, the packet would free its own object and then keep the
// dangling pointer. For two distinct packets the old object is freed first, or it would leak.
XmpPacket& XmpPacket::operator=(XmpPacket&& other) noexcept {
    if (this != &other) {
        if (xmp_) xmp_free(xmp_);
        xmp_ = std::exchange(other.xmp_, nullptr);
        big_tables_ = std::move(other.big_tables_);
        other.big_tables_.reset();
    }
    return *this;
}

// Takes the pointer as it is, null included; a null one gives a packet whose reads are absent and
// whose writes fail. The caller must not free the pointer afterwards, since the destructor does.
XmpPacket XmpPacket::adopt(_Xmp* raw) { return XmpPacket(raw); }

// The shared last step of try_from_str and clone. It is a free function that the class names as a
// friend, because it needs the private constructor.
base::Result<XmpPacket> detail_parse_checked(std::string_view text) {
    // The 100th nested element still passes and the 101st is refused, before the toolkit is given
    // the text.
    if (nests_deeper_than(text, kMaxXmpNesting)) {
        return base::Error(fmt::format("XMP packet nests deeper than {} elements", kMaxXmpNesting));
    }
    ensure_toolkit();
    XmpPtr raw = xmp_new(text.data(), text.size());
    if (!raw) return last_toolkit_error();
    return XmpPacket(raw);
}

// Applies the nesting limit but not the limits on bytes, properties and namespaces. It suits text
// the process wrote itself; outside text has to enter through try_from_str.
base::Result<XmpPacket> detail::parse_checked(std::string_view text) {
    return detail_parse_checked(text);
}

base::Result<XmpPacket> XmpPacket::try_from_str(std::string_view text, std::string_view what) {
    base::log::Span span("try_from_str");
    ensure_toolkit();
    // The cost matters only to a caller that adds up several texts. Here the text stands alone, so
    // just the error path is of interest.
    TAVO_TRY(const auto cost, detail::check_packet_before_parse(text, what));
    (void)cost;
    return detail_parse_checked(text);
}

base::Result<XmpPacket> XmpPacket::clone() const {
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    // The toolkit's copy shares one metadata tree between both objects; a copy that can be
    // changed on its own goes through the packet's text.
    TAVO_TRY(auto text, serialize(0x10, 0, "\n", " ", 0));
    // The process's own text, of namespaces the toolkit already holds.
    TAVO_TRY(auto result, detail::parse_checked(text));
    // The ids are held beside the toolkit object and serialize does not write them, so the round
    // trip through text would lose them.
    result.big_tables_ = big_tables_;
    return result;
}

// The newline argument must not be null, because a string_view may be built from it below.
base::Result<std::string> XmpPacket::serialize(std::uint32_t options, std::uint32_t padding,
                                               const char* newline, const char* indent,
                                               int base_indent) const {
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    ToolkitString out;
    if (!xmp_serialize_and_format(xmp_, out.get(), options, padding, newline, indent, base_indent))
        return last_toolkit_error();
    // The toolkit writes a carriage return in a value as it is, and every XML reader takes a
    // raw one for a line feed; written as a reference it reads back as itself.
    const std::string_view text = out.view();
    // When the requested newline itself holds a carriage return, line ends and value characters
    // can no longer be told apart, so the text is returned as the toolkit wrote it.
    if (text.find('\r') == std::string_view::npos ||
        std::string_view(newline).find('\r') != std::string_view::npos)
        return std::string(text);
    std::string escaped;
    // Each replacement turns one byte into five, so the 64 spare bytes cover 16 carriage returns
    // before the string has to grow.
    escaped.reserve(text.size() + 64);
    for (const char c : text) {
        if (c == '\r') {
            escaped += "&#xD;";
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

base::Result<std::string> XmpPacket::to_string() const {
    base::log::Span span("to_string");
    // 0x50 joins 0x10, which leaves out the packet wrapper, with 0x40, which asks for compact RDF.
    // The clone passes 0x10 alone, so its text is not in this fixed form.
    return serialize(0x50, 0, "\n", " ", 0);
}

// A path with a NUL, a moved-from packet and a missing property all give the same absent result,
// so a caller cannot learn the cause from it. The other typed reads follow the same pattern.
std::optional<std::string> XmpPacket::get_text(const char* ns, std::string_view path) const {
    auto p = c_text(path);
    if (!xmp_ || !p) return std::nullopt;
    ToolkitString value;
    if (!xmp_get_property(xmp_, ns, p->c_str(), value.get(), nullptr)) return std::nullopt;
    return value.str();
}

std::optional<bool> XmpPacket::get_bool(const char* ns, std::string_view path) const {
    auto p = c_text(path);
    if (!xmp_ || !p) return std::nullopt;
    bool value = false;
    if (!xmp_get_property_bool(xmp_, ns, p->c_str(), &value, nullptr)) return std::nullopt;
    return value;
}

// The starting 0 is returned only if the toolkit reports success, which keeps a stored 0 apart
// from an absent property.
std::optional<std::int32_t> XmpPacket::get_i32(const char* ns, std::string_view path) const {
    auto p = c_text(path);
    if (!xmp_ || !p) return std::nullopt;
    std::int32_t value = 0;
    if (!xmp_get_property_int32(xmp_, ns, p->c_str(), &value, nullptr)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> XmpPacket::get_i64(const char* ns, std::string_view path) const {
    auto p = c_text(path);
    if (!xmp_ || !p) return std::nullopt;
    std::int64_t value = 0;
    if (!xmp_get_property_int64(xmp_, ns, p->c_str(), &value, nullptr)) return std::nullopt;
    return value;
}

// The toolkit's call is named float but fills a double, so no precision is lost on the way.
std::optional<double> XmpPacket::get_f64(const char* ns, std::string_view path) const {
    auto p = c_text(path);
    if (!xmp_ || !p) return std::nullopt;
    double value = 0;
    if (!xmp_get_property_float(xmp_, ns, p->c_str(), &value, nullptr)) return std::nullopt;
    return value;
}

std::optional<std::string> XmpPacket::get_array_item(const char* ns, std::string_view path,
                                                     std::int32_t index) const {
    auto p = c_text(path);
    if (!xmp_ || !p) return std::nullopt;
    ToolkitString value;
    if (!xmp_get_array_item(xmp_, ns, p->c_str(), index, value.get(), nullptr)) return std::nullopt;
    return value.str();
}

bool XmpPacket::exists(const char* ns, std::string_view path) const {
    auto p = c_text(path);
    if (!xmp_ || !p) return false;
    return xmp_has_property(xmp_, ns, p->c_str());
}

// Path and value are both checked before the toolkit is called, so a NUL in either leaves the
// packet unchanged.
base::Result<void> XmpPacket::set_text(const char* ns, std::string_view path,
                                       std::string_view value, std::uint32_t options) {
    auto p = c_text(path);
    auto v = c_text(value);
    if (!p || !v) return nul_error();
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    if (!xmp_set_property(xmp_, ns, p->c_str(), v->c_str(), options)) return last_toolkit_error();
    return {};
}

base::Result<void> XmpPacket::set_bool(const char* ns, std::string_view path, bool value) {
    auto p = c_text(path);
    if (!p) return nul_error();
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    if (!xmp_set_property_bool(xmp_, ns, p->c_str(), value, 0)) return last_toolkit_error();
    return {};
}

base::Result<void> XmpPacket::set_i32(const char* ns, std::string_view path, std::int32_t value) {
    auto p = c_text(path);
    if (!p) return nul_error();
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    if (!xmp_set_property_int32(xmp_, ns, p->c_str(), value, 0)) return last_toolkit_error();
    return {};
}

base::Result<void> XmpPacket::set_i64(const char* ns, std::string_view path, std::int64_t value) {
    auto p = c_text(path);
    if (!p) return nul_error();
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    if (!xmp_set_property_int64(xmp_, ns, p->c_str(), value, 0)) return last_toolkit_error();
    return {};
}

base::Result<void> XmpPacket::set_f64(const char* ns, std::string_view path, double value) {
    auto p = c_text(path);
    if (!p) return nul_error();
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    if (!xmp_set_property_float(xmp_, ns, p->c_str(), value, 0)) return last_toolkit_error();
    return {};
}

base::Result<void> XmpPacket::set_date(const char* ns, std::string_view path, LocalDateTime value) {
    using namespace std::chrono;
    auto p = c_text(path);
    if (!p) return nul_error();
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    // Flooring, unlike truncating, also works before 1970. Half a second before the epoch falls on
    // day -1, giving 1969-12-31 and a time of 23:59:59 with 500000000 nanoseconds; truncation
    // would give 1970-01-01 and a negative time.
    const auto day = floor<days>(value);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{value - day};
    // The braces zero the whole struct, so zone fields that are not assigned below hold 0.
    XmpDateTime dt{};
    dt.year = static_cast<int>(ymd.year());
    dt.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    dt.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    dt.hour = static_cast<int>(tod.hours().count());
    dt.minute = static_cast<int>(tod.minutes().count());
    dt.second = static_cast<int>(tod.seconds().count());
    dt.nanoSecond = static_cast<int>(tod.subseconds().count());
    dt.tzSign = 0;  // no time zone is written
    if (!xmp_set_property_date(xmp_, ns, p->c_str(), &dt, 0)) return last_toolkit_error();
    return {};
}

base::Result<void> XmpPacket::delete_property(const char* ns, std::string_view path) {
    auto p = c_text(path);
    if (!p) return nul_error();
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    if (!xmp_delete_property(xmp_, ns, p->c_str())) return last_toolkit_error();
    return {};
}

base::Result<void> XmpPacket::append_array_item(const char* ns, std::string_view path,
                                                std::uint32_t array_options, std::string_view value,
                                                std::uint32_t item_options) {
    auto p = c_text(path);
    auto v = c_text(value);
    if (!p || !v) return nul_error();
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    if (!xmp_append_array_item(xmp_, ns, p->c_str(), array_options, v->c_str(), item_options))
        return last_toolkit_error();
    return {};
}

base::Result<void> XmpPacket::set_localized_text(const char* ns, std::string_view path,
                                                 std::string_view generic_lang,
                                                 std::string_view specific_lang,
                                                 std::string_view value, std::uint32_t options) {
    auto p = c_text(path);
    auto g = c_text(generic_lang);
    auto s = c_text(specific_lang);
    auto v = c_text(value);
    if (!p || !g || !s || !v) return nul_error();
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    if (!xmp_set_localized_text(xmp_, ns, p->c_str(), g->c_str(), s->c_str(), v->c_str(), options))
        return last_toolkit_error();
    return {};
}

// Copies every node into a vector before returning, so the caller may change the packet while
// walking the result.
base::Result<std::vector<PropertyItem>> XmpPacket::iterate(const char* ns, const char* path,
                                                           std::uint32_t options) const {
    if (!xmp_) return base::Error("XMP packet has no metadata object");
    XmpIteratorPtr it = xmp_iterator_new(xmp_, ns, path, static_cast<XmpIterOptions>(options));
    if (!it) return last_toolkit_error();
    std::vector<PropertyItem> items;
    ToolkitString schema, item_path, value;
    std::uint32_t item_options = 0;
    // The same three toolkit strings are refilled at each step, so their text is copied into the
    // item before the next one.
    while (xmp_iterator_next(it, schema.get(), item_path.get(), value.get(), &item_options)) {
        items.push_back({schema.str(), item_path.str(), value.str(), item_options});
    }
    xmp_iterator_free(it);
    return items;
}

base::Result<void> XmpPacket::delete_camera_raw_settings() {
    base::log::Span span("delete_camera_raw_settings");
    // Inside the body "ns" is the loop variable and hides the namespace of that name, which the
    // list before it still reaches through "ns::".
    for (const char* ns : {ns::crs, ns::crss}) {
        // The list is complete before the first deletion, so no toolkit iterator is open while the
        // tree changes.
        TAVO_TRY(auto items, iterate(ns, nullptr, iterate_just_children));
        for (const auto& item : items) {
            // The iteration can also report the schema node itself, which is not a property that
            // can be deleted by name.
            if (item.path.empty() || (item.options & prop::schema_node)) continue;
            // The path carries its prefix, so "crs:Exposure2012" becomes "Exposure2012"; the
            // namespace is passed separately.
            auto colon = item.path.find(':');
            auto name = colon == std::string::npos ? item.path : item.path.substr(colon + 1);
            TAVO_TRY_VOID(delete_property(ns, name));
        }
    }
    return {};
}

base::Result<XmpPacket> try_from_str(std::string_view text) {
    return XmpPacket::try_from_str(text);
}

base::Result<std::string> to_string(const XmpPacket& packet) { return packet.to_string(); }

base::Result<void> delete_camera_raw_settings(XmpPacket& packet) {
    return packet.delete_camera_raw_settings();
}

// The index is written unchecked and follows the toolkit's count from 1: "dc:subject" with 3 gives
// "dc:subject[3]".
std::string compose_array_item_path(std::string_view array_path, std::int64_t index) {
    return fmt::format("{}[{}]", array_path, index);
}

// "crss:SavedSettings[1]" with "crss:Name" gives "crss:SavedSettings[1]/crss:Name".
std::string compose_struct_field_path(std::string_view struct_path, std::string_view field) {
    return fmt::format("{}/{}", struct_path, field);
}

}  // namespace tavo::xmp
