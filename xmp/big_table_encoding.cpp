/*
 * Turns binary tables into base-85 text and stores them as properties of an XMP packet. Resolution
 * takes the ids the packet references, asks the caller's lookup for each one's bytes, encodes them
 * and sets the property. Each id stands alone: a failed or empty lookup is logged and the next id
 * still gets its turn. Recognising a table's property name is a separate step that works on the
 * path text alone.
 */
#include "xmp/big_table_encoding.hpp"

#include "base/log.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {

namespace {

constexpr const char* kTarget = "tavo_ai_xmp::xmp";
constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?`'|()[]{}@%$#";
// The encoder indexes with a remainder modulo 85, so the alphabet must have exactly that many
// characters.
static_assert(kAlphabet.size() == 85);

}  // namespace

// Matches what the expression "crs:(Table_[A-F0-9]+)$" matches: the path ends with
// "crs:Table_" and one or more upper-case hexadecimal digits.
std::optional<std::string> big_table_property_name(std::string_view path) {
    // Counts digits from the end; the underscore of the marker is no digit and stops the scan.
    std::size_t digits = 0;
    while (digits < path.size()) {
        const char c = path[path.size() - 1 - digits];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) break;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    const auto head = path.substr(0, path.size() - digits);
    constexpr std::string_view marker = "crs:Table_";
    if (!head.ends_with(marker)) return std::nullopt;
    // Dropping 4 from the marker length leaves out "crs:" but keeps "Table_", so "crs:Table_0A"
    // gives "Table_0A".
    return std::string(path.substr(path.size() - digits - (marker.size() - 4)));
}

std::string xmp_base85_encode(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n + n / 4 + n / 64 + 16);
    for (std::size_t i = 0; i < n; i += 4) {
        const std::size_t k = std::min<std::size_t>(4, n - i);
        std::uint32_t w = 0;
        for (std::size_t b = 0; b < k; ++b)
            w |= static_cast<std::uint32_t>(bytes[i + b]) << (8 * b);
        // Five digits hold any 32-bit value because 85^5 exceeds 2^32, and k + 1 digits likewise
        // hold k bytes. A lone byte 255 becomes digits 0 and 3, written "03".
        const std::size_t digits = k == 4 ? 5 : k + 1;
        for (std::size_t d = 0; d < digits; ++d) {
            out.push_back(kAlphabet[w % 85]);
            w /= 85;
        }
    }
    return out;
}

void try_resolve_big_table(XmpPacket& packet, const std::string& id, const BigTableLookup& lookup) {
    base::log::Span span("try_resolve_big_table");
    auto found = lookup(id);
    if (!found.ok()) {
        TAVO_WARN(kTarget, "Failed to resolve big table for '{}': {}", id, found.error().chain());
        return;
    }
    if (!*found) {
        TAVO_DEBUG(kTarget, "Big table not found for id: '{}'", id);
        return;
    }
    auto set = packet.set_text(ns::crs, "Table_" + id, xmp_base85_encode(**found));
    if (!set.ok()) {
        TAVO_WARN(kTarget, "Failed to resolve big table for '{}': {}", id, set.error().chain());
        return;
    }
    TAVO_DEBUG(kTarget, "Resolved big table for id: '{}'", id);
}

void resolve_big_tables(XmpPacket& packet, const BigTableLookup& lookup) {
    base::log::Span span("resolve_big_tables");
    if (!packet.referenced_big_tables()) return;
    // The ids are taken out first because the loop below modifies the packet.
    const auto ids = *packet.referenced_big_tables();
    for (const auto& id : ids) try_resolve_big_table(packet, id, lookup);
}

}  // namespace tavo::xmp
