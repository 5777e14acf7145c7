#pragma once
// An asset's preview JPEG, served through the asset data cache.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/styled_preview.hpp"
#include "engine/meta/metadata_read.hpp"

namespace tavo::engine::cache {

// The asset's preview for `style` (absent: as captured), from `cache` or loaded into it:
// the unstyled preview, or the styled render upsampled to full size
// (load_styled_jpeg_with_bgu). A styled request without a render is served the unstyled
// preview, stored under the unstyled key, so it keeps looking for the render. Loader errors
// come back unchanged.
boost::asio::awaitable<base::Result<JpegBytes>> get(
    AssetDataCache& cache, base::BlockingPool& blocking, meta::AssetWithFiles asset,
    std::optional<base::Uuid> style, const BguServices& bgu = BguServices::standard());
// The same, as the cache's shared entry: nothing is copied.
boost::asio::awaitable<base::Result<SharedJpeg>> get_shared(
    AssetDataCache& cache, base::BlockingPool& blocking, meta::AssetWithFiles asset,
    std::optional<base::Uuid> style, const BguServices& bgu = BguServices::standard());

}  // namespace tavo::engine::cache
