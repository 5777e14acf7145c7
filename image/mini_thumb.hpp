#pragma once
// Mini thumbnails of an asset from the thumbnails its files already hold: the EXIF
// thumbnail of a JPEG, a small JPEG made of a HEIF, the THMB JPEG of a CR3 and the small
// thumbnail recorded for any other RAW file. No photo is decoded.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"
#include "image/mini_thumb_types.hpp"
#include "rodazoz/raw_file_cache.hpp"

namespace tavo::image {

// LibRaw's flip code to the EXIF orientation: 0 -> 1, 3 -> 3, 5 -> 8, 6 -> 6, else 0.
std::uint32_t flip_to_orientation(std::int32_t flip);

// How RAW files are opened for their metadata. Empty: through the process-wide photo file
// cache (rodazoz::open_file on `blocking`).
using RawOpener = std::function<boost::asio::awaitable<base::Result<rodazoz::OpenedRawFile>>(
    std::filesystem::path)>;

// The first JPEG's EXIF thumbnail, else the first HEIF's thumbnail, else the first RAW entry
// named *.cr3 (its outcome is final), else the first RAW entry (its outcome is final), else
// "No image with mini thumbnail found". Every entry takes part, styled ones included.
boost::asio::awaitable<base::Result<MiniThumb>> load_mini_thumb(base::BlockingPool& blocking,
                                                                std::span<const data::File> files,
                                                                RawOpener open_raw = {});

// A JPEG of at most 320 pixels made of the HEIF image, with its size and orientation.
boost::asio::awaitable<base::Result<MiniThumb>> heif_mini_thumb(base::BlockingPool& blocking,
                                                                data::File entry);

// The CR3 THMB JPEG, with LibRaw's output size and orientation.
boost::asio::awaitable<base::Result<MiniThumb>> raw_mini_thumb_cr3(base::BlockingPool& blocking,
                                                                   data::File entry,
                                                                   RawOpener open_raw = {});

// The thumbnail the RAW file's metadata locates: a JPEG as stored, or RGB pixels as BMP,
// with LibRaw's raw sensor size and orientation.
boost::asio::awaitable<base::Result<MiniThumb>> raw_mini_thumb(base::BlockingPool& blocking,
                                                               data::File entry,
                                                               RawOpener open_raw = {});

}  // namespace tavo::image
