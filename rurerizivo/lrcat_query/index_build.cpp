/*
 * Builds a catalog's search index as a separate SQLite file and reports how the run went. A build
 * waits for its folder's lock and then for a service permit, clears leftovers, lists the image
 * files, reads statistics, checks which files are present, writes the tables using those results,
 * and counts images in the new file. Blocking work goes to a pool while one coroutine keeps the
 * steps in order. The file grows under a temporary name and is renamed over index.db only after
 * success, so a failed build leaves the earlier index in place.
 */
#include "rurerizivo/lrcat_query/index_build.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "db/sqlite.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"
#include "rurerizivo/lrcat_query/index_functions.hpp"
#include "rurerizivo/lrcat_query/lrcat_index.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/statistics.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query::lrcat_index";

using base::Error;
using base::Result;
using base::log::Level;
using base::log::Span;
namespace fs = std::filesystem;

// Runs on the catalog connection, with the catalog as main and the new file attached as building;
// the presence functions must be registered first. The left joins keep an image that has no file,
// settings or history. Joining the history gives a row per step, which GROUP BY folds back into
// one row per image. Steps with adjustments 1, -1 and NULL give an edit_count of 1, because COUNT
// passes over NULL and the filter drops -1.
constexpr std::string_view kIndexSchema = R"sql(
CREATE TABLE building.lrcat_folders AS
SELECT
    rootFolder.absolutePath AS root_path,
    folder.pathFromRoot AS path_from_root,
    folder.id_local AS id
FROM main.AgLibraryFolder AS folder
JOIN main.AgLibraryRootFolder AS rootFolder ON rootFolder.id_local == folder.rootFolder;
CREATE UNIQUE INDEX building.lrcat_folder_id_index ON lrcat_folders ( id );
CREATE TABLE building.lrcat_collections AS
SELECT
    collection.name AS name,
    collection.id_local AS id
FROM main.AgLibraryCollection AS collection
WHERE collection.creationId == 'com.adobe.ag.library.collection'
    AND collection.systemOnly == 0;
CREATE UNIQUE INDEX building.lrcat_collection_id_index ON lrcat_collections ( id );
CREATE TABLE building.lrcat_images AS
SELECT
    file.folder AS folder_id,
    file.idx_filename AS file_name,
    file.id_global AS file_uuid,
    image.id_local AS image_id,
    image.id_global AS image_uuid,
    image.colorLabels AS color_labels,
    image.rating AS rating,
    image.pick AS pick_status,
    image.orientation AS orientation,
    COUNT(history_step.hasDevelopAdjustments) FILTER ( WHERE history_step.hasDevelopAdjustments != -1 ) AS edit_count,
    COUNT(history_step.name) FILTER ( WHERE history_step.name LIKE '%Export%' OR history_step.name LIKE '%Publish%' ) AS export_count,
    MAX(history_step.dateCreated) AS last_history_step_timestamp,
    image.aspectRatioCache >= 1.0 AS is_landscape,
    image.colorChannels == 1 AS is_native_monochrome,
    has_smart_preview(file.id_local) AS smart_preview_exists,
    has_original_file(file.id_local) AS file_exists,
    is_develop_text_monochrome(develop_settings.text) AS is_edited_monochrome
FROM main.Adobe_images AS image
LEFT JOIN main.AgLibraryFile AS file ON file.id_local == image.rootFile
LEFT JOIN main.Adobe_imageDevelopSettings AS develop_settings ON develop_settings.image == image.id_local
LEFT JOIN main.Adobe_libraryImageDevelopHistoryStep AS history_step ON history_step.image == image.id_local
WHERE (image.copyCreationTime == -63113817600)
    AND (image.fileFormat == 'RAW' OR image.fileFormat == 'DNG')
GROUP BY image.id_local;
)sql";

// The rest of the index, once the rows its readers could not read are left out.
constexpr std::string_view kIndexKeys = R"sql(
CREATE UNIQUE INDEX building.lrcat_image_id_index ON lrcat_images ( image_id );
CREATE INDEX building.lrcat_image_folder_id_index ON lrcat_images ( folder_id );
CREATE INDEX building.lrcat_image_last_history_step_timestamp_index ON lrcat_images ( last_history_step_timestamp );
CREATE TABLE building.lrcat_collection_images AS
SELECT
    collection_image.collection AS collection_id,
    collection_image.image AS image_id
FROM building.lrcat_images AS images
JOIN main.AgLibraryCollectionImage AS collection_image ON collection_image.image == images.image_id;
CREATE INDEX building.lrcat_collection_images_index ON lrcat_collection_images ( image_id, collection_id );
CREATE INDEX building.lrcat_collection_images_image_id_index ON lrcat_collection_images ( image_id );
CREATE INDEX building.lrcat_collection_images_collection_id_index ON lrcat_collection_images ( collection_id );
)sql";

struct MissingFile {
    std::int64_t id;
    std::string path;
};

// What a reader of the index reads as text, by table: a row where one of these holds a blob,
// a number or no UTF-8 is a bad row of the catalog, and it costs that row alone.
struct TextColumns {
    const char* table;
    // The word for one such row in the warning.
    const char* what;
    // The column whose value names the row in the warning. Deletion goes by rowid instead, so a
    // row with an unusable id can still be removed.
    const char* key;
    std::vector<const char*> columns;
};

// Leaves the bad rows out of the tables just built, each with a warning naming it and why;
// an image whose develop settings were no UTF-8 text reads as NULL for monochrome.
Result<void> leave_out_bad_rows(LrcatConnection& catalog) {
    // These lists must name the text columns as kIndexSchema creates them, since the statements
    // below are put together from them.
    const TextColumns tables[] = {
        {"lrcat_folders", "folder", "id", {"root_path", "path_from_root"}},
        {"lrcat_collections", "collection", "id", {"name"}},
        {"lrcat_images", "image", "image_id", {"file_name", "file_uuid", "image_uuid"}},
    };
    for (const auto& table : tables) {
        const bool images = std::string_view(table.table) == "lrcat_images";
        // For the collections this gives "SELECT rowid AS row_key, id AS row_id, name FROM
        // building.lrcat_collections". The names come from the constants above, never from the
        // catalog, so they can be formatted straight into the SQL.
        std::string sql = fmt::format("SELECT rowid AS row_key, {} AS row_id", table.key);
        for (const char* column : table.columns) sql += fmt::format(", {}", column);
        if (images) sql += ", is_edited_monochrome";
        sql += fmt::format(" FROM building.{}", table.table);
        // Bad rows are collected first and deleted once the scan is over, so the table is not
        // changed under the statement that is reading it.
        std::vector<std::int64_t> bad;
        TAVO_TRY_VOID(detail::run_query(
            catalog, sql, {}, false, "query", [&](const Row& row) -> Result<void> {
                std::optional<std::string> reason;
                for (const char* column : table.columns) {
                    // The optional reader lets NULL pass, so an image without a file row stays in
                    // the index. Only the first bad column is named in the warning.
                    if (!row.get_optional_text(column).ok()) {
                        reason = fmt::format("its {} is not UTF-8 text", column);
                        break;
                    }
                }
                if (!reason && images) {
                    auto grey = row.get_optional_i64("is_edited_monochrome");
                    if (!grey.ok() || !grey->has_value()) {
                        reason = "its develop settings are not UTF-8 text";
                    }
                }
                if (!reason) return {};
                TAVO_TRY(const std::int64_t key, row.get_i64("row_key"));
                const auto id = row.get_i64("row_id");
                TAVO_WARN(kTarget, "Leaving {} {} out of the catalog index: {}", table.what,
                          id.ok() ? std::to_string(*id) : std::string("without an id"), *reason);
                bad.push_back(key);
                return {};
            }));
        const std::string remove =
            fmt::format("DELETE FROM building.{} WHERE rowid = ?1", table.table);
        for (const std::int64_t row : bad) TAVO_TRY_VOID(execute_single(catalog, remove, {row}));
    }
    return {};
}

// Writes the index into `building`, a fresh file beside the index, from the catalog the
// connection has open: the one open that listed its files, so that a catalog renamed over
// while the build runs is not mixed into it.
Result<void> write_index(LrcatConnection& catalog, const fs::path& building,
                         std::shared_ptr<const FilePresenceMap> presence) {
    const std::string& text = building.native();
    // The path goes to SQLite as URI text, so one that is not UTF-8 is refused before anything is
    // created.
    if (!base::is_valid_utf8(text)) return Error("Failed to convert path to string");
    // The index is the user's alone: made 0600 before SQLite, which would make it by the
    // umask, takes the empty file as a new database (its journal takes the file's mode).
    db::keep_database_private(text, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    TAVO_TRY_VOID(execute_single(catalog, "ATTACH DATABASE ?1 AS building;",
                                 {sqlite_file_uri(text) + "?mode=rwc"}));
    TAVO_TRY_VOID(register_file_presence_functions(catalog, std::move(presence)));
    // One transaction, so that every table is read from one state of the catalog while the
    // editor goes on writing it.
    auto written = [&]() -> Result<void> {
        // Order matters inside the transaction: tables first, then the removal of bad rows, then
        // the keys. kIndexKeys fills the collection memberships from lrcat_images, so running it
        // before the removal would keep memberships of images that are no longer there.
        TAVO_TRY_VOID(execute_batch(catalog, "BEGIN;"));
        auto schema = execute_batch(catalog, kIndexSchema);
        if (schema.ok()) schema = leave_out_bad_rows(catalog);
        if (schema.ok()) schema = execute_batch(catalog, kIndexKeys);
        if (!schema.ok()) {
            (void)execute_batch(catalog, "ROLLBACK;");
            // The error that stopped the build is returned, whatever the rollback gave.
            return schema;
        }
        return execute_batch(catalog, "COMMIT;");
    }();
    // Detaching comes after the commit or rollback because SQLite refuses to detach a database
    // with an open transaction. It runs after a failed write too, and the write's error takes
    // precedence over its own.
    auto detached = execute_single(catalog, "DETACH DATABASE building;");
    if (!written.ok()) return written;
    return detached;
}

// One lock per index folder for the whole process: two builds of one catalog would remove
// and write the same files.
class IndexFolderLocks {
  public:
    // Returns a permit once no other build holds this folder. The key is the path as spelled, so
    // callers must name a folder the same way each time; the build gets it from
    // lrcat_index_folder.
    boost::asio::awaitable<std::optional<base::AsyncSemaphore::Permit>> lock(
        const fs::path& folder) {
        std::shared_ptr<base::AsyncSemaphore> held;
        {
            // The guard ends with this block, before the await. A std::mutex must be unlocked by
            // the thread that locked it, and a coroutine may resume on another one.
            std::lock_guard guard(mu_);
            // The map holds weak pointers and so keeps no semaphore alive itself. Expired entries
            // are swept on each call, which stops the map from growing with every folder ever
            // built.
            std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
            auto& slot = locks_[folder.native()];
            held = slot.lock();
            if (!held) {
                held = base::AsyncSemaphore::make(1);
                slot = held;
            }
        }
        co_return co_await held->acquire();
    }

  private:
    std::mutex mu_;
    std::map<std::string, std::weak_ptr<base::AsyncSemaphore>> locks_;
};

IndexFolderLocks& folder_locks() {
    // A function-local static is created once, on first use, even when several threads arrive
    // together, and every build in the process shares it.
    static IndexFolderLocks locks;
    return locks;
}

std::uint64_t nanos_between(IndexProgressStep::Clock::time_point from,
                            IndexProgressStep::Clock::time_point to) {
    // Gives 0 when the end is not after the start, so a clock that steps back cannot wrap to a
    // huge unsigned value. The tick count is used as nanoseconds, which requires a clock with
    // nanosecond ticks.
    return to > from ? static_cast<std::uint64_t>((to - from).count()) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The service's parts

IndexBuildPermit& IndexBuildPermit::operator=(IndexBuildPermit&& other) noexcept {
    // The permit already held is given back before the other is taken over. Without the self
    // check, assigning a permit to itself would give it back.
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void IndexBuildPermit::release() {
    // The owner is cleared before the call, so a permit is given back at most once and a second
    // release does nothing. The pointer is not owning: the semaphore must outlive its permits.
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->give_back();
}

// Takes a free permit at once or joins the end of the queue. Checking for a free permit and
// joining happen under one lock, so a permit given back in between cannot be missed. The wait
// itself is outside the lock, which give_back needs in order to wake the waiter.
boost::asio::awaitable<Result<IndexBuildPermit>> IndexBuildSemaphore::acquire() {
    std::optional<base::oneshot::Receiver<bool>> wait;
    {
        std::lock_guard lock(mu_);
        if (closed_) co_return Error("the index build semaphore is closed");
        if (available_ > 0) {
            --available_;
            co_return IndexBuildPermit(this);
        }
        auto [tx, rx] = base::oneshot::channel<bool>();
        waiting_.push_back(std::move(tx));
        wait.emplace(std::move(rx));
    }
    // A permit is handed over by the one giving it back; false means closed.
    auto granted = co_await base::async_recv(*wait);
    if (!granted.ok() || !*granted) co_return Error("the index build semaphore is closed");
    // available_ is not lowered here, because give_back did not raise it when it handed the permit
    // over. With one permit held and one waiter, the count stays 0 throughout.
    co_return IndexBuildPermit(this);
}

// Offers the permit to the longest waiter first, and the free count rises only when nobody takes
// it.
void IndexBuildSemaphore::give_back() {
    std::lock_guard lock(mu_);
    while (!waiting_.empty()) {
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        if (next.send(true)) return;  // a waiter that gave up takes nothing
    }
    ++available_;
}

// Wakes the waiters with a refusal and makes later calls to acquire fail, even if permits are
// free. Permits already out stay valid and can still be given back.
void IndexBuildSemaphore::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& waiter : waiting_) waiter.send(false);
    waiting_.clear();
}

// An interval of 0 becomes 1, since step divides by it. The time of construction counts as the
// previous report, so the first one comes no sooner than gap after it.
IndexProgressStep::IndexProgressStep(std::size_t interval, LrcatIndexRun run, Clock::time_point t0,
                                     Clock::time_point t1, std::function<Clock::time_point()> now,
                                     Clock::duration gap)
    : interval_(interval == 0 ? 1 : interval),
      run_(std::move(run)),
      t0_(t0),
      t1_(t1),
      previous_(now()),
      now_(std::move(now)),
      gap_(gap) {}

std::optional<LrcatIndexProgress> IndexProgressStep::step(std::size_t position, std::size_t total,
                                                          std::size_t available) {
    // Position counts from 0. With a total of 250 and an interval of 2, positions 0, 2, 4 and so
    // on pass here, and so does 249 as the last one.
    if (position + 1 != total && position % interval_ != 0) return std::nullopt;
    const auto now = now_();
    // The last image must keep the gap too, so a report reaching the total is not certain. Only a
    // report that is issued moves previous_ forward; one held back does not delay the next.
    if (now < previous_ || now - previous_ < gap_) return std::nullopt;
    previous_ = now;
    LrcatIndexProgress progress;
    progress.run = run_;
    progress.run.total_duration = std::chrono::nanoseconds(nanos_between(t0_, now));
    progress.run.indexing_duration = std::chrono::nanoseconds(nanos_between(t1_, now));
    progress.total_image_count = total;
    progress.scanned_image_count = position + 1;
    progress.available_image_count = available;
    return progress;
}

// The file name must match the one place_built_index renames to and the one the folder cleanup
// spares.
fs::path lrcat_index_path(const fs::path& root, const fs::path& catalog_path) {
    return lrcat_index_folder(root, catalog_path) / "index.db";
}

std::string index_building_name(std::string_view index_id) {
    std::string name = "index.db.tmp-";
    // The id is cut to 64 bytes, and bytes outside the plain set become underscores, so it cannot
    // bring a path separator into the name: "a/b:1" gives "index.db.tmp-a_b_1". Different ids can
    // end up with the same name, which the folder lock keeps from clashing.
    for (const char c : index_id.substr(0, 64)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    return name;
}

// ---------------------------------------------------------------------------------------------
// The build

boost::asio::awaitable<Result<HeldIndexBuild>> hold_index_build(const fs::path& folder,
                                                                IndexBuildSemaphore& semaphore) {
    // The folder lock comes first, so that a build waiting for another build of the same catalog
    // does not occupy a service permit meanwhile. If the permit is refused, the folder lock is
    // released on return.
    auto folder_lock = co_await folder_locks().lock(folder);
    if (!folder_lock) co_return Error("Failed to acquire index build semaphore");
    auto permit = co_await semaphore.acquire();
    if (!permit.ok()) co_return Error("Failed to acquire index build semaphore");
    co_return HeldIndexBuild(
        std::make_shared<base::AsyncSemaphore::Permit>(std::move(*folder_lock)),
        std::move(permit).value());
}

// Errors are ignored because this runs after a failure that is already being reported, and a file
// that is not there is no error to fs::remove. The "-journal" name is the one SQLite gives to a
// database's rollback journal.
void remove_built_index(const fs::path& folder, const std::string& building_name) {
    std::error_code ec;
    fs::remove(folder / building_name, ec);
    fs::remove(folder / (building_name + "-journal"), ec);
}

// Call this with the folder lock held and every connection to the built file closed. Both names
// lie in one folder, so the rename replaces index.db in a single step. If it fails, the built file
// is removed and the old index stays.
Result<void> place_built_index(const fs::path& folder, const std::string& building_name) {
    std::error_code ec;
    fs::rename(folder / building_name, folder / "index.db", ec);
    if (ec) {
        remove_built_index(folder, building_name);
        return Error(ec.message()).context("Failed to build index for .lrcat");
    }
    return {};
}

// The caller must hold the folder lock and the permit throughout. On success the finished index is
// left under its temporary name for the caller to place; on failure it is removed here. t0 is when
// the build was asked for and t1 when the locks were obtained. The request and services are
// references, so they must live until the coroutine ends.
boost::asio::awaitable<LrcatIndexCompletion> build_held_index(
    const LrcatIndexRequest& request, IndexBuildServices& services,
    IndexProgressStep::Clock::time_point t0, IndexProgressStep::Clock::time_point t1) {
    const Span span(Level::Info, kTarget, "build_index_and_scan_for_files");
    LrcatIndexCompletion completion;
    completion.run.batch_id = request.index_batch_id;
    completion.run.requested_at = request.requested_at;
    completion.run.lrcat_file = request.lrcat_path.native();
    const fs::path folder = lrcat_index_folder(services.index_root_folder, request.lrcat_path);
    const std::string building_name = index_building_name(request.index_id);
    const fs::path building = folder / building_name;
    // Until the folder is prepared this build has written nothing there, so a failure before that
    // has nothing to remove.
    bool prepared_folder = false;
    const auto finish = [&](std::variant<LrcatIndexSuccess, LrcatIndexFailure> outcome) {
        const auto end = services.now();
        completion.run.total_duration = std::chrono::nanoseconds(nanos_between(t0, end));
        completion.run.indexing_duration = std::chrono::nanoseconds(nanos_between(t1, end));
        completion.outcome = std::move(outcome);
        return completion;
    };
    const auto failure = [&](const Error& error) {
        if (prepared_folder) remove_built_index(folder, building_name);
        return finish(LrcatIndexFailure{error.message(), error.chain()});
    };

    auto prepare = [folder]() -> Result<void> {
        // 0700, with the parents it lacks: the indexes are the user's alone.
        std::error_code ec = base::make_private_folder(folder);
        if (ec) return Error(ec.message());
        // Everything but the index itself goes: what an earlier build left half-written and
        // whatever else lies in the folder. The index stays for the readers that have it open
        // until the new one is renamed over it.
        const auto removal_failed = [&folder](const std::error_code& error) {
            return Error::format("Failed to remove existing .lrcat index at {}: {}",
                                 base::debug_quoted(folder.native()), error.message());
        };
        // The names are collected before anything is deleted, because removing entries while a
        // directory_iterator walks the folder can upset the walk.
        std::vector<fs::path> leftovers;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() != "index.db") leftovers.push_back(it->path());
        }
        if (ec) return removal_failed(ec);
        for (const auto& leftover : leftovers) {
            fs::remove_all(leftover, ec);  // a link goes as a link, never followed
            if (ec) return removal_failed(ec);
        }
        return {};
    };
    if (auto prepared = co_await base::run_blocking(services.blocking, std::move(prepare),
                                                    "lrcat_index_prepare");
        !prepared.ok()) {
        co_return failure(prepared.error());
    }
    prepared_folder = true;

    auto collected = co_await collect_files(services.blocking, request.lrcat_path);
    if (!collected.ok()) {
        co_return failure(
            std::move(collected).error().context("Failed to get file list for .lrcat indexing"));
    }
    // The connection is shared with the blocking steps. A retry in one step replaces the object
    // behind the pointer, so the next step goes on with the newer connection.
    auto catalog = std::make_shared<LrcatConnection>(std::move(collected->connection));
    std::vector<LrcatFileToScan> files = std::move(collected->files);
    // The connection that listed the files serves the whole build; only a retry after a
    // malformed read opens the catalog afresh.
    auto read_statistics = [catalog, path = request.lrcat_path]() {
        bool first = true;
        return read_retrying_malformed([&]() -> Result<CatalogStatistics> {
            if (std::exchange(first, false)) return catalog_statistics(*catalog);
            TAVO_TRY(LrcatConnection fresh, LrcatConnection::open_to_build_from(path));
            *catalog = std::move(fresh);
            return catalog_statistics(*catalog);
        });
    };
    auto stats = co_await base::run_blocking(services.blocking, std::move(read_statistics),
                                             "lrcat_statistics");
    if (!stats.ok()) co_return failure(stats.error());

    LrcatIndexStart start;
    start.run = completion.run;
    start.run.total_duration = std::chrono::nanoseconds(nanos_between(t0, services.now()));
    start.run.indexing_duration = std::chrono::nanoseconds(nanos_between(t1, services.now()));
    start.catalog_root_folder_paths = stats->root_folder_paths;
    start.catalog_folder_count = stats->folder_count;
    start.catalog_collection_count = stats->collection_count;
    // The total is the number of files listed for scanning, the same figure that progress and
    // success report, and not one taken from the statistics.
    start.total_image_count = files.size();
    start.history_step_count_corvel = stats->corvel_history_count;
    start.history_step_count_varnel = stats->varnel_history_count;
    start.total_starred_images = stats->starred_count;
    start.total_colored_images = stats->colored_count;
    start.total_flag_images = stats->flagged_count;
    // The start is announced before the first file check, and a publisher that fails ends the
    // build. Without a publisher this step is skipped.
    if (services.publish_start) {
        if (auto sent = co_await services.publish_start(start); !sent.ok()) {
            co_return failure(sent.error());
        }
    }

    // Taken now because the list is moved into the check stream below and must not be read after
    // that.
    const std::size_t total = files.size();
    // Aims at about a hundred reports: 2500 images give an interval of 25, and fewer than 200 give
    // 1. The gap can thin them out further.
    IndexProgressStep progress(std::max<std::size_t>(total / 100, 1), completion.run, t0, t1,
                               services.now, services.progress_gap);
    auto presence = std::make_shared<FilePresenceMap>();
    presence->reserve(total);
    LrcatIndexSuccess success;
    success.total_image_count = total;
    {
        const Span build_span(Level::Info, kTarget, "build_index");
        // Maps each image id to its place in the catalog's list. It has to be filled before the
        // files are moved away.
        std::unordered_map<std::int64_t, std::size_t> list_order;
        list_order.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) list_order.emplace(files[i].id, i);
        FileCheckStream checks(co_await boost::asio::this_coro::executor, services.blocking,
                               std::move(files));
        std::optional<Error> refused;
        // Checks end in any order; the missing images are reported in the catalog's order.
        std::vector<std::pair<std::size_t, MissingCatalogImage>> missing;
        while (auto check = co_await checks.next()) {
            const auto& path = check->file.original_file_path;
            if (check->presence.original) {
                TAVO_TRACE(kTarget, "file to scan '{}' has original file", debug_text(check->file));
                // An image counts as available with its original or, failing that, with a smart
                // preview; it is missing only when it has neither.
                ++success.available_image_count;
            } else if (check->presence.smart_preview) {
                TAVO_TRACE(kTarget, "file to scan '{}' has smart preview", debug_text(check->file));
                ++success.available_image_count;
            } else {
                TAVO_TRACE(kTarget, "file to scan '{}' is missing", debug_text(check->file));
                missing.emplace_back(list_order[check->file.id],
                                     MissingCatalogImage{check->file.id, path});
            }
            if (auto item = progress.step(check->position, total, success.available_image_count);
                item && services.publish_progress) {
                if (auto sent = co_await services.publish_progress(*item); !sent.ok()) {
                    refused = sent.error();
                    break;
                }
            }
            (*presence)[check->file.id] = check->presence;
        }
        if (refused) {
            // Leaving the loop early means that checks may be unfinished, so the stream is drained
            // before the failure is returned.
            co_await checks.drain();
            co_return failure(refused->context("Failed to build index for .lrcat"));
        }
        // Sorted by list position alone: images found missing at places 5 and then 2 are reported
        // as 2, 5.
        std::sort(missing.begin(), missing.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [position, image] : missing) success.missing_images.push_back(std::move(image));
    }

    auto write =
        [building, catalog, catalog_path = request.lrcat_path,
         map = std::shared_ptr<const FilePresenceMap>(std::move(presence))]() -> Result<void> {
        std::error_code ec;
        bool first = true;
        auto written = read_retrying_malformed([&]() -> Result<void> {
            // Each attempt starts without the file, since tables left by an earlier attempt would
            // make CREATE TABLE fail.
            fs::remove(building, ec);
            // The first attempt keeps the current connection, which may already be a fresh one if
            // the statistics were retried. Later attempts open another.
            if (!std::exchange(first, false)) {
                TAVO_TRY(LrcatConnection fresh, LrcatConnection::open_to_build_from(catalog_path));
                *catalog = std::move(fresh);
            }
            return write_index(*catalog, building, map);
        });
        if (!written.ok())
            return std::move(written).error().context("Failed to build index for .lrcat");
        return {};
    };
    auto built =
        co_await base::run_blocking(services.blocking, std::move(write), "lrcat_index_write");
    // Counting needs only the built file, so the coroutine lets go of the catalog here.
    catalog.reset();
    if (!built.ok()) co_return failure(built.error());

    // Counted in the built file, which is the index once placed.
    auto counts = [building, request]() -> Result<std::array<std::optional<std::uint64_t>, 4>> {
        std::array<std::optional<std::uint64_t>, 4> out;
        const std::string quoted = base::debug_quoted(building.native());
        auto index = LrcatConnection::open(building);
        if (!index.ok()) {
            TAVO_WARN(kTarget, "Failed to open .lrcat index file at {}: {}", quoted,
                      index.error().chain());
            return std::move(index).error();
        }
        // The order here fixes the positions read back below: 0 available, 1 total, 2 edited, 3
        // exported and edited.
        const std::array<std::pair<const LrcatFilteringOptions*, const char*>, 4> sets = {{
            {&request.catalogs_available_image_count_filter_options, "available"},
            {&request.catalogs_image_count_filter_options, "total"},
            {&request.catalogs_edited_image_count_filter_options, "edited"},
            {&request.catalogs_exports_and_edited_image_count_filter_options,
             "exported and edited"},
        }};
        for (std::size_t i = 0; i < sets.size(); ++i) {
            auto counted = filter_images(*index, {}, *sets[i].first);
            if (counted.ok()) {
                // A negative count is raised to 0 first, since the cast would turn it into a huge
                // unsigned number.
                out[i] = static_cast<std::uint64_t>(
                    std::max<std::int64_t>(counted->unique_images_count, 0));
            } else {
                TAVO_WARN(kTarget, "Failed to count {} images in .lrcat index file at {}: {}",
                          sets[i].second, quoted, counted.error().chain());
            }
        }
        return out;
    };
    auto counted =
        co_await base::run_blocking(services.blocking, std::move(counts), "lrcat_index_count");
    if (!counted.ok()) co_return failure(counted.error());
    success.analytics_catalogs_available_image_count = (*counted)[0];
    success.analytics_catalogs_image_count = (*counted)[1];
    success.analytics_edited_images_count = (*counted)[2];
    success.analytics_exports_and_edited_images_count = (*counted)[3];
    co_return finish(std::move(success));
}

// Takes the locks, builds, and places the index. The locks stay held in this frame until the
// rename is over, so no other build of the catalog can clear the folder in between. The request is
// taken by value so that it lives as long as the coroutine.
boost::asio::awaitable<LrcatIndexCompletion> build_index_and_scan_for_files(
    LrcatIndexRequest request, IndexBuildServices& services) {
    // Read before waiting for the locks, while the second time is read after them. A wait of 3 s
    // and a build of 10 s give a total of 13 s and an indexing time of 10 s.
    const auto t0 = services.now();
    const fs::path folder = lrcat_index_folder(services.index_root_folder, request.lrcat_path);
    auto held = co_await hold_index_build(folder, services.semaphore);
    if (!held.ok()) {
        // No build ran, so only the total duration is filled in, which here is the time spent
        // waiting.
        LrcatIndexCompletion completion;
        completion.run.batch_id = request.index_batch_id;
        completion.run.requested_at = request.requested_at;
        completion.run.lrcat_file = request.lrcat_path.native();
        completion.run.total_duration = std::chrono::nanoseconds(nanos_between(t0, services.now()));
        completion.outcome = LrcatIndexFailure{held.error().message(), held.error().chain()};
        co_return completion;
    }
    LrcatIndexCompletion completion =
        co_await build_held_index(request, services, t0, services.now());
    // Only a successful build has a file to place. If the rename fails, the outcome turns into a
    // failure, but the durations already measured are kept.
    if (std::holds_alternative<LrcatIndexSuccess>(completion.outcome)) {
        auto placed = place_built_index(folder, index_building_name(request.index_id));
        if (!placed.ok()) {
            completion.outcome =
                LrcatIndexFailure{placed.error().message(), placed.error().chain()};
        }
    }
    co_return completion;
}

}  // namespace tavo::rurerizivo::lrcat_query
