#pragma once
// How many distinct photos a training submission would give a style, per catalog: the
// photos the style's manifest already holds and the new selection keeps, together with the
// photos of the newly selected folders and collections that pass the filter in the catalog's
// index. Nothing is written; a catalog that cannot be read counts 0.
//
// Blocking: callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/request_path.hpp"
#include "base/uuid.hpp"
#include "rurerizivo/lrcat_query/filtering_options.hpp"

namespace tavo::rurerizivo::lrcat_query {
class LrcatConnection;
}  // namespace tavo::rurerizivo::lrcat_query

namespace tavo::engine::operators::edit {

// One catalog of a dry run. An absent list keeps the manifest's selection as it is; a list
// given (even empty) is the new selection.
struct TrainingDataSelection {
    base::RequestPath lrcat_path;
    std::optional<std::vector<std::int64_t>> folder_ids;
    std::optional<std::vector<std::int64_t>> collection_ids;
    rurerizivo::lrcat_query::LrcatFilteringOptions filters;
};

struct CatalogImageCount {
    std::string lrcat_path;
    std::uint64_t image_count = 0;
    bool operator==(const CatalogImageCount&) const = default;
};

// Where the counting reads: the folder holding style-assets/<style>/assets.db and the one
// holding lrcat-index/<hash>/index.db.
struct TrainingCountRoots {
    std::filesystem::path style_assets_root;
    std::filesystem::path index_root;
};

using ImageIdSet = std::unordered_set<std::int64_t>;
using IdSet = std::unordered_set<std::int64_t>;

// One count per catalog, in submission order; a catalog that cannot be counted is logged and
// left out. Without a style id the manifest is not read.
std::vector<CatalogImageCount> count_training_data(
    const std::vector<TrainingDataSelection>& submission, const TrainingCountRoots& roots,
    const std::optional<base::Uuid>& style_id);

// The catalog's photos from the manifest (null: none) and from its index; fails as
// count_lrcat_images does.
base::Result<CatalogImageCount> count_filtered_images(
    const TrainingDataSelection& data, const TrainingCountRoots& roots,
    rurerizivo::lrcat_query::LrcatConnection* manifest);

// The manifest's photos of the catalog that the selection keeps; removes the folders and
// collections the manifest covers from the requested sets. Fails with "Manifest database is
// not available" without a manifest, and with the query's error under "Failed to get folders
// from training assets", "Failed to get collections from training assets" or "Failed to count
// source files in manifest".
base::Result<ImageIdSet> count_manifest_images(rurerizivo::lrcat_query::LrcatConnection* manifest,
                                               const TrainingDataSelection& data,
                                               IdSet& requested_folders,
                                               IdSet& requested_collections);

// The index's photos of the requested folders and collections (all of the catalog's when
// none is requested) that have their file or smart preview and pass the filter. Fails with
// "Catalog does not exist", "Failed to open lrcat index file, ensure the index has been built"
// or the query's error under "Failed to count images in catalog".
base::Result<ImageIdSet> count_lrcat_images(const TrainingDataSelection& data,
                                            const TrainingCountRoots& roots,
                                            const IdSet& requested_folders,
                                            const IdSet& requested_collections);

}  // namespace tavo::engine::operators::edit
