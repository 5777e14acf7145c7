#pragma once
// Making sure a RAW-only photo has a JPEG the rest of the engine can show and analyse: when
// its RAW file embeds no large JPEG preview and no companion JPEG exists, the RAW file is
// rendered, stored in the on-disk preview cache (or beside the photo when there is none),
// registered as a JPEG file of the photo, dropped from the in-memory caches and announced
// with "asset_preview_generated".

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"
#include "db/pool.hpp"

namespace tavo::engine::cache {
class DiskPreviewCache;
class AssetDataCache;
class MiniThumbCache;
class ThumbnailCache;
}  // namespace tavo::engine::cache
namespace tavo::engine::db {
struct EngineDatabase;
}
namespace tavo::engine::sse {
class SseNotifier;
}

namespace tavo::engine::scan::asset {

inline constexpr const char* kPreviewTarget = "tavo_revera_engin::scan::asset::preview";

// What preview generation works with; built once and shared by every call.
struct PreviewEnv {
    ::tavo::db::ConnectionPool pool;
    // Absent when no preview-cache folder is configured or it could not be set up.
    std::shared_ptr<cache::DiskPreviewCache> preview_cache{};
    // The database whose `files` rows the cache removes with the files it evicts.
    std::shared_ptr<const db::EngineDatabase> database{};
    std::shared_ptr<sse::SseNotifier> events{};
    // Where the RAW checks, the render and the file writes run.
    std::shared_ptr<base::BlockingPool> blocking{};
    // The in-memory caches purged after a new preview; the process-wide ones by default.
    cache::AssetDataCache* previews = nullptr;
    cache::ThumbnailCache* thumbnails = nullptr;
    // A new preview follows a changed photo file, whose embedded thumbnail may have changed
    // too.
    cache::MiniThumbCache* mini_thumbs = nullptr;
    // The RAW operations; the image library's by default.
    std::function<base::Result<bool>(const std::filesystem::path&)> has_large_jpeg_preview{};
    std::function<base::Result<std::vector<std::uint8_t>>(const std::filesystem::path&)>
        render_raw{};

    // Fills the defaults: the process-wide caches, the image library's RAW operations, a
    // database over `pool` when none is given, and a blocking pool of its own when none is.
    static std::shared_ptr<const PreviewEnv> with_defaults(PreviewEnv env);
};

// Where the generated preview of `asset` goes: "<cache folder>/<hyphenated id>.jpg", or,
// without a cache, beside the photo: its path (the file name without the extension, which
// may itself hold dots) with ".jpg" appended.
std::filesystem::path preview_output_path(const data::Asset& asset,
                                          const cache::DiskPreviewCache* cache);

// Renders and registers the preview of one photo when it needs one. Skips (successfully,
// logged at DEBUG) a photo without a RAW file, one whose RAW file embeds a large JPEG
// preview, and one that has an unstyled JPEG file on disk. Errors: the RAW check's, the
// reload's ("Failed to get database connection" or the query's), "Couldn't convert asset
// path to string", the render's, "Preview generation of {} panicked", the cache's, "Failed
// to save generated preview JPEG of {}" and "Failed to save generated preview JPEG of {}
// to database". A file is never written over: without a cache, an existing file at the
// output path fails the save.
boost::asio::awaitable<base::Result<void>> generate(std::shared_ptr<const PreviewEnv> env,
                                                    data::AssetGroup group);

}  // namespace tavo::engine::scan::asset
