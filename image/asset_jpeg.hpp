#pragma once
// The JPEG bytes that stand for a photo: its JPEG file as it is, else its HEIF file
// converted, else its RAW file's embedded preview (converted when it is not a JPEG). File
// reads and conversions run on the blocking pool; the blocking form and the file sets are in
// image/asset_jpeg_sync.hpp.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "image/asset_jpeg_sync.hpp"

namespace tavo::image {

// JPEG first (an unreadable one is skipped), then HEIF (its failure is returned), then
// RAW; only the first file of each kind is tried. Without any: "Couldn't find a valid image
// for asset {}" with the file set's debug form.
boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> load_jpeg_data(
    base::BlockingPool& blocking, JpegFileSet files);

// The RAW file's embedded preview as JPEG, its location taken from the photo file cache.
// Errors: "Failed to open RAW file {}", "Failed to get preview for {}" (over "early eof"
// when the file ends before the preview does), or the conversion's error.
boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> load_jpeg_from_raw(
    base::BlockingPool& blocking, std::filesystem::path path);

}  // namespace tavo::image
