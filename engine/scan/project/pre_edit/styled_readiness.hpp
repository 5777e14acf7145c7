#pragma once
// Whether a styled render is on disk already and whether one can be produced: the
// database and file reads the request entry, the pre-renders and the backfill decide by.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/pre_edit_style.hpp"
#include "db/pool.hpp"

namespace tavo::features {
class ActiveAssetPriority;
}  // namespace tavo::features

namespace tavo::base {
class BlockingPool;
}  // namespace tavo::base

namespace tavo::engine::scan {
class PreEditModelLoader;
}  // namespace tavo::engine::scan

namespace tavo::engine::scan::project::pre_edit {

class EditModelCache;
class ModelLoadBackoff;

// What the request entry and the pre-renders read: the engine database (none: every
// database step fails, so nothing is ready and nothing is producible), the photo the user
// is looking at (none: no photo has the focus) and the pool their blocking steps run on
// (none: they run on the calling thread).
struct StyledRequestServices {
    std::optional<::tavo::db::ConnectionPool> pool;
    std::shared_ptr<features::ActiveAssetPriority> active_asset;
    std::shared_ptr<base::BlockingPool> blocking;
};

// What a producible request renders with: the loader of its model, the style reference
// (the project's own when the project has the style) and the photo's RAW file.
struct StyledRenderContext {
    std::shared_ptr<scan::PreEditModelLoader> loader;
    data::PreEditStyle style;
    std::filesystem::path raw_path;
};

// A style's primary and warm styles as the project stores them.
struct PersistedStyles {
    std::optional<data::PreEditStyle> primary_style;
    std::vector<data::PreEditStyle> warm_styles;
};

// A styled file of the style among `files` that exists as a regular file.
bool has_styled_file(const std::vector<data::File>& files, const base::Uuid& style_id);
// The primary style, then the warm styles, each style id once.
std::vector<data::PreEditStyle> ordered_styles(const PersistedStyles& stored);

// Holds no state of its own beyond what it was built with, and so no lock; its reads take
// the back-off's lock for one lookup.
class StyledReadiness {
  public:
    // `backoff` and `models` outlive it.
    StyledReadiness(StyledRequestServices services, const ModelLoadBackoff& backoff,
                    const EditModelCache& models)
        : services_(std::move(services)), backoff_(backoff), models_(models) {}

    // Whether a styled file of the style that is a regular file is on record for the
    // photo. "Failed to get DB connection for styled wait" without a connection.
    base::Result<bool> is_styled_render_ready(const base::Uuid& asset_id,
                                              const base::Uuid& style_id);
    // What the request renders with, or none with its reason logged: a style whose model
    // failed recently, no loader yet, no readable RAW file, or a style the project does not
    // configure and the loader cannot resolve by itself.
    std::optional<StyledRenderContext> check_producible(const base::Uuid& project_id,
                                                        const data::PreEditStyle& style,
                                                        const std::vector<data::File>& files);
    // The project's primary and warm styles; an unknown project has none.
    base::Result<PersistedStyles> load_project_styles(const base::Uuid& project_id);
    // A connection of the engine database, or `failure` (with the pool's reason).
    base::Result<::tavo::db::PooledConnection> connection(std::string_view failure);

    [[nodiscard]] const StyledRequestServices& services() const { return services_; }

  private:
    StyledRequestServices services_;
    const ModelLoadBackoff& backoff_;
    const EditModelCache& models_;
};

}  // namespace tavo::engine::scan::project::pre_edit
