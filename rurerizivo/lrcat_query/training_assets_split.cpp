// The listing of a manifest's catalogs and the split of some of its images into a new
// style's manifest.

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::log::Level;
using base::log::Span;

constexpr const char* kTarget = "rurerizivo::lrcat_query::training_assets";

// Whether `path` lies in `folder` or below it, compared after resolving what exists.
bool lies_within(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path inner = fs::weakly_canonical(fs::absolute(path, ec), ec);
    const fs::path outer = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

struct CopyStatement {
    const char* sql;
    const char* failure;  // with the image id
};

// Each statement copies the rows of one image (?1 its catalog's id, ?2 its image id), matching
// both ids everywhere: image ids of two catalogs may be equal. Memberships are keyed by
// collection first, so they are reached through the catalog's few collections (CROSS JOIN
// keeps that order), never by a walk over all of its memberships for every image.
constexpr CopyStatement kCopyStatements[] = {
    {"INSERT OR IGNORE INTO main.lrcat_images\n"
     "SELECT image.* FROM source_manifest.lrcat_images AS image\n"
     "WHERE image.lrcat_id = ?1 AND image.image_id = ?2",
     "Failed to migrate image {} to split training data manifest"},
    {"INSERT OR IGNORE INTO main.lrcats\n"
     "SELECT DISTINCT lrcat.* FROM source_manifest.lrcats AS lrcat\n"
     "JOIN source_manifest.lrcat_images AS image ON image.lrcat_id = lrcat.id\n"
     "WHERE lrcat.id = ?1 AND image.image_id = ?2",
     "Failed to migrate lrcat for image {} to split training data manifest"},
    {"INSERT OR IGNORE INTO main.lrcat_folders\n"
     "SELECT DISTINCT folder.lrcat_id, folder.id, folder.root_path, folder.path_from_root,\n"
     "    1 AS is_selected\n"
     "FROM source_manifest.lrcat_folders AS folder\n"
     "JOIN source_manifest.lrcat_images AS image\n"
     "ON image.lrcat_id = folder.lrcat_id AND image.folder_id = folder.id\n"
     "WHERE image.lrcat_id = ?1 AND image.image_id = ?2",
     "Failed to migrate folder for image {} to split training data manifest"},
    {"INSERT OR IGNORE INTO main.lrcat_collections\n"
     "SELECT DISTINCT collection.* FROM source_manifest.lrcat_collections AS collection\n"
     "CROSS JOIN source_manifest.lrcat_collection_images AS collection_image\n"
     "ON collection_image.lrcat_id = collection.lrcat_id\n"
     "AND collection_image.collection_id = collection.id\n"
     "WHERE collection.lrcat_id = ?1 AND collection_image.image_id = ?2",
     "Failed to migrate collections for image {} to split training data manifest"},
    {"INSERT OR IGNORE INTO main.lrcat_collection_images\n"
     "SELECT collection_image.* FROM source_manifest.lrcat_collections AS collection\n"
     "CROSS JOIN source_manifest.lrcat_collection_images AS collection_image\n"
     "ON collection_image.lrcat_id = collection.lrcat_id\n"
     "AND collection_image.collection_id = collection.id\n"
     "WHERE collection.lrcat_id = ?1 AND collection_image.image_id = ?2",
     "Failed to migrate collection relationships for image {} to split training data manifest"},
};

}  // namespace

Result<std::vector<ManifestLrcat>> list_manifest_lrcats(const fs::path& manifest) {
    const Span span(Level::Info, kTarget, "list_manifest_lrcats");
    // Shared locks: another task of this system may be writing the manifest.
    TAVO_TRY(LrcatConnection db, LrcatConnection::open_own_read_only(manifest));
    struct Catalog {
        std::int64_t id;
        std::string path;
        std::string active_filters;
    };
    TAVO_TRY(const std::vector<Catalog> catalogs,
             query(db, "SELECT id, path, active_filters FROM lrcats\nORDER BY lrcats.id", {},
                   [](const Row& row) -> Result<Catalog> {
                       Catalog catalog;
                       TAVO_TRY(catalog.id, row.get_i64("id"));
                       TAVO_TRY(catalog.path, row.get_text("path"));
                       TAVO_TRY(catalog.active_filters, row.get_text("active_filters"));
                       return catalog;
                   }));
    std::vector<ManifestLrcat> listed;
    listed.reserve(catalogs.size());
    for (const Catalog& catalog : catalogs) {
        ManifestLrcat entry;
        entry.lrcat_path = catalog.path;
        TAVO_TRY(entry.filters, LrcatFilteringOptions::deserialize(catalog.active_filters));
        TAVO_TRY(entry.folder_ids,
                 query(db,
                       "SELECT folder.id AS folder_id FROM lrcat_folders AS folder\n"
                       "WHERE folder.lrcat_id = ?\nAND folder.is_selected = TRUE",
                       {catalog.id}, [](const Row& row) { return row.get_i64("folder_id"); }));
        TAVO_TRY(entry.collection_ids,
                 query(db,
                       "SELECT collection.id AS collection_id FROM lrcat_collections AS "
                       "collection\nWHERE collection.lrcat_id = ?",
                       {catalog.id}, [](const Row& row) { return row.get_i64("collection_id"); }));
        TAVO_TRY(
            entry.image_count,
            query_once(db,
                       "SELECT COUNT(*) AS image_count FROM lrcat_images AS image\n"
                       "WHERE image.lrcat_id = ?",
                       {catalog.id}, [](const Row& row) { return row.get_i64("image_count"); }));
        listed.push_back(std::move(entry));
    }
    return listed;
}

Result<void> split_training_data_manifest(const fs::path& source, const fs::path& target,
                                          const std::vector<ManifestImage>& images) {
    const Span span(Level::Info, kTarget, "split_training_data_manifest");
    const fs::path folder = target.parent_path();
    // The target's folder is emptied first: were the source in it, it would be lost unread.
    if (!folder.empty() && lies_within(source, folder)) {
        return Error::format("The source manifest {} lies in the target's folder {}",
                             source.native(), folder.native())
            .context("Failed to initialize new split training data manifest");
    }
    if (!folder.empty()) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder, ec);
    }
    auto opened = LrcatConnection::open_read_write(target.native());
    if (!opened.ok()) {
        return std::move(opened)
            .error()
            .context("Failed to open training assets manifest database")
            .context("Failed to initialize new split training data manifest");
    }
    LrcatConnection db = std::move(opened).value();
    if (auto created = create_manifest_schema(db); !created.ok()) {
        return std::move(created)
            .error()
            .context("Failed to create training assets manifest database schema")
            .context("Failed to initialize new split training data manifest");
    }
    // Shared locks on the source, not an immutable read: it may be written meanwhile.
    TAVO_TRY_CTX(const std::string url, sqlite_readonly_uri(source, false),
                 "Failed to convert source database path into URI");
    TAVO_TRY_CTX(AttachedDatabase attached, attach_database(db, url, "source_manifest"),
                 "Failed to attach source manifest to target manifest connection");

    auto copied = [&]() -> Result<void> {
        // One transaction: a failure leaves no part of a split behind, and the copies do not
        // each wait for the disk.
        TAVO_TRY_VOID(execute_single(db, "BEGIN IMMEDIATE"));
        for (const ManifestImage& image : images) {
            for (const CopyStatement& statement : kCopyStatements) {
                if (auto ran = execute_single(db, statement.sql, {image.lrcat_id, image.image_id});
                    !ran.ok()) {
                    auto error = std::move(ran).error().context(
                        fmt::format(fmt::runtime(statement.failure), image.image_id));
                    if (auto rolled_back = execute_single(db, "ROLLBACK"); !rolled_back.ok()) {
                        TAVO_WARN(kTarget, "Failed to roll back split: {}",
                                  rolled_back.error().chain());
                    }
                    return error;
                }
            }
        }
        return execute_single(db, "COMMIT");
    }();
    return copied;
}

}  // namespace tavo::rurerizivo::lrcat_query
