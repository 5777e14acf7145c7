#pragma once
// The styled pre-edit JPEG of one photo in one style: the photo's intermediate DNG
// converted once more with the pre-edit XMP at one eighth of the photo's long side, the
// preview the converter embeds stored as "<project>/<style>/<asset>.jpg", recorded as the
// asset's styled file, announced, and followed by the settling of the photo's BGU reference.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "db/pool.hpp"
#include "engine/scan/completion.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/scan/project/pre_edit/once_cells.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}
namespace tavo::engine::cache {
class AssetDataCache;
class ThumbnailCache;
}  // namespace tavo::engine::cache

namespace tavo::engine::scan::project::pre_edit {

// The (asset, style) pairs whose styled preview the user interface asked for: their
// renders run in the interactive lane even when they run ahead of the user.
class LiveRequests {
  public:
    void mark_live_request(const base::Uuid& asset, const base::Uuid& style);
    // `ahead` and the pair not asked for.
    [[nodiscard]] bool is_bulk_lane(const base::Uuid& asset, const base::Uuid& style,
                                    bool ahead) const;
    void clear_live_request(const base::Uuid& asset, const base::Uuid& style);
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex m_mu;
    std::set<std::pair<base::Uuid, base::Uuid>> m_pairs;
};

// One asynchronous lock per (project, asset): settles of one photo's BGU reference run one
// after the other. Entries live as long as the map unless purged while idle.
class BguReferenceLocks {
  public:
    std::shared_ptr<base::AsyncSemaphore> bgu_reference_lock(const base::Uuid& project,
                                                             const base::Uuid& asset);
    // Drops the project's locks that no task holds.
    void purge_idle_reference_locks(const base::Uuid& project);
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex m_mu;
    std::map<std::pair<base::Uuid, base::Uuid>, std::shared_ptr<base::AsyncSemaphore>> m_locks;
};

// What a styled render of a project uses of its pre-edit state.
struct PreEditJpegContext {
    scan::EngineSettings settings;  // the edit folder, the converter, the XMP semaphore
    std::shared_ptr<base::BlockingPool> blocking;
    ::tavo::db::ConnectionPool db;
    base::Uuid project_id;
    std::shared_ptr<const sse::SseNotifier> notifier;   // none: no events
    std::shared_ptr<cache::AssetDataCache> previews;    // none: nothing to purge
    std::shared_ptr<cache::ThumbnailCache> thumbnails;  // none: nothing to purge
    std::shared_ptr<LiveRequests> live_requests = std::make_shared<LiveRequests>();
    std::shared_ptr<BguReferenceLocks> reference_locks = std::make_shared<BguReferenceLocks>();
    // With a collector the render waits for the reference and counts its probe.
    std::shared_ptr<scan::BguReferenceStats> bgu_stats;
};

// "<project folder>/<style id>/<asset id>.jpg", ids in their 32-digit form.
std::filesystem::path styled_jpeg_path(const std::filesystem::path& edit_workspace_dir,
                                       const base::Uuid& project_id, const base::Uuid& style_id,
                                       const base::Uuid& asset_id);

// The styled file's row id: the name-based (version 5, SHA-1) UUID in the URL namespace of
// "pre-edit:{asset}:{style}", both hyphenated, so a re-render replaces the same row.
base::Uuid styled_file_id(const base::Uuid& asset_id, const base::Uuid& style_id);

// REPLACE INTO files (id, asset_id, path, type 2, hash NULL, modified, style_id).
base::Result<void> upsert_styled_file(::tavo::db::Connection& conn, const base::Uuid& asset_id,
                                      const base::Uuid& style_id, const std::string& path_text,
                                      std::optional<base::Timestamp> modified);

// Renders, stores, records and announces the styled JPEG, then settles the BGU reference
// (awaited with a statistics collector, else in a task of its own).
boost::asio::awaitable<base::Result<void>> render_pre_edit_jpeg(
    std::shared_ptr<const PreEditJpegContext> context, std::filesystem::path xmp_path,
    data::Asset asset, std::filesystem::path raw_path, base::Uuid style_id, bool ahead);

// Purges the asset's cached previews and thumbnails and sends "asset_preview_generated".
boost::asio::awaitable<void> announce_new_preview(const PreEditJpegContext& context,
                                                  const data::Asset& asset,
                                                  std::optional<base::Uuid> style_id);

}  // namespace tavo::engine::scan::project::pre_edit
