#pragma once
// A style's training-assets manifest ("assets.db" in the style's folder): which catalogs feed
// the style, with which filter, which of their folders are selected, which collections and
// memberships are recorded, and a snapshot of the catalog-index row of every image taken for
// training. Rows are copied set-wise out of each catalog's index, never out of the catalog.
//
// Everything here is blocking; callers run it on the blocking pool. Writers take a writable
// connection of their own; readers open the file read-only with ordinary shared locks, so a
// read waits for a writer's transaction instead of seeing it half done.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rurerizivo/lrcat_query/training_assets_diff.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;

// The text under which the manifest records a catalog: the recorded text that names the same
// path (see `same_catalog_path`), so that another spelling of a recorded catalog never becomes
// a second row, else the path's own text with bytes that are not UTF-8 replaced.
base::Result<std::string> manifest_path_text(LrcatConnection& manifest,
                                             const std::filesystem::path& lrcat_path);

// Creates the five manifest tables and their three indexes where they are missing; harmless
// on an existing manifest.
base::Result<void> create_manifest_schema(LrcatConnection& manifest);

// The stored selection, one record per recorded catalog in id order: its selected folders,
// its recorded collections and its filter. Errors: "Failed to open style assets manifest"
// (also for a missing file), "Failed to get style training assets" (a failed read, a NULL or
// unreadable filter).
base::Result<std::vector<TrainingData>> read_saved_training_data(
    const std::filesystem::path& manifest);

// Records one catalog, with the catalog's index attached as "lrcat_index": every folder of the
// index (the listed ones selected), the listed collections with all their memberships, and
// the images of the chosen folders and collections that pass the filter and whose file or
// smart preview is present. A catalog already recorded keeps its row and filter and gains only
// what it lacks. Returns the catalog's id in the manifest. Runs inside the caller's
// transaction.
base::Result<std::int64_t> add_lrcat_to_manifest(LrcatConnection& manifest,
                                                 const TrainingData& training_data);

// Brings a recorded catalog to its current selection inside the caller's transaction: what
// `change` adds is copied from the index (which must then be attached as "lrcat_index"),
// folders it drops are no longer selected, collections it drops are forgotten with their
// memberships, and images left in no selected folder and no recorded collection are removed.
base::Result<void> update_lrcat_in_manifest(LrcatConnection& manifest, const TrainingData& current,
                                            const LrcatDiff& change);

// Forgets a catalog that left the selection: its row, folders, collections, memberships and
// images. A catalog that is not recorded changes nothing. Runs inside the caller's
// transaction.
base::Result<void> remove_lrcat_from_manifest(LrcatConnection& manifest,
                                              const std::filesystem::path& lrcat_path);

// Stores each record's filter as its recorded catalog's filter; a catalog that is not
// recorded changes nothing. The first failure ends the call ("Failed to update active filters
// for {}").
base::Result<void> save_active_filters(LrcatConnection& manifest,
                                       const std::vector<TrainingData>& training_data);

// A catalog of the current request: its selection and the index database it is copied from.
struct CurrentLrcat {
    TrainingData training_data;
    std::filesystem::path index_path;
};

// Applies a difference: first the filters of every current catalog that is not new, in one
// transaction (its failure is returned); then each catalog's change in a transaction of its
// own, a failing catalog logged and left as it was while the others go on.
base::Result<void> apply_training_assets_diff(LrcatConnection& manifest,
                                              const TrainingAssetsDiff& diff,
                                              const CatalogPathMap<CurrentLrcat>& current);

// A recorded catalog as the style's catalog list shows it: its selection and how many images
// the manifest holds of it.
struct ManifestLrcat {
    std::filesystem::path lrcat_path;
    std::vector<std::int64_t> folder_ids;  // the selected folders
    std::vector<std::int64_t> collection_ids;
    LrcatFilteringOptions filters;
    std::int64_t image_count = 0;
    bool operator==(const ManifestLrcat&) const = default;
};

// Every recorded catalog in id order. Any failed read (a missing file included) fails the
// call with that error.
base::Result<std::vector<ManifestLrcat>> list_manifest_lrcats(
    const std::filesystem::path& manifest);

// One image of a manifest: the catalog's id in that manifest and the image's local id.
// Image ids repeat between catalogs, so both name an image.
struct ManifestImage {
    std::int64_t lrcat_id = 0;
    std::int64_t image_id = 0;
};

// Makes a new manifest at `target` holding only the given images of `source`, with their
// catalogs (ids and filters kept), their folders (all selected), and their collections and
// memberships. The target's folder is emptied first, so it must not hold the source. An image
// the source lacks copies nothing; the copy is one transaction, so a failure leaves the
// target empty.
base::Result<void> split_training_data_manifest(const std::filesystem::path& source,
                                                const std::filesystem::path& target,
                                                const std::vector<ManifestImage>& images);

}  // namespace tavo::rurerizivo::lrcat_query
