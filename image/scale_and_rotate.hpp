#pragma once
// A smaller, upright JPEG from a photo's JPEG, for thumbnails, covers and upload previews.
// The header is read on the calling coroutine; decoding, turning and encoding run on the
// blocking pool.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"

namespace tavo::image {

// The largest of 1, 2, 4 and 8 that keeps the longer side at least `min_size` (1 without
// a minimum or for a minimum of 0).
std::uint32_t scale_factor_for(std::uint32_t width, std::uint32_t height,
                               std::optional<std::uint32_t> min_size);

// Decodes at 1/scale (see scale_factor_for), turns upright from `rotation` (EXIF
// orientation, 0 meaning none) and encodes at `quality` (0..99) without an ICC profile.
boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> scale_and_rotate_jpeg(
    base::BlockingPool& blocking, std::vector<std::uint8_t> jpeg,
    std::optional<std::uint32_t> min_size, int rotation, std::uint8_t quality);

}  // namespace tavo::image
