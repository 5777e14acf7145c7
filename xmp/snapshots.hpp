#pragma once
// Develop snapshots: items of crss:SavedSettings, each a structure with crss:Name,
// crss:Type and crss:Parameters (a full set of crs settings).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmp/packet.hpp"

namespace tavo::xmp {

// A new packet whose develop settings form the snapshot `name` at index 1, keeping the
// source's other properties and carrying its existing snapshots over from index 2 (one
// with the same name is dropped). The source is only read.
base::Result<XmpPacket> migrate_saved_settings(const XmpPacket& source, std::string_view name);

// The lowest index of a snapshot named exactly `name`.
std::optional<std::int64_t> find_snapshot_index_by_name(const XmpPacket& packet,
                                                        std::string_view name);

// As callers look a snapshot up: by its name, then once more by the name with the
// snapshot-name suffix when the name does not already carry it.
std::optional<std::int64_t> find_snapshot_index_by_name_or_suffix(const XmpPacket& packet,
                                                                  std::string_view name);

}  // namespace tavo::xmp
