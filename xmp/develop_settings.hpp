#pragma once
// Develop settings in XMP: the writer of one JSON develop setting as crs properties,
// applying a whole record of edit parameters to a packet, and the own-namespace
// DevelopSettings encoding (compact JSON, raw DEFLATE, unpadded Base64).

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "xmp/packet.hpp"

namespace tavo::xmp {

// Where a value goes: a member name, or a 1-based element index of the parent array.
using SettingKey = std::variant<std::string_view, std::size_t>;

// Writes one JSON value into the crs namespace: null writes nothing; booleans, numbers
// and texts become simple properties (or array items); tone curves become ordered arrays
// of "x, y" points; other arrays and objects nest; objects with an "x-default" member
// become localised text. Texts holding 32 consecutive hexadecimal digits are recorded
// in `big_table_ids`. Stops at the first failure; what was written stays.
base::Result<void> write_develop_setting(XmpPacket& packet, std::set<std::string>& big_table_ids,
                                         std::optional<std::string_view> parent, SettingKey key,
                                         const nlohmann::json& value);

// Stores the edit parameters in tavo_core:DevelopSettings, writes each member as a
// develop setting, records the big tables they reference and stamps
// tavo_core:ToolBuildVersion. Parameters that are not a JSON object fail after
// DevelopSettings was set.
base::Result<void> apply_edit_parameters(XmpPacket& packet, const nlohmann::json& parameters);

// The stored form of DevelopSettings, and back. The decoder accepts only unpadded
// standard Base64 of a raw DEFLATE stream of exactly one JSON value (white space may
// follow it).
base::Result<std::string> encode_develop_settings(const nlohmann::json& parameters);
base::Result<nlohmann::json> decode_develop_settings(std::string_view text);

// The build identifier of this program (short commit id), written as ToolBuildVersion.
std::string_view tool_build_version();

}  // namespace tavo::xmp
