/*
 * Counts the distinct photos a training selection covers in each catalog by uniting two sets of
 * image ids. The manifest query runs first and removes the folders and collections it already
 * covers from the requested sets; the catalog's index is then queried with what remains, so the
 * order of the two calls matters. A missing manifest only adds no photos, while a failed index
 * query drops that catalog from the result. One manifest connection, opened only when a style id
 * is given, serves all catalogs of the submission.
 */
#include "engine/operators/edit/training_count.hpp"

#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"

namespace tavo::engine::operators::edit {
namespace {

namespace fs = std::filesystem;
namespace q = rurerizivo::lrcat_query;
using base::Error;
using base::Result;

constexpr const char* kTarget = "tavo_revera_engin::operators::edit";

// The ids as the text of an IN list: each id once, in decimal, joined with ", ". Only
// integers ever reach the statement.
std::string format_id_list(const IdSet& ids) {
    // An empty set gives an empty text and so "IN ()", which SQLite accepts and which matches no
    // row. The ids come in hash set order, which does not matter inside IN.
    std::string text;
    for (const auto id : ids) {
        if (!text.empty()) text += ", ";
        text += std::to_string(id);
    }
    return text;
}

IdSet to_set(const std::optional<std::vector<std::int64_t>>& ids) {
    // An absent list and an empty one look the same afterwards, so effective_entries also takes
    // the original optional to tell them apart.
    if (!ids) return {};
    return IdSet(ids->begin(), ids->end());
}

Result<std::int64_t> manifest_lrcat_id(q::LrcatConnection& manifest, const fs::path& lrcat_path) {
    TAVO_TRY(const std::string path, q::manifest_path_text(manifest, lrcat_path));
    auto id = q::query_once(manifest, "SELECT id FROM lrcats WHERE lrcats.path = ?", {path},
                            [](const q::Row& row) { return row.get_i64("id"); });
    if (!id.ok()) return std::move(id).error().context("Failed to fetch lrcat manifest id");
    return id;
}

Result<IdSet> ids_of(q::LrcatConnection& db, const std::string& sql, std::int64_t bound,
                     const char* column) {
    // The column must be the alias used in the statement, and the bound value fills its one
    // placeholder. Repeated ids collapse in the set.
    auto rows =
        q::query(db, sql, {bound}, [column](const q::Row& row) { return row.get_i64(column); });
    if (!rows.ok()) return std::move(rows).error();
    return IdSet(rows->begin(), rows->end());
}

// The manifest's entries that stay in use, and what is newly requested beside them.
IdSet effective_entries(const std::optional<std::vector<std::int64_t>>& requested_list,
                        IdSet& requested, const IdSet& in_manifest) {
    // With no list the manifest's whole selection stays; with a list only the ids found in both
    // stay. For a manifest of {1, 2} and a request of {2, 3}, the result is {2} and requested
    // shrinks to {3}. An empty list keeps nothing.
    IdSet effective;
    if (!requested_list) {
        effective = in_manifest;
    } else {
        for (const auto id : requested) {
            if (in_manifest.contains(id)) effective.insert(id);
        }
    }
    // A separate pass, because erasing from the set while the loop above walks it would invalidate
    // the iterator in use.
    for (const auto id : effective) requested.erase(id);
    return effective;
}

}  // namespace

Result<ImageIdSet> count_manifest_images(q::LrcatConnection* manifest,
                                         const TrainingDataSelection& data,
                                         IdSet& requested_folders, IdSet& requested_collections) {
    // Returns before either requested set is touched, so the index query then covers the full
    // request.
    if (manifest == nullptr) {
        TAVO_DEBUG(kTarget, "Skip counting images in manifest: the manifest does not exist");
        return Error("Manifest database is not available");
    }
    // The lambda is called on the spot so that TAVO_TRY returns only from it, and the context is
    // then added in one place for any failure inside. The steps below follow the same pattern.
    auto folders = [&]() -> Result<IdSet> {
        TAVO_TRY(const std::int64_t lrcat_id,
                 manifest_lrcat_id(*manifest, fs::path(data.lrcat_path.str())));
        // Folders count only while is_selected is set; the collection query below has no such
        // condition.
        return ids_of(*manifest,
                      "SELECT folder.id AS folder_id FROM lrcat_folders AS folder WHERE "
                      "folder.lrcat_id = ? AND folder.is_selected = TRUE",
                      lrcat_id, "folder_id");
    }();
    if (!folders.ok()) {
        return std::move(folders).error().context("Failed to get folders from training assets");
    }
    const IdSet effective_folders = effective_entries(data.folder_ids, requested_folders, *folders);

    auto collections = [&]() -> Result<IdSet> {
        TAVO_TRY(const std::int64_t lrcat_id,
                 manifest_lrcat_id(*manifest, fs::path(data.lrcat_path.str())));
        return ids_of(*manifest,
                      "SELECT collection.id AS collection_id FROM lrcat_collections AS collection "
                      "WHERE collection.lrcat_id = ?",
                      lrcat_id, "collection_id");
    }();
    if (!collections.ok()) {
        return std::move(collections)
            .error()
            .context("Failed to get collections from training assets");
    }
    const IdSet effective_collections =
        effective_entries(data.collection_ids, requested_collections, *collections);

    auto images = [&]() -> Result<ImageIdSet> {
        TAVO_TRY(const std::int64_t lrcat_id,
                 manifest_lrcat_id(*manifest, fs::path(data.lrcat_path.str())));
        TAVO_TRY(ImageIdSet found,
                 ids_of(*manifest,
                        fmt::format("SELECT image.image_id AS image_id FROM lrcat_images AS image "
                                    "WHERE image.lrcat_id = ? AND image.folder_id IN ({})",
                                    format_id_list(effective_folders)),
                        lrcat_id, "image_id"));
        // The join keeps only collection entries whose image also has a row in lrcat_images.
        TAVO_TRY(const ImageIdSet in_collections,
                 ids_of(*manifest,
                        fmt::format("SELECT DISTINCT collection_image.image_id AS image_id FROM "
                                    "lrcat_collection_images AS collection_image JOIN lrcat_images "
                                    "AS image ON image.image_id = collection_image.image_id WHERE "
                                    "collection_image.lrcat_id = ? AND "
                                    "collection_image.collection_id IN ({})",
                                    format_id_list(effective_collections)),
                        lrcat_id, "image_id"));
        // A photo reached through both a folder and a collection is one element here, so it counts
        // once.
        found.insert(in_collections.begin(), in_collections.end());
        return found;
    }();
    if (!images.ok()) {
        return std::move(images).error().context("Failed to count source files in manifest");
    }
    return images;
}

Result<ImageIdSet> count_lrcat_images(const TrainingDataSelection& data,
                                      const TrainingCountRoots& roots,
                                      const IdSet& requested_folders,
                                      const IdSet& requested_collections) {
    const fs::path lrcat_path(data.lrcat_path.str());
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be checked is treated like one
    // that is absent.
    if (!fs::exists(lrcat_path, ec) || ec) {
        TAVO_DEBUG(kTarget, "Skip counting images in lrcat {}: lrcat file does not exist",
                   data.lrcat_path.str());
        return Error("Catalog does not exist");
    }
    const fs::path index_path =
        rurerizivo::lrcat_index_folder(roots.index_root, lrcat_path) / "index.db";
    // The index is a database of its own under the index root, so a catalog that exists can still
    // fail here when its index has not been built.
    TAVO_TRY_CTX(q::LrcatConnection index, q::LrcatConnection::open(index_path),
                 "Failed to open lrcat index file, ensure the index has been built");

    const base::log::Span span(base::log::Level::Info, kTarget, "count_source_files");
    std::vector<q::LrcatImageContainer> entries;
    entries.reserve(requested_folders.size() + requested_collections.size());
    for (const auto id : requested_folders) entries.push_back(q::LrcatImageContainer::folder(id));
    for (const auto id : requested_collections) {
        entries.push_back(q::LrcatImageContainer::collection(id));
    }
    // LEFT JOIN keeps photos that are in no collection, which an inner join would drop even when
    // their folder was requested. A photo in three collections yields three joined rows, and
    // DISTINCT brings them back to one.
    const std::string sql = fmt::format(
        "SELECT DISTINCT image.image_id AS image_id FROM lrcat_images AS image LEFT JOIN "
        "lrcat_collection_images AS collection_image ON image.image_id == "
        "collection_image.image_id WHERE {}",
        q::build_where_clause(q::ExtraCondition::FileOrSmartPreviewExists, entries, data.filters));
    auto ids = q::query(index, sql, {}, [](const q::Row& row) { return row.get_i64("image_id"); });
    if (!ids.ok()) return std::move(ids).error().context("Failed to count images in catalog");
    return ImageIdSet(ids->begin(), ids->end());
}

base::Result<CatalogImageCount> count_filtered_images(const TrainingDataSelection& data,
                                                      const TrainingCountRoots& roots,
                                                      q::LrcatConnection* manifest) {
    // Working copies: the manifest step erases from them, while data keeps the lists as submitted.
    IdSet folders = to_set(data.folder_ids);
    IdSet collections = to_set(data.collection_ids);
    // The manifest goes first: it takes the folders and collections it covers out of the
    // requested sets. Without a manifest it only adds no photos; a catalog that cannot be
    // counted has no count at all, rather than a 0 the user would take for an empty choice.
    auto in_manifest = count_manifest_images(manifest, data, folders, collections);
    auto in_catalog = count_lrcat_images(data, roots, folders, collections);
    if (!in_catalog.ok()) return std::move(in_catalog).error();
    // The union removes overlap: manifest ids {1, 2, 3} and index ids {3, 4} give a count of 4,
    // not 5.
    ImageIdSet all;
    if (in_manifest.ok()) all = std::move(*in_manifest);
    all.insert(in_catalog->begin(), in_catalog->end());
    return CatalogImageCount{data.lrcat_path.str(), all.size()};
}

std::vector<CatalogImageCount> count_training_data(
    const std::vector<TrainingDataSelection>& submission, const TrainingCountRoots& roots,
    const std::optional<base::Uuid>& style_id) {
    // Stays empty without a style id or when the manifest cannot be opened; each catalog is then
    // counted from its index alone.
    std::optional<q::LrcatConnection> manifest;
    if (style_id) {
        // The manifest is this system's own file, which a preparation may be writing: read
        // it with shared locks, so a read never sees a write half done.
        auto opened = q::LrcatConnection::open_own_read_only(
            rurerizivo::style_assets_manifest_path(roots.style_assets_root, *style_id));
        if (opened.ok()) {
            manifest.emplace(std::move(opened).value());
        } else {
            TAVO_DEBUG(kTarget, "Failed to connect to manifest db: {}", opened.error().chain());
        }
    }
    std::vector<CatalogImageCount> counts;
    counts.reserve(submission.size());
    for (const auto& data : submission) {
        auto counted = count_filtered_images(data, roots, manifest ? &*manifest : nullptr);
        if (!counted.ok()) {
            const auto error =
                std::move(counted).error().context("Failed to count filtered images in lrcat");
            TAVO_WARN(kTarget, "Failed to count training data in catalog: {}", error.chain());
            (void)sentry_util::capture_error_event(error);
            // A failed catalog leaves no placeholder, so the result can be shorter than the
            // submission and has to be matched by lrcat_path, not by position.
            continue;
        }
        counts.push_back(std::move(*counted));
    }
    return counts;
}

}  // namespace tavo::engine::operators::edit
