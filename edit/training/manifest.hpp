#pragma once
// A style's training-assets manifest as the training flow uses it: brought up to date with a
// new request (only the difference is applied) and read back as the list of training files,
// one per recorded image, each known to the cloud service by the image's global id.
//
// Both jobs are blocking; callers run them on the blocking pool.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "rurerizivo/lrcat_query/source_files.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"
#include "rurerizivo/lrcat_query/training_assets_diff.hpp"

namespace tavo::edit::training {

using rurerizivo::lrcat_query::CatalogPathMap;
using rurerizivo::lrcat_query::CurrentLrcat;
using rurerizivo::lrcat_query::LrcatSourceFile;
using rurerizivo::lrcat_query::TrainingData;

inline constexpr const char* kStyleTarget = "tavo_ai_edit::style";

// One training image: the catalog it comes from and its resolved source file.
struct TrainingFile {
    std::filesystem::path lrcat_path;
    LrcatSourceFile source;

    // The id under which the cloud service knows the file.
    [[nodiscard]] const base::Uuid& asset_id() const { return source.image_uuid; }
    bool operator==(const TrainingFile&) const = default;
};

// Every requested catalog with the index database its rows are copied from: the index of
// each catalog below `derived_data_dir` (a catalog given twice counts with its last entry).
CatalogPathMap<CurrentLrcat> training_catalog_map(const std::vector<TrainingData>& requested,
                                                  const std::filesystem::path& derived_data_dir);

// <workspace>/style-assets/<style, hyphenated>/assets.db.
std::filesystem::path training_assets_manifest_path(const std::filesystem::path& workspace,
                                                    const base::Uuid& style_id);

// Brings the manifest to the requested selection and lists its training files that are on
// disk, catalogs in manifest order and images by id. A missing manifest is created; one that
// cannot be read is kept aside as "assets.db.corrupt-<time>" with a warning and a new one is
// made, so recorded training data and upload failures are never deleted. A catalog whose
// change fails (its index missing, say) is logged and left as it was; the others go on. One
// job runs on a manifest at a time: a second waits for the first.
base::Result<std::vector<TrainingFile>> build_training_assets_manifest(
    const std::filesystem::path& manifest, const base::Uuid& style_id,
    const std::vector<TrainingData>& requested, const CatalogPathMap<CurrentLrcat>& catalogs);

// The training files of every recorded catalog, unchanged and without looking at the disk
// (a resumed upload's view). Error: "Failed to open style assets manifest".
base::Result<std::vector<TrainingFile>> read_manifest_training_files(
    const std::filesystem::path& manifest);

}  // namespace tavo::edit::training
