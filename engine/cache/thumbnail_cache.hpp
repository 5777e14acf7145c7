#pragma once
// The in-memory cache of thumbnails per asset and optional style, one JPEG per minimum
// size, and their generation on a miss by scaling the asset's preview while decoding.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/encoded_image.hpp"
#include "engine/cache/lru.hpp"
#include "engine/cache/styled_preview.hpp"
#include "engine/meta/metadata_read.hpp"

namespace tavo::engine::cache {

inline constexpr std::size_t kThumbnailCacheCapacity = 3000;
inline constexpr std::uint8_t kThumbnailQuality = 83;
// The most minimum sizes kept for one asset and style.
inline constexpr std::size_t kThumbnailSizesPerKey = 4;

// The thumbnails of one asset and style by minimum size.
using ThumbnailSizes = std::map<std::uint32_t, EncodedImage>;

// A generated thumbnail with the style it really shows (absent: made from the unstyled
// preview), which is the style it is stored under.
struct GeneratedThumb {
    EncodedImage image;
    std::optional<base::Uuid> style;
};
using ThumbGenerator = std::function<boost::asio::awaitable<base::Result<GeneratedThumb>>()>;
// The asset's rotation code, read on a miss before generating.
using RotationReader = std::function<boost::asio::awaitable<std::uint32_t>()>;

// Makes a thumbnail of at least `min_size` pixels on its longer side (the source as it is
// when smaller), pixels not turned, encoded at quality 83, with no original size and
// rotation 0. With a style that has a render among the asset's files: the render through
// the bilateral grid fitted against the unstyled original, carrying the style; the render
// scaled when there is no original or the grid fails (a warning). Otherwise, or when the
// render cannot be read: the asset's unstyled preview taken through `previews`, scaled, and
// carrying no style. Scaling decodes at the largest reduction of 1/2, 1/4 or 1/8 that keeps
// the longer side at least `min_size`.
boost::asio::awaitable<base::Result<GeneratedThumb>> generate_thumb(
    AssetDataCache& previews, base::BlockingPool& blocking, meta::AssetWithFiles asset,
    std::optional<base::Uuid> style, std::uint32_t min_size,
    const BguServices& bgu = BguServices::standard());

class ThumbnailCache {
  public:
    explicit ThumbnailCache(std::size_t capacity = kThumbnailCacheCapacity);
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

    // The process-wide cache, created on first use.
    static ThumbnailCache& shared();

    // The thumbnail stored under (asset, style) for exactly `min_size`; else `generate`'s,
    // with its rotation set to what `rotation` reads, stored under (asset, carried style)
    // and `min_size`, the key becoming the most recent; a key keeps at most four sizes, a
    // fifth replacing the stored size nearest to it. A generation error comes back
    // unchanged and nothing is stored.
    boost::asio::awaitable<base::Result<EncodedImage>> get(data::Asset asset,
                                                           std::optional<base::Uuid> style,
                                                           std::uint32_t min_size,
                                                           RotationReader rotation,
                                                           ThumbGenerator generate);
    // The same with the asset's stored or file rotation and generate_thumb.
    boost::asio::awaitable<base::Result<EncodedImage>> get(
        AssetDataCache& previews, base::BlockingPool& blocking, meta::AssetWithFiles asset,
        std::optional<base::Uuid> style, std::uint32_t min_size,
        const BguServices& bgu = BguServices::standard());

    // The thumbnail stored under (asset, style) for exactly `min_size`, or nothing; never
    // generates or stores.
    boost::asio::awaitable<std::optional<EncodedImage>> peek(const base::Uuid& asset_id,
                                                             std::optional<base::Uuid> style,
                                                             std::uint32_t min_size);

    // Drops every thumbnail of the asset, of every style and size; the other keys keep
    // their order.
    boost::asio::awaitable<void> purge(base::Uuid asset_id);

    // The keys, least recent first, and the sizes stored under one key.
    boost::asio::awaitable<std::vector<StyleKey>> keys();
    boost::asio::awaitable<std::vector<std::uint32_t>> sizes(StyleKey key);
    [[nodiscard]] std::size_t capacity() const { return m_entries.capacity(); }

  private:
    AsyncLru<StyleKey, ThumbnailSizes, StyleKeyHash> m_entries;
};

}  // namespace tavo::engine::cache
