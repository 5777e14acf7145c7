// The operations on ingestions that already exist: the incomplete list, interrupt, delete
// and resume.

#include <unordered_map>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/db/project_store.hpp"
#include "engine/ingest/ingest_operator.hpp"
#include "engine/ingest/ingestion_status.hpp"
#include "engine/sse/ingest_events.hpp"
#include "query/ingest.hpp"

namespace tavo::engine::ingest {
namespace {

// Carries out the operations on stored ingestions, with the database work of each running as a job
// on the blocking pool and the coroutine waiting for its result. Interrupt and delete take the
// running entry out under the table's lock, wait without the lock until the work has ended, change
// the database, then lock again to finish the stopping. Resume goes the other way: it loads what
// is still waiting, then launches it under the lock. The table is keyed by project, so stopping
// one ingestion stops whatever runs for its whole project.
constexpr const char* kControlTarget = "tavo_revera_engin::operators::ingest";

// Called inside the blocking jobs, so waiting for a connection never holds up the coroutine's
// executor. Both contexts are added here so that each operation reports a failed connection in the
// same words.
base::Result<::tavo::db::PooledConnection> control_connection(::tavo::db::ConnectionPool& pool) {
    auto conn = pool.get();
    if (!conn.ok()) {
        return std::move(conn)
            .error()
            .context("Failed to get a DB connection")
            .context("Failed to get DB connection in ingest operator");
    }
    return conn;
}

// Stops what a table entry held and waits until the task and the backup have ended.
boost::asio::awaitable<void> stop_held(IngestionHandle held) {
    // The handle is taken by value, so the coroutine owns the task and the backup across its
    // waits, whatever happens to the table meanwhile. Either part may be absent.
    if (held.task) {
        held.task->abort();
        // The abort alone does not mean the task has ended. Waiting on its token comes before
        // reading the panic, and lets callers change the database knowing the task is over.
        co_await base::async_wait(held.task->ended_token());
        if (auto panic = held.task->panic())
            TAVO_WARN(kControlTarget, "Aborted ingest task had panicked: {}", *panic);
    }
    if (held.backup) co_await stop_backup(*held.backup);
}

// Stores every ingestion of the project as interrupted, in the store's order; the first
// failing update ends the walk.
base::Result<void> mark_project_interrupted(::tavo::db::Connection& conn,
                                            const base::Uuid& project_id,
                                            const std::optional<base::Uuid>& except) {
    auto ingestions = query::ingest::select_ingestions_for_project(conn, project_id);
    if (!ingestions.ok()) {
        return std::move(ingestions)
            .error()
            .context(fmt::format("Failed to fetch ingestions for project {}",
                                 project_id.to_hyphenated()));
    }
    for (const auto& in : *ingestions) {
        // Delete passes the id it has just removed, which needs no status any more; interrupt
        // passes nothing and so leaves none out.
        if (except && in.id == *except) continue;
        auto r = query::ingest::update_ingestion_status_query(conn, in.id,
                                                              data::IngestStatus::Interrupted);
        if (!r.ok())
            return std::move(r).error().context(
                fmt::format("Failed to interrupt ingestion {}", in.id));
    }
    return {};
}

// Builds one item per ingestion from the photos and files the queries return. It is all or
// nothing: if the second of two ingestions is not interrupted, the first one's loaded photos are
// dropped and the caller gets the 400.
base::Result<std::vector<IngestRequestItem>> load_resumed_ingestions(
    ::tavo::db::Connection& conn, const std::vector<data::Ingestion>& ingestions) {
    std::vector<IngestRequestItem> out;
    for (const auto& in : ingestions) {
        if (in.status != data::IngestStatus::Interrupted) {
            return base::Error(
                fmt::format("Ingestion isn't in the Interrupted state so it can't be resumed. "
                            "Actual state: {}",
                            ingest_status_name(in.status)),
                400);
        }
        const auto context = fmt::format("Failed to get assets for ingestion {}", in.id);
        auto assets = query::ingest::select_ingestion_assets(conn, in.id);
        if (!assets.ok()) return std::move(assets).error().context(context);
        // The ids are gathered before the loop below moves the photos out of the list.
        std::vector<base::Uuid> ids;
        for (const auto& a : *assets) ids.push_back(a.id);
        auto files = query::ingest::select_files_to_ingest(conn, ids);
        if (!files.ok()) return std::move(files).error().context(context);
        std::vector<PendingAsset> pending;
        // Maps a photo's id to its position in `pending`, so files can arrive in any order. With
        // photos A and B, `at` holds A→0 and B→1; files of B, A, A then leave two files in
        // pending[0] and one in pending[1].
        std::unordered_map<base::Uuid, std::size_t> at;
        for (auto& a : *assets) {
            // The position is taken before the push, when the size is the index the photo is about
            // to get, and the id is read before the photo is moved.
            at[a.id] = pending.size();
            pending.push_back({std::move(a), {}});
        }
        for (auto& f : *files) {
            if (auto it = at.find(f.asset_id); it != at.end())
                pending[it->second].files.push_back(std::move(f));
        }
        IngestRequestItem item{in, {}, true};
        for (const auto& p : pending) item.assets.push_back(p);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<data::Ingestion>>> IngestOperator::incomplete(
    const IngestRuntime& runtime) {
    auto job = [pool = ::tavo::db::ConnectionPool(
                    registry_->pool)]() mutable -> base::Result<std::vector<data::Ingestion>> {
        TAVO_TRY(auto conn, control_connection(pool));
        auto list = query::ingest::select_incomplete_ingestions(*conn);
        if (!list.ok())
            return std::move(list).error().context(
                "Failed to load incomplete ingestions from database");
        return list;
    };
    auto list = co_await base::run_blocking(*runtime.blocking, std::move(job), "ingest_incomplete");
    co_return list;
}

boost::asio::awaitable<base::Result<void>> IngestOperator::interrupt(const IngestRuntime& runtime,
                                                                     base::Uuid project_id) {
    // Declared outside the locked scope so that the handle outlives the lock.
    IngestionHandle held;
    {
        // The lock covers only the lookup and the takeover. The task and backup clear their own
        // parts of the table as they end, so waiting for them with the lock held could block both
        // sides.
        auto table = co_await running_->lock();
        if (!table.map().contains(project_id))
            co_return base::Error("No handle found for ingestion process with specified ID", 404);
        held = table.begin_stopping(project_id);
    }
    co_await stop_held(std::move(held));
    // Runs only after the work has ended, so the stopped task cannot store a status over the
    // interrupted one.
    auto job = [pool = ::tavo::db::ConnectionPool(registry_->pool),
                project_id]() mutable -> base::Result<void> {
        TAVO_TRY(auto conn, control_connection(pool));
        return mark_project_interrupted(*conn, project_id, std::nullopt);
    };
    auto done = co_await base::run_blocking(*runtime.blocking, std::move(job), "ingest_interrupt");
    {
        // Reached whether or not the update succeeded: the stopping begun above is finished in
        // both cases, and the job's error is returned afterwards.
        auto table = co_await running_->lock();
        table.finish_stopping(project_id);
    }
    co_return done;
}

boost::asio::awaitable<base::Result<void>> IngestOperator::delete_ingestion(
    const IngestRuntime& runtime, base::Uuid ingestion_id) {
    auto pool = ::tavo::db::ConnectionPool(registry_->pool);
    // An error of the lookup is answered with 404, while a failed connection returns earlier and
    // keeps its own status.
    auto find = [pool, ingestion_id]() mutable -> base::Result<data::Ingestion> {
        TAVO_TRY(auto conn, control_connection(pool));
        auto found = query::ingest::select_ingestion_by_id(*conn, ingestion_id);
        if (!found.ok())
            return std::move(found)
                .error()
                .context("Couldn't find ingestion to be deleted")
                .with_status(404);
        return found;
    };
    auto ingestion = co_await base::run_blocking(*runtime.blocking, std::move(find), "ingest_find");
    if (!ingestion.ok()) co_return std::move(ingestion).error();
    const base::Uuid project_id = ingestion->project_id;

    // Unlike interrupt, finding nothing running is no error here. The flag remembers which case it
    // was, for the other ingestions' status and for finishing the stopping.
    bool stopped = false;
    IngestionHandle held;
    {
        auto table = co_await running_->lock();
        if (table.map().contains(project_id)) {
            held = table.begin_stopping(project_id);
            stopped = true;
        }
    }
    if (stopped) co_await stop_held(std::move(held));
    auto remove = [pool, ingestion_id, project_id, stopped]() mutable -> base::Result<void> {
        TAVO_TRY(auto conn, control_connection(pool));
        // The removal comes first; if it fails, the job returns before the project's other
        // ingestions are marked.
        if (auto r = query::ingest::remove_ingestion(*conn, ingestion_id); !r.ok()) {
            return std::move(r).error().context(
                fmt::format("Failed to delete ingestion {}", ingestion_id.to_hyphenated()));
        }
        // The stopped task may have carried the project's other ingestions: they are left
        // interrupted, so they can be resumed, not showing as copying forever.
        if (stopped) return mark_project_interrupted(*conn, project_id, ingestion_id);
        return {};
    };
    auto done = co_await base::run_blocking(*runtime.blocking, std::move(remove), "ingest_delete");
    if (stopped) {
        auto table = co_await running_->lock();
        table.finish_stopping(project_id);
    }
    co_return done;
}

boost::asio::awaitable<base::Result<void>> IngestOperator::resume(const IngestRuntime& runtime,
                                                                  base::Uuid project_id) {
    {
        // An early refusal that spares the loading. The lock is released at the end of this scope,
        // so the answer may be out of date once the load is done.
        auto table = co_await running_->lock();
        if (table.is_running(project_id)) co_return base::Error(kAlreadyRunningMessage, 409);
    }
    // Brings the project and its items back from the blocking thread as one result.
    struct Loaded {
        data::Project project;
        std::vector<IngestRequestItem> items;
    };
    auto load = [pool = ::tavo::db::ConnectionPool(registry_->pool),
                 project_id]() mutable -> base::Result<Loaded> {
        TAVO_TRY(auto conn, control_connection(pool));
        auto row = engine::db::load_project_by_id(*conn, project_id);
        if (!row.ok()) {
            return std::move(row)
                .error()
                .context("Failed to retrieve ingestion-related project from database")
                .with_status(404);
        }
        auto ingestions = query::ingest::select_ingestions_for_project(*conn, project_id);
        if (!ingestions.ok()) {
            return std::move(ingestions)
                .error()
                .context(fmt::format("Failed to retrieve ingestions for project {}", project_id));
        }
        if (ingestions->empty())
            return base::Error("Failed to retrieve ingestions from database", 404);
        // An ingestion that is not interrupted ends the load here with its 400, before anything is
        // launched.
        TAVO_TRY(auto items, load_resumed_ingestions(*conn, *ingestions));
        return Loaded{std::move(row->project), std::move(items)};
    };
    auto loaded = co_await base::run_blocking(*runtime.blocking, std::move(load), "ingest_resume");
    if (!loaded.ok()) co_return std::move(loaded).error();

    // Works on the items before they are moved into the launch, and keeps its own copies of the
    // paths.
    const auto partition = partition_backup_destinations(loaded->items, loaded->project.path);
    if (!partition.skipped.empty()) {
        std::vector<std::string> skipped;
        for (const auto& p : partition.skipped) skipped.push_back(p.native());
        sse::notify_ingest_backups_skipped(*runtime.notifier, project_id, skipped);
    }
    // Checked again because another request may have started an ingestion during the load. This
    // time the lock is held through the launch, leaving no gap between the check and the
    // registration.
    auto table = co_await running_->lock();
    if (table.is_running(project_id)) co_return base::Error(kAlreadyRunningMessage, 409);
    launch(runtime, table, std::move(loaded->items), loaded->project, partition.kept);
    co_return base::Result<void>();
}

}  // namespace tavo::engine::ingest
