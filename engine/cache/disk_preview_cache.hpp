#pragma once
// An on-disk cache of JPEG files in one folder, kept below a size target: writing a new
// file first removes the files that are to go first until the new one fits, and forgets
// the removed files' rows in the database.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "engine/db/engine_database.hpp"

namespace tavo::engine::cache {

class DiskPreviewCache {
  public:
    struct Entry {
        std::filesystem::path path;
        std::uint64_t size = 0;
    };

    // The running total starts from the files already in the folder.
    DiskPreviewCache(std::filesystem::path folder, std::uint64_t target_bytes);

    [[nodiscard]] const std::filesystem::path& folder() const { return m_folder; }
    [[nodiscard]] std::uint64_t target_bytes() const { return m_target; }
    [[nodiscard]] std::uint64_t total_bytes() const;

    // Every file of the folder with its size, the oldest (by modification time, then by
    // name) first: the order in which they are evicted.
    static base::Result<std::vector<Entry>> collect_entries(const std::filesystem::path& folder);

    // Writes `jpeg` to `output_path` (which must lie under the folder), evicting files first
    // while the total would reach the target. Blocking; writes are serialised.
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
    const std::filesystem::path m_folder;
    const std::uint64_t m_target;
    mutable std::mutex m_mu;  // held for a whole write
    std::uint64_t m_total = 0;
};

}  // namespace tavo::engine::cache
