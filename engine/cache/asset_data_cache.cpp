/*
 * Serves encoded previews from an LRU keyed by asset and style, and on a miss awaits the caller's
 * loader and stores what it yields. The shared variants do the work on refcounted entries;
 * cache_get and peek wrap them and copy the bytes out at the end. The members hold no state beside
 * m_entries, so what they keep consistent is the key: a lookup uses the style asked for, a store
 * the style the loader reports.
 */
#include "engine/cache/asset_data_cache.hpp"

#include "base/log.hpp"

namespace tavo::engine::cache {

using base::log::Level;
using base::log::Span;

// Without a style the hash is the asset's alone. The shifted terms make the mix depend on the
// order of the two ids; a plain XOR would give 0 for any key whose asset and style hash alike.
std::size_t StyleKeyHash::operator()(const StyleKey& key) const {
    std::size_t h = std::hash<base::Uuid>{}(key.asset_id);
    if (key.style)
        h ^= std::hash<base::Uuid>{}(*key.style) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::string style_debug(const std::optional<base::Uuid>& style) {
    if (!style) return "None";
    return "Some(" + style->to_hyphenated() + ")";
}

AssetDataCache::AssetDataCache(std::size_t capacity, std::size_t budget)
    : m_entries(capacity, budget) {}

AssetDataCache& AssetDataCache::shared() {
    static AssetDataCache cache;
    return cache;
}

// The bytes are moved in before the scan, which therefore reads entry->bytes and not the emptied
// parameter. If the scan yields an error it stays in `served`, and the entry is still returned
// with its bytes.
std::shared_ptr<const CachedJpeg> CachedJpeg::of(JpegBytes bytes) {
    auto entry = std::make_shared<CachedJpeg>();
    entry->bytes = std::move(bytes);
    entry->served = meta::exif_free_runs(entry->bytes);
    return entry;
}

boost::asio::awaitable<base::Result<SharedJpeg>> AssetDataCache::cache_get_shared(
    data::Asset asset, std::optional<base::Uuid> style, JpegLoader loader) {
    const StyleKey key{asset.id, style};
    auto looking = m_entries.lookup(key);
    auto hit = co_await std::move(looking);
    // Two tests: the lookup may find nothing, or find a null pointer, which is loaded again like a
    // miss.
    if (hit && *hit) {
        Span span(Level::Info, kCacheTarget, "cache_get");
        TAVO_TRACE(kCacheTarget, "Asset data cache hit for {} (style {})", asset.id.to_simple(),
                   style_debug(style));
        co_return std::move(*hit);
    }
    {
        // The braces end this span before the loader is awaited, so load time is not counted in
        // it.
        Span span(Level::Info, kCacheTarget, "cache_get");
        TAVO_TRACE(kCacheTarget, "Asset data cache miss for {} (style {})", asset.id.to_simple(),
                   style_debug(style));
    }
    auto loading = loader();
    auto loaded = co_await std::move(loading);
    if (!loaded.ok()) co_return std::move(loaded).error();
    SharedJpeg entry = CachedJpeg::of(std::move(loaded->bytes));
    // Asked for style S, a loader that returns an unstyled image stores it under (asset, none),
    // and the next request for S misses again. The local `entry` is returned even if the store
    // does not keep it.
    auto storing = m_entries.store(StyleKey{asset.id, loaded->style}, entry);
    co_await std::move(storing);
    co_return entry;
}

boost::asio::awaitable<base::Result<JpegBytes>> AssetDataCache::cache_get(
    data::Asset asset, std::optional<base::Uuid> style, JpegLoader loader) {
    auto getting = cache_get_shared(std::move(asset), style, std::move(loader));
    auto got = co_await std::move(getting);
    if (!got.ok()) co_return std::move(got).error();
    co_return (*got)->bytes;
}

boost::asio::awaitable<void> AssetDataCache::purge(data::Asset asset) {
    const auto id = asset.id;
    auto same_asset = [id](const StyleKey& key) { return key.asset_id == id; };
    auto removing = m_entries.remove_keys_if(same_asset);
    co_await std::move(removing);
}

boost::asio::awaitable<std::optional<JpegBytes>> AssetDataCache::peek(
    data::Asset asset, std::optional<base::Uuid> style) {
    auto looking = peek_shared(asset.id, style);
    auto hit = co_await std::move(looking);
    if (!hit) co_return std::nullopt;
    co_return (*hit)->bytes;
}

boost::asio::awaitable<std::optional<SharedJpeg>> AssetDataCache::peek_shared(
    const base::Uuid& asset_id, std::optional<base::Uuid> style) {
    auto looking = m_entries.lookup(StyleKey{asset_id, style});
    auto hit = co_await std::move(looking);
    if (!hit || !*hit) co_return std::nullopt;
    co_return std::move(*hit);
}

boost::asio::awaitable<std::vector<StyleKey>> AssetDataCache::keys() {
    auto listing = m_entries.keys();
    co_return co_await std::move(listing);
}

boost::asio::awaitable<std::optional<JpegBytes>> peek(data::Asset asset,
                                                      std::optional<base::Uuid> style) {
    auto looking = AssetDataCache::shared().peek(std::move(asset), style);
    co_return co_await std::move(looking);
}

}  // namespace tavo::engine::cache
