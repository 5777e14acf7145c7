/*
 * Lists a catalog's folders and collections with their image counts and last edit times. The names
 * come from the catalog, the figures from its index, and, when a style is given, its manifest's
 * rows are merged over both by id. The two list functions return no errors: a failed part is
 * logged and the other part is still listed, so an empty list can mean either nothing there or
 * nothing readable.
 */
#include "rurerizivo/lib.hpp"

#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/lrcat_index.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"

namespace tavo::rurerizivo {
namespace {

namespace fs = std::filesystem;
using base::Result;
using base::log::Level;
using base::log::Span;
using lrcat_query::Row;

constexpr const char* kTarget = "rurerizivo::lib";

// The catalog and its index, both read-only. The index is only ever replaced whole (a build
// renames a finished file over it), so a read of it never sees a change.
struct CatalogAndIndex {
    LrcatConnection catalog;
    LrcatConnection index;
};
Result<CatalogAndIndex> open_catalog_and_index(const fs::path& catalog_path,
                                               const fs::path& index_root) {
    // Each opening adds its own context, so the log tells which of the two files failed.
    TAVO_TRY_CTX(LrcatConnection catalog, LrcatConnection::open(catalog_path),
                 "Failed to open lrcat");
    // A catalog whose index was never built fails here, and with it the whole catalog part: its
    // folders are not listed without figures.
    const fs::path index_path = lrcat_index_folder(index_root, catalog_path) / "index.db";
    TAVO_TRY_CTX(LrcatConnection index, LrcatConnection::open(index_path),
                 "Failed to open lrcat index file, ensure the index has been built");
    return CatalogAndIndex{std::move(catalog), std::move(index)};
}

// The rows the style's manifest holds for the catalog, read with shared locks (the manifest
// may be being written). Any failure fails the whole part.
template <typename Entry, typename Mapper>
Result<std::vector<Entry>> manifest_rows(const fs::path& manifest, const fs::path& catalog_path,
                                         std::string_view sql, Mapper&& mapper) {
    TAVO_TRY(LrcatConnection db, LrcatConnection::open_own_read_only(manifest));
    // The path text is the one value bound, so the sql must hold exactly one placeholder.
    TAVO_TRY(const std::string path, lrcat_query::manifest_path_text(db, catalog_path));
    return lrcat_query::query(db, sql, {path}, std::forward<Mapper>(mapper));
}

// Merges by id: a manifest entry overwrites what it knows of a catalog entry (which stays in
// the catalog), or is added as known to the manifest only.
template <typename Summary, typename Overwrite>
std::vector<Summary> merge(std::vector<Summary> catalog, std::vector<Summary> manifest,
                           Overwrite&& overwrite) {
    // With catalog ids 1 and 2 and manifest ids 2 and 3, entry 1 stays as it is, 2 takes the
    // manifest's values and keeps its in_catalog, and 3 is added with in_catalog false.
    std::unordered_map<std::int64_t, Summary> by_id;
    by_id.reserve(catalog.size() + manifest.size());
    // Should an id come twice in the catalog's list, the later entry wins.
    for (auto& summary : catalog) by_id.insert_or_assign(summary.id, std::move(summary));
    for (auto& summary : manifest) {
        const auto found = by_id.find(summary.id);
        if (found != by_id.end()) {
            overwrite(found->second, std::move(summary));
        } else {
            summary.in_catalog = false;
            // The id is a plain integer, so moving the summary leaves it intact for the key.
            by_id.emplace(summary.id, std::move(summary));
        }
    }
    std::vector<Summary> merged;
    merged.reserve(by_id.size());
    // The entries come out in the map's order, which is unspecified. A caller that needs an order
    // has to sort.
    for (auto& [id, summary] : by_id) merged.push_back(std::move(summary));
    return merged;
}

}  // namespace

Result<std::vector<LrcatFolder>> get_folders(LrcatConnection& catalog) {
    const Span span(Level::Info, kTarget, "get_folders");
    // The namespace must be written out: the plain name would call this function again. The same
    // holds for the three wrappers below.
    return lrcat_query::get_folders(catalog);
}

Result<std::vector<LrcatCollection>> get_collections(LrcatConnection& catalog) {
    const Span span(Level::Info, kTarget, "get_collections");
    return lrcat_query::get_collections(catalog);
}

Result<LrcatFilteredImages> get_images_in_folder(LrcatConnection& index, std::int64_t folder_id,
                                                 const LrcatFilteringOptions& options) {
    const Span span(Level::Info, kTarget, "get_images_in_folder");
    return lrcat_query::get_images_in_folder(index, folder_id, options);
}

Result<LrcatFilteredImages> get_images_in_collection(LrcatConnection& index,
                                                     std::int64_t collection_id,
                                                     const LrcatFilteringOptions& options) {
    const Span span(Level::Info, kTarget, "get_images_in_collection");
    return lrcat_query::get_images_in_collection(index, collection_id, options);
}

std::optional<LrcatFolderSummary> folder_image_summary(LrcatConnection& index,
                                                       const LrcatFilteringOptions& options,
                                                       const fs::path& catalog_path,
                                                       const LrcatFolder& folder) {
    // Qualified because the options are a type of lrcat_query, so a plain call would also find
    // that namespace's function of the same name and be ambiguous.
    auto images = rurerizivo::get_images_in_folder(index, folder.folder_id, options);
    // A failure costs only this folder: it is logged as a warning, and the caller leaves the
    // folder out and goes on with the next.
    if (!images.ok()) {
        TAVO_WARN(kTarget, "Skipping folder {} in {}, error: {}", lrcat_query::debug_text(folder),
                  catalog_path.native(),
                  images.error().context("Failed to get images in lrcat folder").chain());
        return std::nullopt;
    }
    // Filled by position, so the values must follow the order of the struct's members. The closing
    // true says the folder is in the catalog. A count of 0 is not dropped here, so a folder
    // without matching images can still be listed.
    return LrcatFolderSummary{images->last_history_step_cf_absolute_time, folder.path,
                              folder.folder_id, images->unique_images_count, true};
}

// The collection's counterpart of folder_image_summary: nothing is returned when its images cannot
// be read, and a summary marked as in the catalog otherwise.
std::optional<LrcatCollectionSummary> collection_image_summary(LrcatConnection& index,
                                                               const LrcatFilteringOptions& options,
                                                               const fs::path& catalog_path,
                                                               const LrcatCollection& collection) {
    auto images = rurerizivo::get_images_in_collection(index, collection.collection_id, options);
    if (!images.ok()) {
        TAVO_WARN(kTarget, "Skipping collection {} in {}, error: {}",
                  lrcat_query::debug_text(collection), catalog_path.native(),
                  images.error().context("Failed to get images from lrcat collection").chain());
        return std::nullopt;
    }
    return LrcatCollectionSummary{images->last_history_step_cf_absolute_time, collection.name,
                                  collection.collection_id, images->unique_images_count, true};
}

std::vector<LrcatFolderSummary> list_lrcat_folders(const fs::path& catalog_path,
                                                   const LrcatFilteringOptions& options,
                                                   const std::optional<base::Uuid>& style_id,
                                                   const fs::path& index_root,
                                                   const fs::path& edit_data_folder) {
    const Span span(Level::Info, kTarget, "list_lrcat_folders");
    std::vector<LrcatFolderSummary> in_catalog;
    auto catalog_part = lrcat_query::read_retrying_malformed([&]() -> Result<void> {
        // The reading may run more than once, so each try starts from an empty list; otherwise a
        // second try would add the folders of the first again.
        in_catalog.clear();
        // Opened within the try, so a repeated one gets fresh connections to both files.
        TAVO_TRY(CatalogAndIndex opened, open_catalog_and_index(catalog_path, index_root));
        TAVO_TRY(const std::vector<LrcatFolder> folders, rurerizivo::get_folders(opened.catalog));
        for (const LrcatFolder& folder : folders) {
            // Only a failure to open the files or to read the folder list fails the part. A single
            // folder that cannot be read is skipped.
            if (auto summary = folder_image_summary(opened.index, options, catalog_path, folder)) {
                in_catalog.push_back(std::move(*summary));
            }
        }
        return {};
    });
    // Logged and passed over, because a style's manifest can still list its folders when the
    // catalog cannot be read.
    if (!catalog_part.ok()) {
        TAVO_DEBUG(kTarget, "Failed to get folders from {}: {}", catalog_path.native(),
                   catalog_part.error().chain());
    }
    // Without a style the folders keep the order in which the catalog gave them.
    if (!style_id) return in_catalog;

    // Counts the manifest's own images, to which the filter options do not apply. Folders are
    // matched by catalog as well as id, so equal ids of different catalogs stay apart. The inner
    // joins leave out a folder that has no images in the manifest.
    auto in_manifest = manifest_rows<LrcatFolderSummary>(
        style_assets_manifest_path(edit_data_folder, *style_id), catalog_path,
        "SELECT\n"
        "    folder.id AS id,\n"
        "    folder.root_path AS root_path,\n"
        "    folder.path_from_root AS path_from_root,\n"
        "    COUNT(*) AS image_count,\n"
        "    MAX(image.last_history_step_timestamp) AS last_modified\n"
        "FROM\n"
        "    lrcat_images AS image\n"
        "    JOIN lrcats AS lrcat ON lrcat.id = image.lrcat_id\n"
        "    JOIN lrcat_folders AS folder\n"
        "    ON folder.lrcat_id = image.lrcat_id AND folder.id = image.folder_id\n"
        "WHERE\n"
        "    folder.is_selected\n"
        "    AND lrcat.path = ?\n"
        "GROUP BY\n"
        "    folder.id;",
        [](const Row& row) -> Result<LrcatFolderSummary> {
            LrcatFolderSummary summary;
            TAVO_TRY(summary.id, row.get_i64("id"));
            TAVO_TRY(std::string root, row.get_text("root_path"));
            TAVO_TRY(const std::string below, row.get_text("path_from_root"));
            // The manifest keeps a folder's path in two parts, the root and what lies below it,
            // joined here to the one path a summary holds.
            summary.path = lrcat_query::join_catalog_path(std::move(root), below);
            TAVO_TRY(summary.image_count, row.get_i64("image_count"));
            // Folders whose images were never developed have no time; they stay listed.
            TAVO_TRY(summary.last_modified, row.get_optional_f64("last_modified"));
            return summary;
        });
    // A manifest that cannot be opened or read, or a single row that does not map, drops the
    // manifest's part whole; the catalog's folders are returned as they are.
    if (!in_manifest.ok()) {
        TAVO_DEBUG(kTarget, "Failed to get folders from manifest of {}: {}",
                   style_id->to_hyphenated(), in_manifest.error().chain());
        return in_catalog;
    }
    return merge(std::move(in_catalog), std::move(in_manifest).value(),
                 [](LrcatFolderSummary& into, LrcatFolderSummary from) {
                     // For a folder known to both, the manifest's figures win: 120 images by the
                     // index and 40 in the manifest are shown as 40. The time is replaced even
                     // when the manifest has none, so the index's time is then lost. in_catalog is
                     // left alone and stays true.
                     into.path = std::move(from.path);
                     into.image_count = from.image_count;
                     into.last_modified = from.last_modified;
                 });
}

std::vector<LrcatCollectionSummary> list_lrcat_collections(
    const fs::path& catalog_path, const LrcatFilteringOptions& options,
    const std::optional<base::Uuid>& style_id, const fs::path& index_root,
    const fs::path& edit_data_folder) {
    const Span span(Level::Info, kTarget, "list_lrcat_collections");
    std::vector<LrcatCollectionSummary> in_catalog;
    auto catalog_part = lrcat_query::read_retrying_malformed([&]() -> Result<void> {
        // Cleared for the same reason as in list_lrcat_folders: a repeated try must not add to the
        // one before.
        in_catalog.clear();
        TAVO_TRY(CatalogAndIndex opened, open_catalog_and_index(catalog_path, index_root));
        TAVO_TRY(const std::vector<LrcatCollection> collections,
                 rurerizivo::get_collections(opened.catalog));
        for (const LrcatCollection& collection : collections) {
            // A collection whose images cannot be read gives no summary and is left out; the rest
            // are still listed.
            if (auto summary =
                    collection_image_summary(opened.index, options, catalog_path, collection)) {
                in_catalog.push_back(std::move(*summary));
            }
        }
        return {};
    });
    // Not returned to the caller: the function goes on with what it has, and the manifest may
    // still fill the list.
    if (!catalog_part.ok()) {
        TAVO_DEBUG(kTarget, "Failed to get collections from {}: {}", catalog_path.native(),
                   catalog_part.error().chain());
    }
    if (!style_id) return in_catalog;

    // Every collection with images in the manifest: collections carry no selection flag.
    auto in_manifest = manifest_rows<LrcatCollectionSummary>(
        style_assets_manifest_path(edit_data_folder, *style_id), catalog_path,
        "SELECT\n"
        "    collection.id AS id,\n"
        "    collection.name AS name,\n"
        "    COUNT(*) AS image_count,\n"
        "    MAX(image.last_history_step_timestamp) AS last_modified\n"
        "FROM\n"
        "    lrcat_images AS image\n"
        "    JOIN lrcats AS lrcat ON lrcat.id = image.lrcat_id\n"
        "    JOIN lrcat_collection_images AS collection_image\n"
        "    ON collection_image.lrcat_id = image.lrcat_id\n"
        "    AND collection_image.image_id = image.image_id\n"
        "    JOIN lrcat_collections AS collection\n"
        "    ON collection.lrcat_id = image.lrcat_id\n"
        "    AND collection.id = collection_image.collection_id\n"
        "WHERE\n"
        "    lrcat.path = ?\n"
        "GROUP BY\n"
        "    collection.id;",
        [](const Row& row) -> Result<LrcatCollectionSummary> {
            // The query joins through the table of collection images, so an image that is in two
            // collections counts once in each, and the counts may add up to more than the
            // manifest's images.
            LrcatCollectionSummary summary;
            TAVO_TRY(summary.id, row.get_i64("id"));
            TAVO_TRY(summary.name, row.get_text("name"));
            TAVO_TRY(summary.image_count, row.get_i64("image_count"));
            // MAX over images that all lack a time gives NULL, read as no time; the collection is
            // still listed.
            TAVO_TRY(summary.last_modified, row.get_optional_f64("last_modified"));
            return summary;
        });
    if (!in_manifest.ok()) {
        TAVO_DEBUG(kTarget, "Failed to get collections from manifest of {}: {}",
                   style_id->to_hyphenated(), in_manifest.error().chain());
        return in_catalog;
    }
    return merge(std::move(in_catalog), std::move(in_manifest).value(),
                 [](LrcatCollectionSummary& into, LrcatCollectionSummary from) {
                     // The manifest's name wins too, so a collection renamed in the catalog since
                     // then is shown under the name the manifest holds.
                     into.name = std::move(from.name);
                     into.image_count = from.image_count;
                     into.last_modified = from.last_modified;
                 });
}

}  // namespace tavo::rurerizivo
