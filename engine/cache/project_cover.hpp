#pragma once
// A project's cover: one of its photos (a landscape group shot, else the best photo of its
// largest scene, else the first landscape photo, else the first photo), rendered as an
// upright JPEG of at least 1000 pixels on its longer side, and kept in the cover cache once
// the choice is final enough.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/scene.hpp"
#include "engine/cache/disk_preview_cache.hpp"
#include "engine/db/engine_database.hpp"

namespace tavo::engine::cache {

inline constexpr std::uint32_t kCoverMinSize = 1000;
inline constexpr std::uint8_t kCoverQuality = 83;

struct CoverChoice {
    data::Asset asset;
    bool strict = false;  // chosen as a landscape group shot
};

// The cover among the project's photos (in path order) and their scene rows (in load
// order); nothing without photos.
std::optional<CoverChoice> select_cover_asset(std::span<const data::Asset> assets,
                                              std::span<const data::Scene> scenes);

// The cached cover of a project in the cover folder: "<folder>/<project id, hyphenated>.jpg".
std::filesystem::path project_cover_file(const std::filesystem::path& cover_folder,
                                         const base::Uuid& project_id);

// The cover file of a project in `cover_cache`'s folder; "Cover cache is not available"
// when there is no cover cache.
base::Result<std::filesystem::path> project_cover_cache(const DiskPreviewCache* cover_cache,
                                                        const base::Uuid& project_id);

// The part of the projects operator that makes covers.
class ProjectCovers {
  public:
    // `cover_cache` is null when the cover-cache folder could not be set up.
    ProjectCovers(std::shared_ptr<const db::EngineDatabase> database,
                  std::shared_ptr<DiskPreviewCache> cover_cache, base::BlockingPool& blocking);

    // "<cover folder>/<project id, hyphenated>.jpg"; "Cover cache is not available" without a
    // cover cache.
    [[nodiscard]] base::Result<std::filesystem::path> project_cover_cache(
        const base::Uuid& project_id) const;

    // The cover JPEG: the cached file as it is, else chosen and rendered. Errors with an
    // HTTP status: 404 "Failed to find a cover for project {}", 404 "Failed to load cover
    // image for project {} from asset {}", 422 "Failed scale and rotate to cover image for
    // project {} from asset {}". Failing to store a cover is only logged.
    boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> project_cover(
        base::Uuid project_id);

  private:
    base::Result<std::vector<data::File>> fetch_asset_files(const data::Asset& asset) const;

    std::shared_ptr<const db::EngineDatabase> m_database;
    std::shared_ptr<DiskPreviewCache> m_cover_cache;
    base::BlockingPool& m_blocking;
};

}  // namespace tavo::engine::cache
