// Starting an import: the checks, the stores, and the launch of its task and backup.

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "data/json_text.hpp"
#include "engine/db/project_store.hpp"
#include "engine/ingest/ingest_operator.hpp"
#include "engine/ingest/ingestion_status.hpp"
#include "engine/ingest/project_paths.hpp"
#include "engine/scan/scanner/scanner.hpp"
#include "engine/sse/ingest_events.hpp"
#include "query/ingest.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "tavo_revera_engin::operators::ingest";

// Both contexts wrap the pool's own error, so a failure reads the same from every job here that
// needs a connection: the project read, the store, the cleanup and the backup's settling.
base::Result<::tavo::db::PooledConnection> operator_connection(::tavo::db::ConnectionPool& pool) {
    auto conn = pool.get();
    if (!conn.ok()) {
        return std::move(conn)
            .error()
            .context("Failed to get a DB connection")
            .context("Failed to get DB connection in ingest operator");
    }
    return conn;
}

// Used twice by a start: to find the folder of a project that is already stored, and after the
// store to hand the launch the project as its row now reads.
base::Result<data::Project> read_project(::tavo::db::Connection& conn, const base::Uuid& id) {
    auto row = engine::db::load_project_by_id(conn, id);
    if (!row.ok())
        return std::move(row).error().context("Failed to retrieve project linked to ingestion");
    return std::move(row->project);
}

}  // namespace

// Never fails: no text, text that does not read within the size limit and JSON that is not an
// array all give an empty list, which callers take as no backup asked for.
std::vector<std::string> backup_list(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    const auto read = base::json::read(*text, {data::kMaxStoredJsonBytes});
    if (!read.ok() || !read->is_array()) return out;
    const nlohmann::json& json = *read;
    for (const auto& e : json) {
        // One entry that is not a string voids the whole list, also the entries already read:
        // ["/a", 3] gives nothing, not "/a".
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

namespace {

// A destination that stays inside the project: an absolute one by where it lies, a
// relative one as long as no ".." is left once it is read on paper.
bool destination_inside(const std::string& destination, const fs::path& folder) {
    // An empty destination names no folder below the project, so there is nothing that could lead
    // out of it.
    if (destination.empty()) return true;
    if (destination.starts_with('/')) return relative_to_project(destination, folder).has_value();
    // Normalising first lets a ".." that cancels out pass: "a/../b" becomes "b" and is accepted,
    // while "a/../../b" becomes "../b" and is refused.
    for (const auto& part : fs::path(destination).lexically_normal())
        if (part == "..") return false;
    return true;
}

// The stored ingestion that still holds one of the request's photos (by id, or by its path
// on the card), if any: posting that photo again is no new import but an unfinished one.
base::Result<std::optional<base::Uuid>> unfinished_holder(::tavo::db::Connection& conn,
                                                          const StartRequest& request) {
    // The inner join counts a staged photo only when it is linked to an ingestion, as the answer
    // is that ingestion's id. The one statement is prepared once and run for each photo.
    TAVO_TRY(auto stmt, conn.prepare("SELECT ingestions_assets.ingestion_id FROM assets_to_ingest "
                                     "INNER JOIN ingestions_assets ON ingestions_assets.asset_id = "
                                     "assets_to_ingest.id WHERE assets_to_ingest.id = ?1 OR "
                                     "assets_to_ingest.path = ?2 LIMIT 1"));
    for (const auto& item : request.items) {
        for (std::size_t i = 0; i < item.assets.size(); ++i) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset comes before the binds in every round.
            TAVO_TRY_VOID(stmt.reset());
            TAVO_TRY_VOID(stmt.bind_blob(1, item.assets.id(i).bytes()));
            TAVO_TRY_VOID(stmt.bind_text(2, item.assets.path(i)));
            TAVO_TRY(const bool row, stmt.step());
            if (!row) continue;
            TAVO_TRY(auto id, base::Uuid::from_slice(stmt.column_blob(0)));
            // The first holder found is enough, since one is all it takes to refuse the request;
            // the remaining photos are not looked up.
            return std::optional<base::Uuid>(id);
        }
    }
    return std::optional<base::Uuid>();
}

// A photo of the request that another project already holds under the same id: the card's
// listing was used for an import before. The id names one photo only, so the request can
// only be refused; listing the card again gives it new ids.
base::Result<std::optional<std::pair<base::Uuid, base::Uuid>>> imported_elsewhere(
    ::tavo::db::Connection& conn, const StartRequest& request) {
    TAVO_TRY(auto stmt, conn.prepare("SELECT project_id FROM assets WHERE id = ?1 LIMIT 1"));
    for (const auto& item : request.items) {
        for (std::size_t i = 0; i < item.assets.size(); ++i) {
            TAVO_TRY_VOID(stmt.reset());
            TAVO_TRY_VOID(stmt.bind_blob(1, item.assets.id(i).bytes()));
            TAVO_TRY(const bool row, stmt.step());
            if (!row) continue;
            TAVO_TRY(auto project, base::Uuid::from_slice(stmt.column_blob(0)));
            // A photo this same project already holds is no reason to refuse, so the search goes
            // on to the next photo.
            if (project == request.project_id) continue;
            return std::optional(std::pair(item.assets.id(i), project));
        }
    }
    return std::optional<std::pair<base::Uuid, base::Uuid>>();
}

// Runs both checks and then all inserts in one transaction: the project if it is new, then for
// each ingestion its row, its photos with their files, and last the links between them. An error
// returned anywhere inside leaves the function with nothing of the request stored.
base::Result<void> store(::tavo::db::Connection& conn, const StartRequest& request) {
    // An immediate transaction takes SQLite's write lock before the first read, so no other writer
    // can stage or import one of these photos between the checks and the inserts.
    return query::with_immediate_transaction(conn, [&]() -> base::Result<void> {
        TAVO_TRY(const auto holder, unfinished_holder(conn, request));
        if (holder) {
            return base::Error(
                fmt::format("The unfinished ingestion {} already holds photos of this request: "
                            "resume or delete it first",
                            holder->to_simple()),
                409);
        }
        TAVO_TRY(const auto elsewhere, imported_elsewhere(conn, request));
        if (elsewhere) {
            return base::Error(
                fmt::format("The photo {} of this request was imported into the project {} "
                            "already: list the card again to import it here",
                            elsewhere->first.to_hyphenated(), elsewhere->second.to_hyphenated()),
                409);
        }
        // The project goes in before the ingestions because their rows name it. For a project that
        // is already stored the request carries no record and this is passed over.
        if (request.project) TAVO_TRY_VOID(engine::db::insert_project(conn, *request.project));
        for (const auto& item : request.items) {
            if (auto r = query::ingest::insert_ingestion_query(conn, item.ingestion); !r.ok())
                return std::move(r).error().context("Failed to persist ingestion job to database");
            // A run of photos at a time made whole: a whole card's would take several times
            // what the packed request holds.
            constexpr std::size_t kPhotosStagedTogether = 512;
            // Gathers the ids over all the runs of photos, as the links are written once per
            // ingestion after its last run.
            std::vector<base::Uuid> ids;
            ids.reserve(item.assets.size());
            for (std::size_t from = 0; from < item.assets.size(); from += kPhotosStagedTogether) {
                // The last run is cut to what is left: 1300 photos go in as 0 to 512, 512 to 1024
                // and 1024 to 1300.
                const std::size_t to = std::min(item.assets.size(), from + kPhotosStagedTogether);
                std::vector<data::IngestAsset> assets;
                std::vector<std::vector<data::File>> files;
                assets.reserve(to - from);
                files.reserve(to - from);
                for (std::size_t i = from; i < to; ++i) {
                    auto pending = item.assets[i];
                    // The id is taken before the asset is moved from on the next line. Assets and
                    // files are filled in step, so files[n] holds the files of assets[n].
                    ids.push_back(pending.asset.id);
                    assets.push_back(std::move(pending.asset));
                    files.push_back(std::move(pending.files));
                }
                auto staged = query::ingest::insert_assets_to_ingest(conn, assets);
                if (staged.ok()) {
                    // Files are tried only once their photos are in, and a failure here is put
                    // into `staged` so that both inserts share the error path below.
                    if (auto f = query::ingest::insert_files_to_ingest(conn, files); !f.ok())
                        staged = std::move(f).error();
                }
                if (!staged.ok()) {
                    return std::move(staged).error().context(
                        "Failed to persist ingestion assets to database");
                }
            }
            // The links come last because they name both the ingestion and the photos, which have
            // to be stored by then.
            if (auto r = query::ingest::insert_ingestions_assets(conn, item.ingestion.id, ids);
                !r.ok()) {
                return std::move(r).error().context(
                    "Failed to persist ingestion asset relationships to database");
            }
            TAVO_DEBUG(kTarget, "Successfully persisted ingestion {}", item.ingestion.id);
        }
        return {};
    });
}

}  // namespace

// Splits the backup destinations of all ingestions into those to use and those to leave out. Order
// decides: with the project in /p, the list /p/b, /x, /x/y, /z keeps /x and /z, and had /x/y come
// before /x it would be the one kept.
BackupPartition partition_backup_destinations(const std::vector<IngestRequestItem>& items,
                                              const fs::path& project_folder) {
    BackupPartition out;
    // Looks in both lists, so a destination named by several ingestions is judged, warned about
    // and listed once.
    const auto seen = [&](const fs::path& p) {
        return std::find(out.kept.begin(), out.kept.end(), p) != out.kept.end() ||
               std::find(out.skipped.begin(), out.skipped.end(), p) != out.skipped.end();
    };
    for (const auto& item : items) {
        for (const auto& text : backup_list(item.ingestion.backup_destinations)) {
            const fs::path d(text);
            if (seen(d)) continue;
            // Asked both ways round, since a backup folder inside the project and a project inside
            // the backup folder are equally an overlap.
            bool overlaps = relative_to_project(d, project_folder).has_value() ||
                            relative_to_project(project_folder, d).has_value();
            // Compares with the kept destinations only: one that was skipped receives no copy and
            // so does not stand in the way of a later one.
            for (const auto& k : out.kept) {
                if (overlaps) break;
                overlaps =
                    relative_to_project(d, k).has_value() || relative_to_project(k, d).has_value();
            }
            if (overlaps) {
                TAVO_WARN(kTarget,
                          "Skipping backup destination {}: it overlaps the working folder or "
                          "another backup",
                          text);
                out.skipped.push_back(d);
            } else {
                out.kept.push_back(d);
            }
        }
    }
    return out;
}

// Starts the backup, then the import task, and enters the task in the table. The caller must hold
// the table's lock, have found nothing running for the project and have stored the ingestions; the
// lock also keeps others from seeing the project before its entry is filled in.
void IngestOperator::launch(const IngestRuntime& runtime, RunningIngestions::Locked& table,
                            std::vector<IngestRequestItem> items, const data::Project& project,
                            const std::vector<fs::path>& kept) {
    // Drawn before the backup registers, so nothing can fail after it has.
    const base::Uuid run_id = base::Uuid::new_v4();
    // The total and the ids below are read from `items` before it is moved into the task's inputs,
    // after which it holds nothing to count.
    std::uint64_t total_assets = 0;
    for (const auto& item : items) total_assets += item.assets.size();
    auto& blocking = *runtime.blocking;
    BackupServices backup_services{runtime.executor,
                                   &blocking,
                                   runtime.notifier,
                                   running_,
                                   copier_ ? copier_
                                           : std::make_shared<LocalFileCopier>(
                                                 blocking, runtime.backup_options.test_hold_named),
                                   runtime.backup_options,
                                   {}};
    // The ingestions stay stored until their second copy has ended too: a kill before then
    // leaves them listed as incomplete, and their resume completes the backup.
    std::vector<base::Uuid> ingestion_ids;
    for (const auto& item : items) ingestion_ids.push_back(item.ingestion.id);
    // Owns its pool handle and its list of ids, since it is called after this function has
    // returned. `whole` decides whether the rows are removed or marked as interrupted.
    backup_services.settle = [pool = ::tavo::db::ConnectionPool(registry_->pool),
                              ingestion_ids](bool whole) mutable -> base::Result<void> {
        TAVO_TRY(auto conn, operator_connection(pool));
        return settle_backed_up_ingestions(*conn, ingestion_ids, whole);
    };
    auto backup = start_background_backup(backup_services, table, project.id, project.path,
                                          total_assets, kept);
    // Two ends of one run: `task` goes into the table for others to look at, `mark` goes with the
    // coroutine and shows that it still runs.
    auto [task, mark] = SpawnedTask::make();
    std::function<void(const base::Uuid&, std::shared_ptr<scan::IngestFeed>)> enqueue;
    // Without a scanner `enqueue` stays an empty function, which has to be tested before it is
    // called.
    if (scanner_) {
        enqueue = [scanner = scanner_](const base::Uuid& id,
                                       std::shared_ptr<scan::IngestFeed> feed) {
            (void)scanner->enqueue_ingestion(id, std::move(feed));
        };
    }
    IngestionTaskInputs inputs{std::move(items),
                               IngestProject{project.id, project.path},
                               ::tavo::db::ConnectionPool(registry_->pool),
                               &blocking,
                               runtime.notifier,
                               std::move(enqueue),
                               running_,
                               run_id,
                               std::nullopt,
                               std::nullopt,
                               runtime.test_hold_import_named};
    if (backup) inputs.backup.emplace(std::move(*backup));
    // The second hold has to be taken before `mark` is moved into the inputs. It keeps the run
    // marked as going on when the task has dropped its own hold, until the wrapper below is done.
    auto outer = mark.share();
    inputs.mark.emplace(std::move(mark));
    // The task's exception is recorded before its end is seen, so that a stop waiting for
    // the end can tell an abort from a failure.
    auto guarded = [](IngestionTaskInputs in,
                      SpawnedTask::Running guard) -> boost::asio::awaitable<void> {
        try {
            co_await run_ingestion_task(std::move(in));
        } catch (const std::exception& e) {
            guard.record_panic(e.what());
            throw;
        }
    };
    (void)base::spawn_task(runtime.executor, guarded(std::move(inputs), std::move(outer)),
                           "ingestion");
    // Creates the entry if there is none and otherwise sets just these two fields, so anything
    // else already entered for the project stays.
    auto& entry = table.map()[project.id];
    entry.task = task;
    entry.run_id = run_id;
}

// Checks the request, stores it and launches it, in the numbered order. What is refused up to step
// 5 has written nothing. The table's lock is not held during the slow work, hence the second check
// at the end and the removal of the rows when it fails.
boost::asio::awaitable<base::Result<StartResult>> IngestOperator::start(
    const IngestRuntime& runtime, StartRequest request) {
    auto& blocking = *runtime.blocking;
    auto pool = ::tavo::db::ConnectionPool(registry_->pool);

    // 1. The project folder.
    fs::path folder;
    // A new project has no row yet, so its folder comes from the request; a known one is looked
    // up, on the blocking pool because that is database work.
    if (request.project) {
        folder = request.project->path;
    } else {
        auto read = [pool, id = request.project_id]() mutable -> base::Result<data::Project> {
            TAVO_TRY(auto conn, operator_connection(pool));
            return read_project(*conn, id);
        };
        auto project = co_await base::run_blocking(blocking, std::move(read), "ingest_project");
        if (!project.ok()) co_return std::move(project).error();
        folder = project->path;
    }

    // 2. Nothing runs for the project.
    {
        // The lock is let go at the end of this block. This check just spares a request that would
        // be refused anyway the space check and the store.
        auto table = co_await running_->lock();
        if (table.is_running(request.project_id))
            co_return base::Error(kAlreadyRunningMessage, 409);
    }

    // 3. and 4. Backup destinations and free space.
    const auto partition = partition_backup_destinations(request.items, folder);
    StartResult result;
    if (request.check_available_space) {
        std::vector<std::string> files;
        for (const auto& item : request.items)
            for (std::size_t i = 0; i < item.assets.size(); ++i)
                for (auto& path : item.assets.file_paths(i)) files.push_back(std::move(path));
        auto checked = co_await check_ingest_space(blocking, runtime.volumes, std::move(files),
                                                   folder, partition.kept);
        // A check that could not be made does not stop the import: it is logged and `ingest_size`
        // stays unset in the result. Only problems it did find refuse the request.
        if (!checked.ok()) {
            TAVO_WARN(kTarget, "Space check failed, skipping: {}", checked.error().message());
        } else if (!checked->problems.empty()) {
            // Starts at 0 and adds up the missing bytes of each volume that is too small: two
            // volumes short of 5 GB and 7 GB give 12 GB. Problems of another kind add nothing but
            // are still listed.
            InsufficientStorage kind{0, checked->ingest_size, checked->problems};
            for (const auto& p : kind.problems)
                if (p.insufficient) kind.space_required += p.insufficient->additional_bytes;
            TAVO_WARN(kTarget,
                      "Insufficient storage to perform ingestion: {} target volume(s) failed, {}b "
                      "to free for a {}b ingest: {}",
                      kind.problems.size(), kind.space_required, kind.ingest_size,
                      volume_problems_debug(kind.problems));
            co_return base::Error("Insufficient storage to perform ingestion", 507)
                .with_kind(std::move(kind));
        } else {
            result.ingest_size = checked->ingest_size;
        }
    }

    // 5. Destinations inside the project.
    for (const auto& item : request.items) {
        if (item.ingestion.destination &&
            !destination_inside(*item.ingestion.destination, folder)) {
            co_return base::Error(
                "One or more destination paths are not within the project directory", 400);
        }
    }

    // 6. Store, all or nothing.
    // The job shares the request rather than copying it: a whole card's is hundreds of
    // megabytes. It is taken back once the job is done with it.
    auto shared = std::make_shared<StartRequest>(std::move(request));
    auto stored_job = [pool, shared]() mutable -> base::Result<data::Project> {
        TAVO_TRY(auto conn, operator_connection(pool));
        TAVO_TRY_VOID(store(*conn, *shared));
        // Read after the transaction has ended, over the same connection, so a new project and a
        // known one reach the launch by the same way.
        return read_project(*conn, shared->project_id);
    };
    auto project = co_await base::run_blocking(blocking, std::move(stored_job), "ingest_store");
    request = std::move(*shared);
    shared.reset();
    if (!project.ok()) co_return std::move(project).error();

    // 7. The backup destinations left out.
    if (!partition.skipped.empty()) {
        std::vector<std::string> skipped;
        for (const auto& p : partition.skipped) skipped.push_back(p.native());
        // Sent only after the store has succeeded, so a refused request announces no skipped
        // backups.
        sse::notify_ingest_backups_skipped(*runtime.notifier, request.project_id, skipped);
    }

    // 8. and 9. The second check and the launch, under one hold of the table.
    {
        auto table = co_await running_->lock();
        if (!table.is_running(request.project_id)) {
            // Copied into the result before the items are moved into the launch. They are moved in
            // this branch alone, so the cleanup below can still read their ids.
            for (const auto& item : request.items) result.ingestions.push_back(item.ingestion);
            launch(runtime, table, std::move(request.items), *project, partition.kept);
            TAVO_DEBUG(kTarget, "Spawned ingestion task for project {}", request.project_id);
            co_return result;
        }
    }

    // Another start won while this one stored: its own rows go again.
    auto cleanup = [pool, ids = [&] {
        std::vector<base::Uuid> v;
        for (const auto& item : request.items) v.push_back(item.ingestion.id);
        return v;
    }()]() mutable -> base::Result<void> {
        TAVO_TRY(auto conn, operator_connection(pool));
        return query::with_immediate_transaction(*conn, [&]() -> base::Result<void> {
            for (const auto& id : ids) {
                if (auto r = query::ingest::remove_ingestion(*conn, id); !r.ok()) {
                    return std::move(r).error().context(fmt::format(
                        "Failed to clean up ingestion {} after rejecting a concurrent start", id));
                }
            }
            return {};
        });
    };
    auto cleaned = co_await base::run_blocking(blocking, std::move(cleanup), "ingest_cleanup");
    // A failed cleanup is reported in place of the 409, as rows of the refused start may then
    // still be stored.
    if (!cleaned.ok()) co_return std::move(cleaned).error();
    co_return base::Error(kAlreadyRunningMessage, 409);
}

}  // namespace tavo::engine::ingest
