#pragma once
// An asset's preview JPEG.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "data/asset.hpp"

namespace tavo::engine::cache {

// The asset's unstyled preview: its JPEG as it is, else its HEIF converted, else its RAW
// file's embedded preview. Nothing when none of them gives one.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> get(base::BlockingPool& blocking,
                                                                     data::Asset asset,
                                                                     std::vector<data::File> files);

}  // namespace tavo::engine::cache
