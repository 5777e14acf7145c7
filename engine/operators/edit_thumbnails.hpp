#pragma once
// Catalog thumbnails: the pictures that stand for folders or collections of a catalog. The
// images are picked from the catalog's index (the most recently developed colour images whose
// file or smart preview is there) and drawn from the catalog's own preview pyramids when a
// large enough level exists, else rendered from the photo through the DNG converter. When
// enough picked images have such a preview, several small thumbnails are made; otherwise one
// large thumbnail of the most recently developed image.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "engine/operators/edit/thumbnail_types.hpp"
#include "engine/scan/edit_environment.hpp"
#include "rurerizivo/catalog_jobs.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"
#include "rurerizivo/lrcat_query/thumbnail.hpp"

namespace tavo::engine::operators {

// Blocking: the sources of the containers as a catalog child picks them (the child's side of
// rurerizivo::pick_thumbnails_apart).
using rurerizivo::pick_thumbnail_sources;

// One JPEG of the source at `size` pixels on its long edge, upright. From the source's
// preview level when it has one (a preview that cannot be read is logged and rendered
// instead), else rendered through the environment's converter with the catalog's develop
// settings, in a workspace of its own that is removed when the render ends.
boost::asio::awaitable<base::Result<edit::EncodedThumbnail>> generate_thumbnail(
    const edit::LrcatThumbnailSource& source, const std::filesystem::path& lrcat_path,
    scan::EngineSettings environment, std::shared_ptr<base::BlockingPool> blocking,
    std::uint32_t size);

// No limit on the renders in flight: 2^61 - 1.
inline constexpr std::uint64_t kUnlimitedThumbnailBatch = (std::uint64_t{1} << 61) - 1;
// The DNG converter's batch size when it converts several files at once, else no limit.
std::uint64_t thumbnail_batch_size(const scan::EditEnvironment& environment);

// What one thumbnail request works with.
struct CatalogThumbnailWork {
    std::filesystem::path index_root;
    std::uint64_t batch_size = kUnlimitedThumbnailBatch;
    std::shared_ptr<base::BlockingPool> blocking;
    edit::ThumbnailRenderer render;
};

// The thumbnails of the containers: the sources picked in a catalog child, then one render
// of `large_size`, or one render of `small_size` per source (at most `batch_size` at once)
// in the order they finish. One picture that cannot be made does not blank the container: the
// single render takes the next source, newest first, and a multi-item render that lost one
// picture gives the single render instead. Only when no source renders does the call fail;
// no partial list is returned.
boost::asio::awaitable<base::Result<edit::EncodedThumbnails>> get_catalog_thumbnails(
    CatalogThumbnailWork work, std::filesystem::path lrcat_path,
    std::vector<edit::LrcatContainerId> containers, edit::LrcatThumbnailSpec sizes);

}  // namespace tavo::engine::operators
