#pragma once
// The orientation of a photo for its upload: the stored one, else its files' own.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>

#include "base/concurrency/blocking_pool.hpp"
#include "data/asset.hpp"

namespace tavo::engine::meta {

// The stored rotation when set; else the first EXIF orientation (1..8) of its JPEG files,
// then of its HEIF files; else the orientation of its RAW file through the photo file
// cache; else 0. Never fails: an unreadable file counts as one without orientation.
boost::asio::awaitable<std::uint32_t> asset_rotation_from_files(base::BlockingPool& blocking,
                                                                data::Asset asset,
                                                                std::vector<data::File> files);

}  // namespace tavo::engine::meta
