/*
 * Picks the loader that fits a preview request and lets the asset data cache decide whether it has
 * to run. `get_shared` does the work and returns the cache's shared entry; `get` awaits it and
 * copies the bytes out for callers that want their own.
 */
#include "engine/cache/preview.hpp"

#include "base/log.hpp"
#include "image/asset_jpeg.hpp"

namespace tavo::engine::cache {

using base::log::Level;
using base::log::Span;

boost::asio::awaitable<base::Result<SharedJpeg>> get_shared(AssetDataCache& cache,
                                                            base::BlockingPool& blocking,
                                                            meta::AssetWithFiles asset,
                                                            std::optional<base::Uuid> style,
                                                            const BguServices& bgu) {
    {
        // Closed before the first suspension, so the span covers only the log line.
        Span span(Level::Info, kCacheTarget, "get");
        if (style)
            TAVO_DEBUG(kCacheTarget,
                       "Preview cache: loading styled preview for asset={} with style_id={}",
                       asset.asset.id.to_simple(), style->to_hyphenated());
        else
            TAVO_DEBUG(kCacheTarget, "Preview cache: loading unstyled preview for asset={}",
                       asset.asset.id.to_simple());
    }
    // The cache call needs the record after `asset` has been moved into one of the loaders.
    auto record = asset.asset;
    JpegLoader loader;
    if (style) {
        // Cache, pool and `bgu` are captured by reference and must outlive the loader, whereas the
        // asset and the style are held by value. The cache goes along because the styled load
        // works through it too.
        loader = [&cache, &blocking, &bgu, asset = std::move(asset),
                  style = *style]() -> boost::asio::awaitable<base::Result<LoadedJpeg>> {
            auto loading = load_styled_jpeg_with_bgu(cache, blocking, asset, style, bgu);
            co_return co_await std::move(loading);
        };
    } else {
        loader = unstyled_loader(blocking, std::move(asset));
    }
    // The style is passed beside the loader, so styled and unstyled requests for one asset stay
    // distinct to the cache.
    auto getting = cache.cache_get_shared(std::move(record), style, std::move(loader));
    co_return co_await std::move(getting);
}

boost::asio::awaitable<base::Result<JpegBytes>> get(AssetDataCache& cache,
                                                    base::BlockingPool& blocking,
                                                    meta::AssetWithFiles asset,
                                                    std::optional<base::Uuid> style,
                                                    const BguServices& bgu) {
    auto getting = get_shared(cache, blocking, std::move(asset), style, bgu);
    auto got = co_await std::move(getting);
    if (!got.ok()) co_return std::move(got).error();
    // A copy, since other holders may share the entry.
    co_return (*got)->bytes;
}

}  // namespace tavo::engine::cache
