/*
 * Serves an asset's mini thumbnail from a bounded in-memory map, running a loader on a miss and
 * storing what it yields. The overload taking files only builds such a loader and hands over to
 * the general `get`. The map locks itself for each call, and no lock is held while a loader runs,
 * so two tasks that miss the same asset at once may both load it, the later store replacing the
 * earlier.
 */
#include "engine/cache/mini_thumb_cache.hpp"

#include "base/log.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "image/mini_thumb.hpp"

namespace tavo::engine::cache {

using base::log::Level;
using base::log::Span;

MiniThumbLoader mini_thumb_loader(base::BlockingPool& blocking, meta::AssetWithFiles asset) {
    // The pool is captured by reference and must outlive the loader; the asset is owned by the
    // closure.
    return [&blocking,
            asset = std::move(asset)]() -> boost::asio::awaitable<base::Result<EncodedImage>> {
        auto loading = image::load_mini_thumb(blocking, asset.files);
        auto thumb = co_await std::move(loading);
        if (!thumb.ok()) co_return std::move(thumb).error();
        co_return EncodedImage::from(std::move(*thumb));
    };
}

MiniThumbCache::MiniThumbCache(std::size_t capacity) : m_entries(capacity) {}

MiniThumbCache& MiniThumbCache::shared() {
    static MiniThumbCache cache;
    return cache;
}

boost::asio::awaitable<base::Result<EncodedImage>> MiniThumbCache::get(data::Asset asset,
                                                                       MiniThumbLoader loader) {
    const auto id = asset.id;
    auto looking = m_entries.lookup(id);
    auto hit = co_await std::move(looking);
    {
        // The block ends the span before the next suspension, so it never stays open across a
        // `co_await`.
        Span span(Level::Info, kCacheTarget, "get");
        if (hit)
            TAVO_TRACE(kCacheTarget, "Mini-thumb cache hit for {}", id.to_hyphenated());
        else
            TAVO_TRACE(kCacheTarget, "Mini-thumb cache miss for {}", id.to_hyphenated());
    }
    if (hit) co_return std::move(*hit);
    // A lambda coroutine reads its captures from the closure, not from its own frame. `loader` is
    // a parameter of this coroutine and so stays alive until the load has finished.
    auto loading = loader();
    auto loaded = co_await std::move(loading);
    if (!loaded.ok()) co_return std::move(loaded).error();
    // The map gets a copy, since the image itself is still to be returned.
    auto storing = m_entries.store(id, *loaded);
    co_await std::move(storing);
    co_return std::move(*loaded);
}

boost::asio::awaitable<base::Result<EncodedImage>> MiniThumbCache::get(base::BlockingPool& blocking,
                                                                       meta::AssetWithFiles asset) {
    // Copied first, because the next line moves the whole asset into the loader.
    auto record = asset.asset;
    auto loader = mini_thumb_loader(blocking, std::move(asset));
    auto getting = get(std::move(record), std::move(loader));
    co_return co_await std::move(getting);
}

boost::asio::awaitable<void> MiniThumbCache::purge(base::Uuid asset_id) {
    auto same_asset = [asset_id](const base::Uuid& key) { return key == asset_id; };
    auto removing = m_entries.remove_keys_if(same_asset);
    co_await std::move(removing);
}

boost::asio::awaitable<std::vector<base::Uuid>> MiniThumbCache::keys() {
    auto listing = m_entries.keys();
    co_return co_await std::move(listing);
}

}  // namespace tavo::engine::cache
