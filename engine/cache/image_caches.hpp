#pragma once
// The engine's in-memory image caches together: the thumbnail entry point of the assets
// operator and the purge that follows a change of an asset's images.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/encoded_image.hpp"
#include "engine/cache/mini_thumb_cache.hpp"
#include "engine/cache/styled_preview.hpp"
#include "engine/cache/thumbnail_cache.hpp"
#include "engine/meta/metadata_read.hpp"

namespace tavo::engine::cache {

struct ImageCaches {
    base::BlockingPool* blocking = nullptr;
    AssetDataCache* previews = nullptr;
    MiniThumbCache* mini_thumbs = nullptr;
    ThumbnailCache* thumbnails = nullptr;
    // The edit settings and upsampling renders of styled previews and thumbnails.
    const BguServices* bgu = &BguServices::standard();

    // The process-wide caches, loading on `blocking`.
    static ImageCaches shared(base::BlockingPool& blocking);
};

// A thumbnail of the asset: its mini thumbnail for `min_size` 0 (whatever the style), else
// the thumbnail of at least `min_size` pixels. Any failure is 404 "Failed to generate
// thumbnail for asset {path} ({id})" over its cause.
boost::asio::awaitable<base::Result<EncodedImage>> thumbnail(ImageCaches caches,
                                                             meta::AssetWithFiles asset,
                                                             std::optional<base::Uuid> style,
                                                             std::uint32_t min_size);

// Drops everything cached in memory for the asset after its preview or a styled render was
// written anew: its previews, then its thumbnails, then its mini thumbnail.
boost::asio::awaitable<void> purge_asset_images(ImageCaches caches, base::Uuid asset_id);

}  // namespace tavo::engine::cache
