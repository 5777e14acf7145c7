#pragma once
// An on-disk cache of generated JPEG files in one folder, kept below a size target: a
// running total of the bytes the cache's files hold lives in memory, and before a new
// file is written the least recently used ones are removed, each with its row in the
// `files` table, until the new one fits.
//
// Only files the cache wrote can ever be removed: their names are an asset or project id
// followed by ".jpg", and the folder must carry the cache's marker file. So a cache
// folder option that names a photo folder by mistake can never cost a photo.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "engine/db/engine_database.hpp"

namespace tavo::engine::cache {

// The most any cache may hold: 10 GiB.
inline constexpr std::uint64_t kMaxCacheTarget = 10'737'418'240;

// The name of the file that marks a folder as a cache folder.
inline constexpr std::string_view kCacheMarkerName = ".tavo-preview-cache";

// One mounted volume as the cache sizes itself from it.
struct CacheVolume {
    std::string name;
    std::string mount_point;
    std::uint64_t available = 0;  // bytes
};

// The local volumes with the bytes available on each (the mount table and statvfs);
// network and pseudo file systems are left out.
std::vector<CacheVolume> list_local_volumes();

// The target for a cache on these volumes: a third of what is available on the main disk
// ("/", or "/System/Volumes/Data" on a Mac), at most kMaxCacheTarget. Nothing, with a
// warning listing the volumes, when there is no main disk.
std::optional<std::uint64_t> cache_target_for(const std::vector<CacheVolume>& volumes);

// Whether a file name is one the cache writes: "<id>.jpg", the id hyphenated.
bool is_cache_file_name(std::string_view name);

// One cache file as listed for eviction.
struct CacheFileEntry {
    std::filesystem::path path;
    std::uint64_t len = 0;
    base::Timestamp time;  // last access, else last modification
};

class DiskPreviewCache {
  public:
    // Sets up the cache over `folder`, sized from the volumes: creates the folder when
    // missing, marks it, and measures what the cache already holds there. Nothing, with a
    // warning, when there is no main disk, when the folder is "/", the home folder or one
    // above it, when it holds files the cache did not write and no marker, or when it
    // cannot be measured.
    static std::unique_ptr<DiskPreviewCache> create(std::filesystem::path folder,
                                                    const std::vector<CacheVolume>& volumes);
    // The same on this machine's volumes.
    static std::unique_ptr<DiskPreviewCache> create(std::filesystem::path folder);

    // A cache with a target of the caller's choosing. The folder is created and marked
    // where that is safe; the running total starts from the cache files already there.
    DiskPreviewCache(std::filesystem::path folder, std::uint64_t target_bytes);

    [[nodiscard]] const std::filesystem::path& folder() const { return m_folder; }
    [[nodiscard]] std::uint64_t target_bytes() const { return m_target.load(); }
    [[nodiscard]] std::uint64_t total_bytes() const;

    // Lowers the target to `at_most` when it is higher (an owner that wants a smaller
    // cache); never raises it.
    void limit_target(std::uint64_t at_most);

    // The cache files below `folder` (links never followed), the least recently used
    // first. Fails with "no items found in cache when some were expected" when there is
    // none.
    static base::Result<std::vector<CacheFileEntry>> collect_entries(
        const std::filesystem::path& folder);

    // Writes `jpeg` to `output_path`, a cache file name inside the folder, first removing
    // the least recently used files (and their `files` rows) while the total would reach
    // the target. The file appears whole or not at all; one that it replaces stops
    // counting. Blocking; writes into one cache are serialised.
    base::Result<void> write_image_blocking(const std::string& output_path,
                                            std::span<const std::uint8_t> jpeg,
                                            const std::string& display_name,
                                            const db::EngineDatabase& database);

    // The same on `blocking`, for coroutines.
    boost::asio::awaitable<base::Result<void>> write_image(base::BlockingPool& blocking,
                                                           std::string output_path,
                                                           std::vector<std::uint8_t> jpeg,
                                                           std::string display_name,
                                                           const db::EngineDatabase& database);

  private:
    DiskPreviewCache(std::filesystem::path folder, std::uint64_t target_bytes,
                     std::uint64_t measured);

    base::Result<void> evict(std::uint64_t needed, std::uint64_t replaced,
                             const std::filesystem::path& output,
                             const db::EngineDatabase& database);

    const std::filesystem::path m_folder;
    std::atomic<std::uint64_t> m_target;
    mutable std::mutex m_mu;  // held for a whole write
    std::uint64_t m_total = 0;
};

}  // namespace tavo::engine::cache
