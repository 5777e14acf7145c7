#pragma once
// The in-memory cache of encoded JPEG previews (bytes, never decoded pixels) per asset and
// optional style: recently served previews are not read, extracted or rendered again.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/cache/lru.hpp"
#include "engine/meta/strip_exif.hpp"

namespace tavo::engine::cache {

inline constexpr const char* kCacheTarget = "tavo_revera_engin::cache";
inline constexpr std::size_t ASSET_DATA_CACHE_CAPACITY = 100;
// The bytes the previews held at once may take, beside their count. A camera JPEG's preview
// is the whole file, 7-12 MB at 24 megapixels, so 100 of them would keep about a gigabyte
// after one scroll through a shoot's grid, whose thumbnails are made from them once and then
// kept on their own. What is asked again soon is the photo on the stage (its preview, its
// faces' crops, the guide of its styled render), the neighbours the window fetches ahead
// either side and the few a culler steps back to, and their styled previews, which are
// smaller: 128 MiB keeps 12-16 camera JPEGs, or all 100 entries of previews up to 1.3 MB.
inline constexpr std::size_t ASSET_DATA_CACHE_BUDGET = std::size_t{128} << 20;

using JpegBytes = std::vector<std::uint8_t>;

// A preview as the cache keeps it: its bytes, shared read-only by every request that
// serves them, and the runs of those bytes a client is sent (the EXIF segments left out),
// found once when the preview is stored.
struct CachedJpeg {
    JpegBytes bytes;
    base::Result<std::vector<meta::ByteRun>> served = std::vector<meta::ByteRun>{};

    static std::shared_ptr<const CachedJpeg> of(JpegBytes bytes);
};
using SharedJpeg = std::shared_ptr<const CachedJpeg>;

// What an entry keeps in memory, as charged to the cache's budget: its buffer as allocated
// (a whole file's read reserves up to a quarter more than the file, which the allocator
// holds for it all the same) and its runs.
struct CachedJpegWeight {
    std::size_t operator()(const SharedJpeg& entry) const {
        if (!entry) return 0;
        const std::size_t runs = entry->served.ok() ? entry->served->capacity() : 0;
        return entry->bytes.capacity() + runs * sizeof(meta::ByteRun);
    }
};

// An asset with an optional style (absent: the photo as captured).
struct StyleKey {
    base::Uuid asset_id;
    std::optional<base::Uuid> style;
    friend bool operator==(const StyleKey&, const StyleKey&) = default;
};
struct StyleKeyHash {
    std::size_t operator()(const StyleKey& key) const;
};

// "None", or "Some(<style id, hyphenated>)".
std::string style_debug(const std::optional<base::Uuid>& style);

// What a loader produced: the JPEG with the style it really shows (absent for an unstyled
// image), which is the style it is stored under.
struct LoadedJpeg {
    JpegBytes bytes;
    std::optional<base::Uuid> style;
};
// Runs at most once per lookup that misses; captures what it loads for.
using JpegLoader = std::function<boost::asio::awaitable<base::Result<LoadedJpeg>>()>;

class AssetDataCache {
  public:
    // The least recent entries leave until both `capacity` and `budget` hold. A preview
    // larger than the whole budget is served but not kept: keeping it would push out every
    // other preview for one photo, and hold more than the budget says.
    explicit AssetDataCache(std::size_t capacity = ASSET_DATA_CACHE_CAPACITY,
                            std::size_t budget = ASSET_DATA_CACHE_BUDGET);
    AssetDataCache(const AssetDataCache&) = delete;
    AssetDataCache& operator=(const AssetDataCache&) = delete;

    // The process-wide cache, created on first use.
    static AssetDataCache& shared();

    // The bytes stored under (asset, style), else what `loader` yields, stored under
    // (asset, carried style). A loader error comes back unchanged and nothing is stored.
    // No hold on the cache is kept while the loader runs, so concurrent misses each load
    // and the later store wins.
    boost::asio::awaitable<base::Result<JpegBytes>> cache_get(data::Asset asset,
                                                              std::optional<base::Uuid> style,
                                                              JpegLoader loader);
    // The same, as the shared entry itself: nothing is copied.
    boost::asio::awaitable<base::Result<SharedJpeg>> cache_get_shared(
        data::Asset asset, std::optional<base::Uuid> style, JpegLoader loader);

    // Drops every entry of the asset, whatever its style; the others keep their order.
    boost::asio::awaitable<void> purge(data::Asset asset);

    // A copy of the entry under (asset, style), or nothing; never loads or stores.
    boost::asio::awaitable<std::optional<JpegBytes>> peek(data::Asset asset,
                                                          std::optional<base::Uuid> style);
    // The entry itself under (asset, style), or nothing; nothing is copied.
    boost::asio::awaitable<std::optional<SharedJpeg>> peek_shared(const base::Uuid& asset_id,
                                                                  std::optional<base::Uuid> style);

    // The keys, least recent first.
    boost::asio::awaitable<std::vector<StyleKey>> keys();
    [[nodiscard]] std::size_t capacity() const { return m_entries.capacity(); }
    [[nodiscard]] std::size_t budget() const { return m_entries.budget(); }
    base::RwLock& lock() { return m_entries.lock(); }

  private:
    AsyncLru<StyleKey, SharedJpeg, StyleKeyHash, CachedJpegWeight> m_entries;
};

// Peek on the process-wide cache.
boost::asio::awaitable<std::optional<JpegBytes>> peek(data::Asset asset,
                                                      std::optional<base::Uuid> style);

}  // namespace tavo::engine::cache
