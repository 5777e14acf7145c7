#pragma once
// The catalog reader's entry points for its callers: a catalog's folders and collections, the
// images of one of them that pass a filter, and the listings that merge a catalog's folders or
// collections with those a style's training-assets manifest records.
//
// Everything here is blocking; callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "rurerizivo/lrcat_query/collection.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"
#include "rurerizivo/lrcat_query/folder.hpp"

namespace tavo::rurerizivo {

using lrcat_query::LrcatCollection;
using lrcat_query::LrcatConnection;
using lrcat_query::LrcatFilteredImages;
using lrcat_query::LrcatFilteringOptions;
using lrcat_query::LrcatFolder;

base::Result<std::vector<LrcatFolder>> get_folders(LrcatConnection& catalog);
base::Result<std::vector<LrcatCollection>> get_collections(LrcatConnection& catalog);
base::Result<LrcatFilteredImages> get_images_in_folder(LrcatConnection& index,
                                                       std::int64_t folder_id,
                                                       const LrcatFilteringOptions& options);
base::Result<LrcatFilteredImages> get_images_in_collection(LrcatConnection& index,
                                                           std::int64_t collection_id,
                                                           const LrcatFilteringOptions& options);

struct LrcatFolderSummary {
    // The latest develop-history time of its images, in the editor's time base (seconds since
    // 2001-01-01 UTC); absent when none is known.
    std::optional<double> last_modified;
    std::string path;
    std::int64_t id = 0;
    std::int64_t image_count = 0;
    bool in_catalog = false;  // false when only the manifest knows the folder
    bool operator==(const LrcatFolderSummary&) const = default;
};

struct LrcatCollectionSummary {
    std::optional<double> last_modified;
    std::string name;
    std::int64_t id = 0;
    std::int64_t image_count = 0;
    bool in_catalog = false;
    bool operator==(const LrcatCollectionSummary&) const = default;
};

// The summary of one folder's (collection's) images that pass the filter; nothing, with a
// warning, when the filter fails.
std::optional<LrcatFolderSummary> folder_image_summary(LrcatConnection& index,
                                                       const LrcatFilteringOptions& options,
                                                       const std::filesystem::path& catalog_path,
                                                       const LrcatFolder& folder);
std::optional<LrcatCollectionSummary> collection_image_summary(
    LrcatConnection& index, const LrcatFilteringOptions& options,
    const std::filesystem::path& catalog_path, const LrcatCollection& collection);

// Every folder of the catalog with the count of its images that pass the filter (read from the
// catalog's index below `index_root`), merged by id with the folders selected in the style's
// manifest below `edit_data_folder` (those win with their path, count and time). A part that
// cannot be read (no index built yet, no manifest) only leaves its entries out. No order.
std::vector<LrcatFolderSummary> list_lrcat_folders(const std::filesystem::path& catalog_path,
                                                   const LrcatFilteringOptions& options,
                                                   const std::optional<base::Uuid>& style_id,
                                                   const std::filesystem::path& index_root,
                                                   const std::filesystem::path& edit_data_folder);
// The same for collections; every collection with images in the manifest is merged.
std::vector<LrcatCollectionSummary> list_lrcat_collections(
    const std::filesystem::path& catalog_path, const LrcatFilteringOptions& options,
    const std::optional<base::Uuid>& style_id, const std::filesystem::path& index_root,
    const std::filesystem::path& edit_data_folder);

}  // namespace tavo::rurerizivo
