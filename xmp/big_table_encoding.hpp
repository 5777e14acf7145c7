#pragma once
// Camera Raw's big tables (profile and look lookup tables kept out of the ordinary
// properties): recognising their property names, their XML-safe base-85 text form, and
// writing a packet's referenced tables into it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmp/packet.hpp"

namespace tavo::xmp {

// "Table_<HEX>" when the path ends with "crs:Table_" and upper-case hexadecimal digits.
std::optional<std::string> big_table_property_name(std::string_view path);

// The base-85 text of the bytes (little-endian 4-byte groups, least significant digit
// first, a last group of k bytes giving k + 1 digits).
std::string xmp_base85_encode(std::span<const std::uint8_t> bytes);

// Looks a big-table id up: its bytes, absent when the store lacks it, or an error.
using BigTableLookup =
    std::function<base::Result<std::optional<std::vector<std::uint8_t>>>(const std::string& id)>;

// Writes every referenced table that the lookup finds into the packet as crs:Table_<id>.
// Per-table problems are logged, not returned. A packet without a referenced set is left
// unchanged.
void resolve_big_tables(XmpPacket& packet, const BigTableLookup& lookup);
void try_resolve_big_table(XmpPacket& packet, const std::string& id, const BigTableLookup& lookup);

}  // namespace tavo::xmp
