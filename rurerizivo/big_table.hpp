#pragma once
// The editor keeps large develop-settings tables in a RocksDB store beside the catalog
// ("<catalog stem>.lrcat-data"); an XMP packet written for a catalog image gets each table
// its settings refer to as crs:Table_<id>.

#include <filesystem>

#include "xmp/packet.hpp"

namespace tavo::rurerizivo {

// The store's folder: the catalog path with its extension replaced by "lrcat-data".
std::filesystem::path big_table_store_path(const std::filesystem::path& catalog_path);

// Sets every pending table the store holds and clears the packet's pending set on every road.
// Never fails: a missing store is silent, a store that cannot be opened is one debug line, and
// each table that cannot be read is logged and left out.
xmp::XmpPacket resolve_big_tables_in_xmp(xmp::XmpPacket packet, std::filesystem::path store);

}  // namespace tavo::rurerizivo
