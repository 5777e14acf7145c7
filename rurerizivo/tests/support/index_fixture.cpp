/*
 * Writes a SQLite index from records held in memory, so a test sets the values that the queries
 * under test will read. The schema and the rows go in within one transaction: images first, then
 * memberships, and last the folders and collections, whose ids are gathered during those two
 * passes. File names, uuids, folder paths and collection names are derived from the ids, so a test
 * can state its expectations from ids alone. A statement that fails throws with SQLite's own
 * message.
 */
#include "rurerizivo/tests/support/index_fixture.hpp"

#include <set>
#include <stdexcept>

#include <sqlite3.h>

namespace tavo::rurerizivo::testing {
namespace {

// SQLITE_DONE and SQLITE_ROW count as success too, because sqlite3_step reports those where
// sqlite3_exec and sqlite3_prepare_v2 return SQLITE_OK.
void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    }
}

}  // namespace

void write_index_db(const std::filesystem::path& path, const std::vector<IndexImage>& images,
                    const std::vector<IndexMembership>& memberships) {
    // A leftover file would make CREATE TABLE fail on the existing tables. Removing a path that
    // does not exist is no error.
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // sqlite3_open can hand out a handle even when it fails, and that handle still has to be
        // closed.
        sqlite3_close(db);
        throw std::runtime_error("cannot create " + path.string());
    }
    // BEGIN stays open until the COMMIT at the end, so the rows are not written as one transaction
    // each.
    check(db,
          sqlite3_exec(db,
                       "BEGIN;"
                       "CREATE TABLE lrcat_folders (root_path, path_from_root, id);"
                       "CREATE TABLE lrcat_collections (name, id);"
                       "CREATE TABLE lrcat_images (folder_id, file_name, file_uuid, image_id, "
                       "image_uuid, color_labels, rating, pick_status, orientation, edit_count, "
                       "export_count, last_history_step_timestamp, is_landscape, "
                       "is_native_monochrome, smart_preview_exists, file_exists, "
                       "is_edited_monochrome);"
                       "CREATE TABLE lrcat_collection_images (collection_id, image_id);"
                       "CREATE INDEX lrcat_image_folder_id_index ON lrcat_images ( folder_id );"
                       "CREATE INDEX lrcat_collection_images_index ON lrcat_collection_images "
                       "( image_id, collection_id );",
                       nullptr, nullptr, nullptr),
          "schema");
    sqlite3_stmt* insert = nullptr;
    // Seventeen columns take fifteen parameters, since orientation is fixed to 'AB' and
    // is_landscape to 1. The parameter numbers therefore trail the columns: ?9 fills column 10
    // (edit_count) and ?12 fills column 14 (is_native_monochrome).
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO lrcat_images VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                             "'AB', ?9, ?10, ?11, 1, ?12, ?13, ?14, ?15)",
                             -1, &insert, nullptr),
          "prepare");
    std::set<std::int64_t> folders;
    for (const auto& image : images) {
        folders.insert(image.folder_id);
        const std::string name = "IMG_" + std::to_string(image.image_id) + ".CR3";
        // Serves as both file_uuid and image_uuid: image 11 gets "UUID-11" in each.
        const std::string uuid = "UUID-" + std::to_string(image.image_id);
        sqlite3_bind_int64(insert, 1, image.folder_id);
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, image.image_id);
        sqlite3_bind_text(insert, 5, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, image.color_labels.c_str(), -1, SQLITE_TRANSIENT);
        // NULL has to be bound explicitly, because bindings survive sqlite3_reset and the rating
        // of the image before would be stored again.
        if (image.rating) {
            sqlite3_bind_int64(insert, 7, *image.rating);
        } else {
            sqlite3_bind_null(insert, 7);
        }
        sqlite3_bind_int64(insert, 8, image.pick_status);
        sqlite3_bind_int64(insert, 9, image.edit_count);
        sqlite3_bind_int64(insert, 10, image.export_count);
        if (image.last_history_step_timestamp) {
            sqlite3_bind_double(insert, 11, *image.last_history_step_timestamp);
        } else {
            sqlite3_bind_null(insert, 11);
        }
        sqlite3_bind_int64(insert, 12, image.is_native_monochrome);
        sqlite3_bind_int64(insert, 13, image.smart_preview_exists);
        sqlite3_bind_int64(insert, 14, image.file_exists);
        sqlite3_bind_int64(insert, 15, image.is_edited_monochrome);
        check(db, sqlite3_step(insert), "insert image");
        // A statement that has been stepped accepts new bindings only after a reset.
        sqlite3_reset(insert);
    }
    // sqlite3_close refuses to close a connection that still has an unfinalized statement.
    sqlite3_finalize(insert);
    std::set<std::int64_t> collections;
    for (const auto& membership : memberships) {
        collections.insert(membership.collection_id);
        const std::string sql = "INSERT INTO lrcat_collection_images VALUES (" +
                                std::to_string(membership.collection_id) + ", " +
                                std::to_string(membership.image_id) + ")";
        check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), "insert membership");
    }
    // Folder 10 gets the root '/Photos/' and the path 'folder10/'. The set keeps it to one row
    // however many images share the folder.
    for (const auto id : folders) {
        const std::string sql = "INSERT INTO lrcat_folders VALUES ('/Photos/', 'folder" +
                                std::to_string(id) + "/', " + std::to_string(id) + ")";
        check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), "insert folder");
    }
    // A collection exists only through its memberships, so one without images cannot be written
    // here.
    for (const auto id : collections) {
        const std::string sql = "INSERT INTO lrcat_collections VALUES ('Collection " +
                                std::to_string(id) + "', " + std::to_string(id) + ")";
        check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), "insert collection");
    }
    check(db, sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
}

}  // namespace tavo::rurerizivo::testing
