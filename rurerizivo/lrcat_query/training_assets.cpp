/*
 * Maintains the manifest, a database that records which catalogs, folders and collections are
 * selected and holds copies of their image rows. apply_training_assets_diff drives the changes: it
 * saves the filters of the catalogs already recorded, then adds, updates or removes one catalog
 * after another, each in its own transaction. Rows are copied from a catalog index that must be
 * attached as lrcat_index before add_lrcat_to_manifest runs. Catalogs are found by path text,
 * which manifest_path_text first turns into the spelling already recorded.
 * read_saved_training_data goes the other way and rebuilds the selection from the manifest.
 */
#include "rurerizivo/lrcat_query/training_assets.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::log::Level;
using base::log::Span;

constexpr const char* kTarget = "rurerizivo::lrcat_query::training_assets";

// Columns are declared in this exact order and with these types: manifests are copied into
// one another by position.
constexpr const char* kManifestSchema =
    "CREATE TABLE IF NOT EXISTS main.lrcats (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    path TEXT UNIQUE,\n"
    "    active_filters TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS main.lrcat_folders (\n"
    "    lrcat_id INTEGER,\n"
    "    id INTEGER,\n"
    "    root_path TEXT,\n"
    "    path_from_root TEXT,\n"
    "    is_selected BOOLEAN DEFAULT FALSE,\n"
    "    PRIMARY KEY (lrcat_id, id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS main.lrcat_collections (\n"
    "    lrcat_id INTEGER,\n"
    "    id INTEGER,\n"
    "    name TEXT,\n"
    "    PRIMARY KEY (lrcat_id, id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS main.lrcat_collection_images (\n"
    "    lrcat_id INTEGER,\n"
    "    collection_id INTEGER,\n"
    "    image_id INTEGER,\n"
    "    PRIMARY KEY (lrcat_id, collection_id, image_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS main.lrcat_images (\n"
    "    lrcat_id INTEGER,\n"
    "    folder_id INTEGER,\n"
    "    file_name TEXT,\n"
    "    file_uuid INTEGER,\n"
    "    image_id INTEGER,\n"
    "    image_uuid INTEGER,\n"
    "    color_labels TEXT,\n"
    "    rating INTEGER,\n"
    "    pick_status INTEGER,\n"
    "    orientation INTEGER,\n"
    "    edit_count INTEGER,\n"
    "    export_count INTEGER,\n"
    "    last_history_step_timestamp REAL,\n"
    "    is_landscape BOOLEAN,\n"
    "    is_native_monochrome BOOLEAN,\n"
    "    smart_preview_exists BOOLEAN,\n"
    "    file_exists BOOLEAN,\n"
    "    is_edited_monochrome BOOLEAN,\n"
    "    -- Vestigial column from a previous experiment to track image file_format\n"
    "    -- (HEIC etc.). Kept so existing user databases — created when this column\n"
    "    -- was populated — load without a migration; new rows leave it NULL.\n"
    "    file_format TEXT,\n"
    "    PRIMARY KEY (lrcat_id, image_id)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS main.lrcat_image_id_index ON lrcat_images ( image_id );\n"
    "CREATE INDEX IF NOT EXISTS main.lrcat_image_folder_id_index ON lrcat_images ( folder_id "
    ");\n"
    "CREATE INDEX IF NOT EXISTS main.lrcat_image_last_history_step_timestamp_index ON "
    "lrcat_images ( last_history_step_timestamp );";

// The columns copied from an index image to a manifest image; both tables must have each of them.
// The copy statement splits this text at ", ", so the separator must stay exactly one comma and
// one space. lrcat_id is absent because it is bound separately.
constexpr const char* kImageColumns =
    "folder_id, file_name, file_uuid, image_id, image_uuid, color_labels, rating, pick_status, "
    "orientation, edit_count, export_count, last_history_step_timestamp, is_landscape, "
    "is_native_monochrome, smart_preview_exists, file_exists, is_edited_monochrome";

// A deferred transaction that rolls back unless committed.
class Transaction {
  public:
    // DEFERRED takes no lock at BEGIN; the first statement that reads or writes does.
    static Result<Transaction> begin(LrcatConnection& connection) {
        if (auto begun = execute_single(connection, "BEGIN DEFERRED"); !begun.ok()) {
            return std::move(begun).error().context("Failed to start db transaction");
        }
        return Transaction(connection);
    }
    // The source gives up its pointer, so its destructor does nothing and a transaction returned
    // from begin is rolled back at most once.
    Transaction(Transaction&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (connection_ == nullptr) return;
        // A destructor, often run by a failure's unwinding: running out of memory here leaves
        // the transaction to end with its connection, rather than ending the engine.
        try {
            if (auto rolled_back = execute_single(*connection_, "ROLLBACK"); !rolled_back.ok()) {
                TAVO_WARN(kTarget, "Failed to roll back db transaction: {}",
                          rolled_back.error().chain());
            }
        } catch (...) {
        }
    }
    // Must not be called on a moved-from object or after a successful commit, as the pointer is
    // then null. A failed COMMIT leaves the pointer set, so the destructor still sends ROLLBACK.
    Result<void> commit() {
        if (auto committed = execute_single(*connection_, "COMMIT"); !committed.ok()) {
            return std::move(committed).error().context("Failed to commit db transaction");
        }
        connection_ = nullptr;
        return {};
    }

  private:
    explicit Transaction(LrcatConnection& connection) : connection_(&connection) {}
    LrcatConnection* connection_;
};

// "1, 2, 3" of the distinct ids (integers only: nothing else ever reaches the SQL text).
std::string id_list(const std::vector<std::int64_t>& ids) {
    // The set also sorts, so 3, 1, 3 becomes "1, 3". Callers check for an empty list first and run
    // no statement for it.
    const std::set<std::int64_t> distinct(ids.begin(), ids.end());
    std::string list;
    for (const std::int64_t id : distinct) {
        if (!list.empty()) list += ", ";
        list += std::to_string(id);
    }
    return list;
}

// Filters one side of a diff, such as only the Deleted ids; entries of other kinds are passed
// over.
std::vector<std::int64_t> ids_of(const IdDiffSet& entries, DiffKind kind) {
    std::vector<std::int64_t> ids;
    for (const auto& entry : entries) {
        if (entry.kind == kind) ids.push_back(entry.value.value);
    }
    return ids;
}

}  // namespace

// Returns the text under which the manifest knows this catalog, so that later lookups with `path =
// ?`, which compare exactly, find its row. A catalog not yet recorded gets its own path back, with
// bytes that are not UTF-8 replaced.
Result<std::string> manifest_path_text(LrcatConnection& manifest, const fs::path& lrcat_path) {
    std::string text = base::utf8_lossy(lrcat_path.native());
    TAVO_TRY(const std::vector<std::string> recorded,
             query(manifest, "SELECT path FROM lrcats ORDER BY id", {},
                   [](const Row& row) { return row.get_text("path"); }));
    // Exact matches are tried over the whole list before looser ones; in a single pass, an
    // equivalent path recorded earlier could win over the identical one recorded later.
    for (const std::string& path : recorded) {
        if (path == text) return text;
    }
    for (const std::string& path : recorded) {
        if (same_catalog_path(path, text)) return path;
    }
    return text;
}

namespace {

// Expects a path already passed through manifest_path_text. An unrecorded catalog is an error
// here, not an absent value.
Result<std::int64_t> fetch_lrcat_manifest_id(LrcatConnection& manifest, const std::string& path) {
    auto id = query_once(manifest, "SELECT id FROM lrcats\nWHERE lrcats.path = ?", {path},
                         [](const Row& row) { return row.get_i64("id"); });
    if (!id.ok()) return std::move(id).error().context("Failed to fetch lrcat manifest id");
    return *id;
}

// An image goes only when its folder is recorded as not selected and no remaining collection of
// the same catalog holds it. An image in deselected folder 7 that is also in recorded collection 3
// stays. It has to run after the withdrawals, since it reads the flags and memberships they
// change. The IS NOT NULL matters: one NULL in the list would make NOT IN yield NULL for each
// unmatched image, and nothing would be deleted.
Result<void> delete_orphan_images(LrcatConnection& manifest, std::int64_t lrcat_id) {
    auto deleted = execute_single(
        manifest,
        // Both subqueries are uncorrelated, so each is evaluated once into a lookup table
        // instead of once per image (memberships are keyed by collection first).
        "DELETE FROM main.lrcat_images\n"
        "WHERE lrcat_id = ?1\n"
        "AND folder_id IN (SELECT folder.id FROM main.lrcat_folders AS folder\n"
        "    WHERE folder.lrcat_id = ?1 AND folder.is_selected = FALSE)\n"
        "AND image_id NOT IN (SELECT collection_image.image_id\n"
        "    FROM main.lrcat_collection_images AS collection_image\n"
        "    WHERE collection_image.lrcat_id = ?1 AND collection_image.image_id IS NOT NULL)",
        {lrcat_id});
    if (!deleted.ok()) return std::move(deleted).error().context("Failed to delete orphan images");
    return {};
}

// Withdraws what the change drops: the folders stop being selected, the collections and their
// memberships are forgotten.
Result<void> apply_withdrawals(LrcatConnection& manifest, std::int64_t lrcat_id,
                               const LrcatDiff& change) {
    // Folder rows are kept and only unmarked, because delete_orphan_images finds the images to
    // drop through folders whose is_selected is FALSE.
    const auto folders = ids_of(change.folders_diff.entries, DiffKind::Deleted);
    if (!folders.empty()) {
        auto cleared = execute_single(manifest,
                                      "UPDATE main.lrcat_folders AS folder\n"
                                      "SET is_selected = FALSE\n"
                                      "WHERE folder.lrcat_id = ? AND folder.id IN (" +
                                          id_list(folders) + ")",
                                      {lrcat_id});
        if (!cleared.ok()) {
            return std::move(cleared).error().context(
                "Failed to mark deselected folders as not selected");
        }
    }
    // Collections have no such flag: being in the table is what makes one selected, so its row and
    // memberships are deleted. Both statements also match lrcat_id, as two catalogs may use the
    // same collection id.
    const auto collections = ids_of(change.collections_diff.entries, DiffKind::Deleted);
    if (!collections.empty()) {
        const std::string list = id_list(collections);
        auto memberships = execute_single(manifest,
                                          "DELETE FROM main.lrcat_collection_images\n"
                                          "WHERE lrcat_id = ? AND collection_id IN (" +
                                              list + ")",
                                          {lrcat_id});
        if (!memberships.ok()) {
            return std::move(memberships)
                .error()
                .context("Failed to remove deselected collections");
        }
        auto rows = execute_single(
            manifest,
            "DELETE FROM main.lrcat_collections\nWHERE lrcat_id = ? AND id IN (" + list + ")",
            {lrcat_id});
        if (!rows.ok()) {
            return std::move(rows).error().context("Failed to remove deselected collections");
        }
    }
    return {};
}

}  // namespace

// Can be run on an existing manifest, where IF NOT EXISTS skips what is there. For the same
// reason, a column added to the schema text does not reach a table that already exists.
Result<void> create_manifest_schema(LrcatConnection& manifest) {
    return execute_batch(manifest, kManifestSchema);
}

// Rebuilds one TrainingData per recorded catalog. One unreadable catalog, for example with NULL
// filters or filters that do not deserialize, fails the whole read instead of being left out.
Result<std::vector<TrainingData>> read_saved_training_data(const fs::path& manifest) {
    const Span span(Level::Info, kTarget, "read_saved_training_data");
    if (!base::is_valid_utf8(manifest.native())) {
        return Error("Failed to convert path to string")
            .context("Failed to open style assets manifest");
    }
    // Read with shared locks: another task of this system may be writing the manifest.
    TAVO_TRY_CTX(LrcatConnection db, LrcatConnection::open_own_read_only(manifest),
                 "Failed to open style assets manifest");
    struct Catalog {
        std::int64_t id;
        std::string path;
        std::string active_filters;
    };
    // Wrapped in a function so that the early returns of the TAVO_TRY lines end here and all
    // receive the one context added below.
    auto read = [&]() -> Result<std::vector<TrainingData>> {
        TAVO_TRY(const std::vector<Catalog> catalogs,
                 query(db, "SELECT id, path, active_filters FROM lrcats", {},
                       [](const Row& row) -> Result<Catalog> {
                           Catalog catalog;
                           TAVO_TRY(catalog.id, row.get_i64("id"));
                           TAVO_TRY(catalog.path, row.get_text("path"));
                           TAVO_TRY(catalog.active_filters, row.get_text("active_filters"));
                           return catalog;
                       }));
        std::vector<TrainingData> saved;
        saved.reserve(catalogs.size());
        for (const Catalog& catalog : catalogs) {
            TrainingData data;
            data.lrcat_path = catalog.path;
            // The folder table holds every folder copied from the index, so the flag is needed to
            // pick out the selected ones; the collection table below holds only selected ones and
            // needs no such test.
            TAVO_TRY(data.folder_ids,
                     query(db,
                           "SELECT id AS folder_id FROM lrcat_folders\n"
                           "WHERE lrcat_folders.lrcat_id == ?\n"
                           "AND lrcat_folders.is_selected",
                           {catalog.id}, [](const Row& row) { return row.get_i64("folder_id"); }));
            TAVO_TRY(
                data.collection_ids,
                query(db,
                      "SELECT id AS collection_id FROM lrcat_collections\n"
                      "WHERE lrcat_collections.lrcat_id == ?",
                      {catalog.id}, [](const Row& row) { return row.get_i64("collection_id"); }));
            TAVO_TRY(data.filters, LrcatFilteringOptions::deserialize(catalog.active_filters));
            saved.push_back(std::move(data));
        }
        return saved;
    };
    auto saved = read();
    if (!saved.ok()) return std::move(saved).error().context("Failed to get style training assets");
    return std::move(saved).value();
}

// Needs the index attached as lrcat_index and a transaction opened by the caller, since a failure
// midway leaves the earlier statements applied until a rollback. Each insert ignores rows already
// present, so running it again for a recorded catalog adds only what is new and changes no copied
// values. Returns the catalog's manifest id.
Result<std::int64_t> add_lrcat_to_manifest(LrcatConnection& manifest,
                                           const TrainingData& training_data) {
    const Span span(Level::Info, kTarget, "add_lrcat_to_manifest");
    TAVO_TRY(const std::string path, manifest_path_text(manifest, training_data.lrcat_path));
    const std::string filters = training_data.filters.serialize();
    // Path is UNIQUE, so a catalog already recorded keeps its row, its id and its stored filters.
    // New filters for such a catalog are written by save_active_filters instead.
    if (auto inserted = execute_single(manifest,
                                       "INSERT OR IGNORE INTO lrcats\n"
                                       "(path, active_filters) VALUES (?, ?)",
                                       {path, filters});
        !inserted.ok()) {
        return std::move(inserted).error().context(
            "Failed to insert lrcat into training assets manifest");
    }
    // The id is looked up by path because an ignored insert creates no row whose id could be
    // taken.
    TAVO_TRY(const std::int64_t id, fetch_lrcat_manifest_id(manifest, path));

    // Copies all folders of the index, selected or not. is_selected is not listed, so new rows
    // start as FALSE and rows already there keep their flag.
    if (auto copied = execute_single(manifest,
                                     "INSERT OR IGNORE INTO main.lrcat_folders (\n"
                                     "    lrcat_id, id, root_path, path_from_root\n"
                                     ") SELECT ?, id, root_path, path_from_root\n"
                                     "FROM lrcat_index.lrcat_folders",
                                     {id});
        !copied.ok()) {
        return std::move(copied).error().context("Failed to copy folders");
    }
    // Only sets flags. A folder missing from folder_ids is not cleared here; that is the work of
    // apply_withdrawals.
    if (!training_data.folder_ids.empty()) {
        auto marked = execute_single(manifest,
                                     "UPDATE main.lrcat_folders AS folder\n"
                                     "SET is_selected = TRUE\n"
                                     "WHERE folder.lrcat_id = ? AND folder.id IN (" +
                                         id_list(training_data.folder_ids) + ")",
                                     {id});
        if (!marked.ok()) {
            return std::move(marked)
                .error()
                .context("Failed to set `is_selected` for folders")
                .context("Failed to mark folders as selected");
        }
    }
    if (!training_data.collection_ids.empty()) {
        // The clause is dereferenced unchecked, which is why it is built only inside the test for
        // a non-empty list.
        const std::string collections = *id_disjunction_clause("id", training_data.collection_ids);
        if (auto copied = execute_single(manifest,
                                         "INSERT OR IGNORE INTO main.lrcat_collections (\n"
                                         "    lrcat_id, id, name\n"
                                         ") SELECT ?, id, name\n"
                                         "FROM lrcat_index.lrcat_collections\nWHERE " +
                                             collections,
                                         {id});
            !copied.ok()) {
            return std::move(copied).error().context("Failed to copy collections");
        }
        // The same ids are matched against another column, since the membership table calls them
        // collection_id. Memberships are copied for the whole collection, with no regard to the
        // filters or to whether the image's file exists.
        const std::string memberships =
            *id_disjunction_clause("collection_id", training_data.collection_ids);
        if (auto copied = execute_single(manifest,
                                         "INSERT OR IGNORE INTO main.lrcat_collection_images (\n"
                                         "    lrcat_id, collection_id, image_id\n"
                                         ") SELECT ?, collection_id, image_id\n"
                                         "FROM lrcat_index.lrcat_collection_images\nWHERE " +
                                             memberships,
                                         {id});
            !copied.ok()) {
            return std::move(copied).error().context("Failed to copy collection images");
        }
    }

    // Folders and collections go into one list, so a single condition covers images reached either
    // way.
    std::vector<LrcatImageContainer> containers;
    containers.reserve(training_data.folder_ids.size() + training_data.collection_ids.size());
    for (const std::int64_t folder : training_data.folder_ids) {
        containers.push_back(LrcatImageContainer::folder(folder));
    }
    for (const std::int64_t collection : training_data.collection_ids) {
        containers.push_back(LrcatImageContainer::collection(collection));
    }
    const std::string condition = build_where_clause(ExtraCondition::FileOrSmartPreviewExists,
                                                     containers, training_data.filters);
    std::string image_columns;
    // Puts "image." before each column, which image_id needs because the joined membership table
    // has a column of that name too. For "folder_id, file_name, ..." the comma is found at 9,
    // giving ", image.folder_id", and the rest continues from 11. At the last column find returns
    // npos, substr takes all that remains and the loop ends.
    for (std::string_view rest = kImageColumns; !rest.empty();) {
        const auto comma = rest.find(", ");
        image_columns += ", image.";
        image_columns += rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    // The select list becomes "?, image.folder_id, ...", so the bound id lands in lrcat_id and the
    // others follow in the order of kImageColumns. An image in two collections comes out of the
    // join twice, and DISTINCT folds the copies. An image already in the manifest hits the primary
    // key and is ignored, so its stored rating, flags and counts stay as they were.
    const std::string copy_images = fmt::format(
        "INSERT OR IGNORE INTO main.lrcat_images (\n    lrcat_id, {}\n)\n"
        "SELECT DISTINCT ?{}\n"
        "FROM lrcat_index.lrcat_images AS image\n"
        "LEFT JOIN lrcat_index.lrcat_collection_images AS collection_image\n"
        "ON image.image_id == collection_image.image_id\n"
        "WHERE {}",
        kImageColumns, image_columns, condition);
    if (auto copied = execute_single(manifest, copy_images, {id}); !copied.ok()) {
        return std::move(copied).error().context("Failed to copy images");
    }
    return id;
}

// Adds first, then withdraws, then clears orphans. The last step must see the final flags and
// memberships: run before the withdrawals, it would miss the images of folders deselected by this
// same change. The caller supplies the transaction, and the attached index too when the change
// adds something.
Result<void> update_lrcat_in_manifest(LrcatConnection& manifest, const TrainingData& current,
                                      const LrcatDiff& change) {
    const Span span(Level::Info, kTarget, "update_lrcat_in_manifest");
    std::int64_t id = 0;
    // The whole of `current` is passed, not only its new parts; what is already recorded is
    // ignored by the inserts.
    if (change.adds()) {
        auto added = add_lrcat_to_manifest(manifest, current);
        if (!added.ok()) {
            return std::move(added).error().context("Failed to add new folders and collections");
        }
        id = *added;
    } else {
        // Nothing is copied on this branch, so no index is needed. A failure to read the paths is
        // carried over into the id result, so that it gets the same context as a missing id.
        auto path = manifest_path_text(manifest, current.lrcat_path);
        auto found = path.ok() ? fetch_lrcat_manifest_id(manifest, *path)
                               : Result<std::int64_t>(std::move(path).error());
        if (!found.ok()) {
            return std::move(found).error().context("Failed to get lrcat id in manifest");
        }
        id = *found;
    }
    TAVO_TRY_VOID(apply_withdrawals(manifest, id, change));
    return delete_orphan_images(manifest, id);
}

// Resolves the path once and uses it for all five deletions. For a catalog that is not recorded,
// each DELETE matches nothing and the call succeeds. The caller's transaction keeps a failure
// partway from leaving some tables emptied.
Result<void> remove_lrcat_from_manifest(LrcatConnection& manifest, const fs::path& lrcat_path) {
    const Span span(Level::Info, kTarget, "remove_lrcat_from_manifest");
    TAVO_TRY(const std::string path, manifest_path_text(manifest, lrcat_path));
    // Children first, while the catalog's id can still be found by its path.
    for (const char* table :
         {"lrcat_images", "lrcat_collection_images", "lrcat_collections", "lrcat_folders"}) {
        // A table name cannot be a bound parameter, so it is formatted in from the fixed list
        // above, while the path is bound.
        auto deleted = execute_single(manifest,
                                      fmt::format("DELETE FROM main.{}\nWHERE lrcat_id IN "
                                                  "(SELECT id FROM lrcats WHERE lrcats.path = ?)",
                                                  table),
                                      {path});
        if (!deleted.ok()) {
            return std::move(deleted).error().context(
                fmt::format("Failed to remove {} of lrcat from manifest", table));
        }
    }
    if (auto deleted =
            execute_single(manifest, "DELETE FROM main.lrcats\nWHERE lrcats.path = ?", {path});
        !deleted.ok()) {
        return std::move(deleted).error().context("Failed to remove lrcat from manifest");
    }
    return {};
}

// Writes the filters of each given catalog over the stored ones and stops at the first failure. A
// path with no row in the manifest updates nothing and is not an error.
Result<void> save_active_filters(LrcatConnection& manifest,
                                 const std::vector<TrainingData>& training_data) {
    const Span span(Level::Info, kTarget, "save_active_filters");
    for (const TrainingData& data : training_data) {
        auto saved = [&]() -> Result<void> {
            TAVO_TRY(const std::string path, manifest_path_text(manifest, data.lrcat_path));
            return execute_single(manifest,
                                  "UPDATE lrcats\nSET active_filters = ?1\nWHERE lrcats.path = ?2",
                                  {data.filters.serialize(), path});
        }();
        if (!saved.ok()) {
            return std::move(saved).error().context(
                fmt::format("Failed to update active filters for {}", data.lrcat_path.native()));
        }
    }
    return {};
}

// Failure is handled at two levels. If the filters cannot be saved, the call fails before any
// catalog is touched; after that, a failing catalog is rolled back and logged, and the loop goes
// on to the next. Success therefore means that the filters were saved, not that each entry was
// applied.
Result<void> apply_training_assets_diff(LrcatConnection& manifest, const TrainingAssetsDiff& diff,
                                        const CatalogPathMap<CurrentLrcat>& current) {
    const Span span(Level::Info, kTarget, "apply_training_assets_diff");
    // Catalogs being added are kept out of the filter update because their rows do not exist yet;
    // add_lrcat_to_manifest stores their filters when it inserts them.
    CatalogPathSet added;
    for (const auto& [path, entry] : diff.lrcat_diff) {
        if (entry.kind == DiffKind::Added) added.insert(path);
    }
    {
        std::vector<TrainingData> kept;
        kept.reserve(current.size());
        // Goes through all current catalogs, not only those in the diff, so a change of filters
        // alone is stored even where the entry below is skipped as empty.
        for (const auto& [path, lrcat] : current) {
            if (!added.contains(path)) kept.push_back(lrcat.training_data);
        }
        // One transaction for all filters: either every update is kept or none is. Its block ends
        // before the loop, where each catalog begins its own.
        TAVO_TRY(Transaction transaction, Transaction::begin(manifest));
        TAVO_TRY_VOID(save_active_filters(manifest, kept));
        TAVO_TRY_VOID(transaction.commit());
    }

    for (const auto& [path, entry] : diff.lrcat_diff) {
        const std::string& text = path.native();
        switch (entry.kind) {
            case DiffKind::Added: {
                const auto found = current.find(path);
                if (found == current.end()) {
                    TAVO_WARN(kTarget,
                              "Failed to add {} to manifest, unable to find lrcat index path",
                              text);
                    break;
                }
                // Attached outside the transaction and held to the end of this case. The
                // transaction lives in the function below and has ended by the time the index is
                // detached; SQLite refuses to detach a database that an open transaction is using.
                auto attached = attach_lrcat_index_database(manifest, found->second.index_path);
                if (!attached.ok()) {
                    TAVO_WARN(kTarget,
                              "Failed to add {} to manifest, unable to attach lrcat index: {}",
                              text, attached.error().chain());
                    break;
                }
                // An early return inside leaves only this function, so the transaction rolls back
                // and the loop can carry on with the other catalogs.
                auto outcome = [&]() -> Result<void> {
                    TAVO_TRY(Transaction transaction, Transaction::begin(manifest));
                    auto id = add_lrcat_to_manifest(manifest, found->second.training_data);
                    if (!id.ok()) {
                        return std::move(id).error().context(
                            "Failed to add lrcat entry to manifest");
                    }
                    return transaction.commit();
                }();
                if (outcome.ok()) {
                    TAVO_INFO(kTarget, "Added {} to manifest", text);
                } else {
                    TAVO_WARN(kTarget, "Failed to add {} to manifest: {}", text,
                              outcome.error().chain());
                }
                break;
            }
            case DiffKind::Modified: {
                if (entry.value.empty()) {
                    TAVO_INFO(kTarget, "Skipping updates in {}: the update is empty", text);
                    break;
                }
                const auto found = current.find(path);
                if (found == current.end()) {
                    TAVO_WARN(kTarget,
                              "Failed to add {} to manifest, unable to find lrcat index path",
                              text);
                    break;
                }
                // Only a change that adds copies rows out of the index.
                std::optional<AttachedDatabase> attached;
                // A change that only withdraws goes ahead even when the index file is missing.
                // With additions, a failed attach skips the entire update, withdrawals included.
                if (entry.value.adds()) {
                    auto attaching =
                        attach_lrcat_index_database(manifest, found->second.index_path);
                    if (!attaching.ok()) {
                        TAVO_WARN(
                            kTarget,
                            "Failed to update {} in manifest, unable to attach lrcat index: {}",
                            text, attaching.error().chain());
                        break;
                    }
                    attached.emplace(std::move(attaching).value());
                }
                // Additions, withdrawals and orphan removal are committed together, so a failure
                // in one undoes the others for this catalog.
                auto outcome = [&]() -> Result<void> {
                    TAVO_TRY(Transaction transaction, Transaction::begin(manifest));
                    TAVO_TRY_VOID(update_lrcat_in_manifest(manifest, found->second.training_data,
                                                           entry.value));
                    return transaction.commit();
                }();
                if (outcome.ok()) {
                    TAVO_INFO(kTarget, "Updated {} in manifest", text);
                } else {
                    TAVO_WARN(kTarget, "Failed to update {} in manifest: {}", text,
                              outcome.error().chain());
                }
                break;
            }
            case DiffKind::Deleted: {
                // The catalog left the selection: what it contributed leaves the manifest.
                // A current catalog whose path reads as this one once its bytes that are not
                // UTF-8 are replaced is the same recorded catalog, still requested.
                const bool still_requested =
                    std::any_of(current.begin(), current.end(), [&](const auto& item) {
                        return same_catalog_path(base::utf8_lossy(item.first.native()), text);
                    });
                // Leaves the recorded rows as they are. Without this, a catalog could be listed as
                // deleted under its recorded text and as current under its raw bytes, and its rows
                // would be removed though it is still selected.
                if (still_requested) break;
                // Works on the manifest's own tables alone, so no index is attached and the
                // catalog's index file need not exist any more.
                auto outcome = [&]() -> Result<void> {
                    TAVO_TRY(Transaction transaction, Transaction::begin(manifest));
                    TAVO_TRY_VOID(remove_lrcat_from_manifest(manifest, path));
                    return transaction.commit();
                }();
                if (outcome.ok()) {
                    TAVO_INFO(kTarget, "Removed {} from manifest", text);
                } else {
                    TAVO_WARN(kTarget, "Failed to remove {} from manifest: {}", text,
                              outcome.error().chain());
                }
                break;
            }
        }
    }
    return {};
}

}  // namespace tavo::rurerizivo::lrcat_query
