#pragma once
// The in-memory cache of mini thumbnails: the small image a photo file carries inside it,
// extracted once per asset while it stays cached.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/cache/encoded_image.hpp"
#include "engine/cache/lru.hpp"
#include "engine/meta/metadata_read.hpp"

namespace tavo::engine::cache {

inline constexpr std::size_t kMiniThumbCacheCapacity = 5000;

using MiniThumbLoader = std::function<boost::asio::awaitable<base::Result<EncodedImage>>()>;

// Extracts the asset's mini thumbnail from its files (image::load_mini_thumb).
MiniThumbLoader mini_thumb_loader(base::BlockingPool& blocking, meta::AssetWithFiles asset);

class MiniThumbCache {
  public:
    explicit MiniThumbCache(std::size_t capacity = kMiniThumbCacheCapacity);
    MiniThumbCache(const MiniThumbCache&) = delete;
    MiniThumbCache& operator=(const MiniThumbCache&) = delete;

    // The process-wide cache, created on first use.
    static MiniThumbCache& shared();

    // The record stored for the asset, else what `loader` yields, stored as the most recent
    // entry. A loader error comes back unchanged and nothing is stored.
    boost::asio::awaitable<base::Result<EncodedImage>> get(data::Asset asset,
                                                           MiniThumbLoader loader);
    // The same with the asset's own files as the source.
    boost::asio::awaitable<base::Result<EncodedImage>> get(base::BlockingPool& blocking,
                                                           meta::AssetWithFiles asset);

    // Drops the asset's record, so that a photo file that was replaced is read again.
    boost::asio::awaitable<void> purge(base::Uuid asset_id);

    // The asset ids, least recent first.
    boost::asio::awaitable<std::vector<base::Uuid>> keys();
    [[nodiscard]] std::size_t capacity() const { return m_entries.capacity(); }

  private:
    AsyncLru<base::Uuid, EncodedImage> m_entries;
};

}  // namespace tavo::engine::cache
