/*
 * Bundles pointers to the process-wide image caches and answers thumbnail requests and purges
 * through them. The bundle owns nothing and is passed by value, so each coroutine keeps its own
 * copy of the pointers, while the pool and the caches must outlive it. The pointers are used
 * without a null check, so a bundle has to be filled first, as `shared` does.
 */
#include "engine/cache/image_caches.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/meta/photo_files.hpp"

namespace tavo::engine::cache {

ImageCaches ImageCaches::shared(base::BlockingPool& blocking) {
    return ImageCaches{&blocking, &AssetDataCache::shared(), &MiniThumbCache::shared(),
                       &ThumbnailCache::shared(), &BguServices::standard()};
}

boost::asio::awaitable<base::Result<EncodedImage>> thumbnail(ImageCaches caches,
                                                             meta::AssetWithFiles asset,
                                                             std::optional<base::Uuid> style,
                                                             std::uint32_t min_size) {
    // Taken before either branch moves `asset` away, because the error text below still needs it.
    const auto display = meta::asset_display(asset.asset);
    // A placeholder that both branches overwrite.
    base::Result<EncodedImage> image = base::Error("no thumbnail");
    if (min_size == 0) {
        auto getting = caches.mini_thumbs->get(*caches.blocking, std::move(asset));
        image = co_await std::move(getting);
    } else {
        auto getting = caches.thumbnails->get(*caches.previews, *caches.blocking, std::move(asset),
                                              style, min_size, *caches.bgu);
        image = co_await std::move(getting);
    }
    // The cause stays underneath, but its own status is replaced by 404.
    if (!image.ok())
        co_return std::move(image)
            .error()
            .context(fmt::format("Failed to generate thumbnail for asset {}", display))
            .with_status(404);
    co_return image;
}

boost::asio::awaitable<void> purge_asset_images(ImageCaches caches, base::Uuid asset_id) {
    // Only the id is filled in, so the preview purge has nothing else to go by.
    data::Asset asset;
    asset.id = asset_id;
    auto purging_previews = caches.previews->purge(std::move(asset));
    co_await std::move(purging_previews);
    auto purging_thumbnails = caches.thumbnails->purge(asset_id);
    co_await std::move(purging_thumbnails);
    auto purging_mini_thumbs = caches.mini_thumbs->purge(asset_id);
    co_await std::move(purging_mini_thumbs);
}

}  // namespace tavo::engine::cache
