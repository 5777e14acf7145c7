#pragma once
// The orientation of a photo: the stored one, else its files' own.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "data/asset.hpp"

namespace tavo::engine::meta {

// The EXIF orientation (1..8) of a photo file, 0 when it has none or cannot be read.
// Blocking.
std::uint32_t read_file_exif_rotation(const std::filesystem::path& path);

// The stored rotation when set; else the EXIF orientation of the asset's first JPEG file,
// else of its first HEIF file, else the orientation LibRaw reads from its first RAW file
// (through the photo file cache); else 0. Files that carry a style id are not looked at.
// Never fails: an unreadable file counts as one without orientation.
boost::asio::awaitable<std::uint32_t> asset_rotation_from_files(base::BlockingPool& blocking,
                                                                data::Asset asset,
                                                                std::vector<data::File> files);

}  // namespace tavo::engine::meta
