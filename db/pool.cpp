#include "db/pool.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavo::db {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kTarget = "tavo_ai_db";
constexpr std::string_view kMemoryPath = ":memory:";
// A listing with its faces reads the index pages of a project's faces and of each kind of
// assessment, spread over the file by their random ids: a few MiB for a hundred photos,
// more than SQLite's default 2 MiB cache holds, so every listing read most of its pages
// from the file again. Pages are taken only as they are read.
constexpr std::int64_t kPooledPageCacheKib = 8 * 1024;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string::size_type pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}
// The trivial query a connection answers before it is handed out. Every checkout runs it,
// so it is prepared once per connection and reused.
Result<void> test_query(Connection& conn) {
    TAVO_TRY(Statement stmt, conn.prepare_cached("SELECT 1"));
    TAVO_TRY(bool row, stmt.step());
    (void)row;
    return {};
}

}  // namespace

const std::string_view EMBEDDINGS_SCHEMA =
    "PRAGMA {schema_name}.journal_mode = WAL;\n"
    "PRAGMA {schema_name}.synchronous = NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS {schema_name}.embedded_faces (\n"
    "    id BLOB PRIMARY KEY NOT NULL,\n"
    "    data BLOB NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS {schema_name}.asset_semantic_embeddings (\n"
    "    asset_id BLOB PRIMARY KEY NOT NULL,\n"
    "    data BLOB NOT NULL\n"
    ");\n";

std::string aux_db_path(std::string_view db_path, std::string_view file_name) {
    if (db_path == kMemoryPath) return std::string(kMemoryPath);
    return (fs::path(std::string(db_path)).parent_path() / std::string(file_name)).string();
}

// ---------------------------------------------------------------------------------------------
// Connection set-up

Result<void> SqliteConnectionConfiguration::apply(Connection& conn) const {
    // The set-up's statements (the pragmas, the attached files and their tables, the temporary
    // watching triggers) change no row a listing reads, but they commit before the connection
    // watches its rows, and such a commit would count as every project's: each connection the
    // pool opened or replaced would make every followed listing start over from a whole reply.
    const UncountedWrites setting_up;
    if (busy_timeout) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*busy_timeout);
        TAVO_TRY_VOID(conn.exec(fmt::format("PRAGMA busy_timeout={};", ms.count())));
    }
    TAVO_TRY_VOID(conn.exec("PRAGMA foreign_keys=ON;"));
    if (page_cache_kib)
        TAVO_TRY_VOID(conn.exec(fmt::format("PRAGMA cache_size=-{};", *page_cache_kib)));
    if (enable_write_ahead_log)
        TAVO_TRY_VOID(conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
    if (auxiliary_databases) {
        for (const auto& aux : *auxiliary_databases) {
            auto attached = [&]() -> Result<void> {
                keep_database_private(plain_path(aux.path), Connection::kReadWriteCreate);
                TAVO_TRY(Statement attach, conn.prepare("ATTACH DATABASE ?1 as ?2"));
                TAVO_TRY_VOID(attach.bind_text(1, plain_path(aux.path)));
                TAVO_TRY_VOID(attach.bind_text(2, aux.schema_name));
                TAVO_TRY(bool row, attach.step());
                (void)row;
                return conn.exec(aux.schema);
            }();
            // The attached file is named, so that a damaged one is not taken for the main
            // database.
            if (!attached.ok())
                return std::move(attached).error().context(
                    fmt::format("Failed to attach {} as `{}`", aux.path, aux.schema_name));
        }
    }
    if (watch_listed_rows) {
        TAVO_TRY(const auto triggers, listed_row_triggers(conn));
        TAVO_TRY_VOID(conn.watch_listed_rows(triggers));
    }
    return {};
}

namespace {

// A watched table, and how a row of it (NEW or OLD) names its project and its photo.
struct ListedTable {
    std::string_view table;
    std::string_view project;       // "{row}" stands for NEW or OLD
    std::string_view updated = {};  // the columns whose update a listing sees; all when empty
    std::string_view asset = {};    // the photo the row belongs to; none for project rows
    // What a change of the row moves (see Connection::watch_listed_rows), as it is inserted
    // or deleted, and as it is updated.
    std::string_view what = "0";
    std::string_view updated_what = "0";
};

constexpr std::string_view kViaAsset =
    "(SELECT `project_id` FROM main.`assets` WHERE `id` = {row}.`asset_id`)";
constexpr std::string_view kViaFace =
    "(SELECT `assets`.`project_id` FROM main.`faces` JOIN main.`assets` ON `assets`.`id` = "
    "`faces`.`asset_id` WHERE `faces`.`id` = {row}.`face_id`)";
constexpr std::string_view kOwnAsset = "{row}.`asset_id`";
constexpr std::string_view kFaceAsset =
    "(SELECT `asset_id` FROM main.`faces` WHERE `id` = {row}.`face_id`)";

// Every table a listing reads, with the path from its rows to their project. A row whose
// path ends nowhere (its photo already gone) is in no listing.
constexpr ListedTable kListedTables[] = {
    // Only the status of the project row is read: its last-access stamp, name and the
    // rest are not in the listing.
    {"projects", "{row}.`id`", "`status`"},
    {"ingestions", "{row}.`project_id`"},
    // The listing is in the order of the photos' paths; a photo moved to another project
    // leaves its order too.
    {"assets",
     "{row}.`project_id`",
     {},
     "{row}.`id`",
     "1",
     "(OLD.`path` IS NOT NEW.`path` OR OLD.`project_id` IS NOT NEW.`project_id`)"},
    {"files", kViaAsset, {}, kOwnAsset},
    {"scenes", kViaAsset, {}, kOwnAsset},
    {"duplicate_group_assets", "{row}.`project_id`", {}, kOwnAsset, "2", "2"},
    {"faces", kViaAsset, {}, kOwnAsset},
    {"eye_assessments", kViaFace, {}, kFaceAsset},
    {"focus_assessments", kViaFace, {}, kFaceAsset},
    {"mouth_assessments", kViaFace, {}, kFaceAsset},
    {"looking_down_assessments", kViaFace, {}, kFaceAsset},
    {"main_subject_assessments", kViaFace, {}, kFaceAsset},
    {"bodies", kViaAsset, {}, kOwnAsset},
};

std::string project_of(std::string_view row, const ListedTable& t) {
    return replace_all(std::string(t.project), "{row}", std::string(row));
}

// The call a trigger makes for one row (NEW or OLD).
std::string listed_call(std::string_view row, const ListedTable& t, std::string_view what) {
    if (t.asset.empty()) return fmt::format("SELECT tavo_listed_row({});", project_of(row, t));
    return fmt::format("SELECT tavo_listed_row({}, {}, {});", project_of(row, t),
                       replace_all(std::string(t.asset), "{row}", std::string(row)), what);
}

}  // namespace

Result<std::vector<std::string>> listed_row_triggers(Connection& conn) {
    std::vector<std::string> out;
    for (const auto& t : kListedTables) {
        TAVO_TRY(
            Statement exists,
            conn.prepare("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?"));
        TAVO_TRY_VOID(exists.bind_text(1, t.table));
        TAVO_TRY(const bool found, exists.step());
        if (!found) continue;
        const std::string name(t.table);
        out.push_back(fmt::format(
            "CREATE TEMP TRIGGER IF NOT EXISTS `tavo_listed_{0}_insert` AFTER INSERT ON "
            "main.`{0}` BEGIN {1} END;",
            name, listed_call("NEW", t, t.what)));
        out.push_back(fmt::format(
            "CREATE TEMP TRIGGER IF NOT EXISTS `tavo_listed_{0}_update` AFTER UPDATE {1}ON "
            "main.`{0}` BEGIN {2} {3} END;",
            name, t.updated.empty() ? std::string() : fmt::format("OF {} ", t.updated),
            listed_call("OLD", t, t.updated_what), listed_call("NEW", t, t.updated_what)));
        out.push_back(fmt::format(
            "CREATE TEMP TRIGGER IF NOT EXISTS `tavo_listed_{0}_delete` AFTER DELETE ON "
            "main.`{0}` BEGIN {1} END;",
            name, listed_call("OLD", t, t.what)));
    }
    return out;
}

std::string SqliteConnectionConfiguration::debug_string() const {
    std::string aux = "None";
    if (auxiliary_databases) {
        aux = "Some({";
        for (std::size_t i = 0; i < auxiliary_databases->size(); ++i) {
            const auto& a = (*auxiliary_databases)[i];
            aux += fmt::format(
                "{}AuxiliaryDatabaseConfiguration {{ path: {:?}, schema_name: {:?}, "
                "schema: {:?} }}",
                i == 0 ? "" : ", ", a.path, a.schema_name, a.schema);
        }
        aux += "})";
    }
    const std::string timeout =
        busy_timeout
            ? fmt::format(
                  "Some({}ms)",
                  std::chrono::duration_cast<std::chrono::milliseconds>(*busy_timeout).count())
            : std::string("None");
    return fmt::format(
        "SqliteConnectionConfiguration {{ enable_write_ahead_log: {}, busy_timeout: {}, "
        "auxiliary_databases: {} }}",
        enable_write_ahead_log, timeout, aux);
}

DurableCommits::DurableCommits(Connection& conn) : conn_(&conn) {
    auto set = conn.exec("PRAGMA synchronous=FULL;");
    if (!set.ok()) {
        // Without it the commit is still made; only its sync is left to the log's next one.
        TAVO_WARN(kTarget, "Failed to make commits durable: {}", set.error().chain());
        conn_ = nullptr;
    }
}

DurableCommits::~DurableCommits() {
    if (conn_ == nullptr || !conn_->is_open()) return;
    auto reset = conn_->exec("PRAGMA synchronous=NORMAL;");
    if (!reset.ok())
        TAVO_WARN(kTarget, "Failed to set commits back to the log's ordering: {}",
                  reset.error().chain());
}

Result<void> sync_write_ahead_log(std::string_view path) {
    if (path.empty() || path == kMemoryPath) return {};
    const std::string wal = std::string(path) + "-wal";
    const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No log: every commit went to the database file itself, synced as it was made.
        if (errno == ENOENT) return {};
        return Error(fmt::format("Failed to open {} to sync it: {}", wal, std::strerror(errno)));
    }
    const int synced = ::fdatasync(fd);
    const int sync_errno = errno;
    ::close(fd);
    if (synced != 0)
        return Error(fmt::format("Failed to sync {}: {}", wal, std::strerror(sync_errno)));
    return {};
}

void SqliteConnectionErrorHandler::report(const Error& error) {
    TAVO_WARN(kTarget, "Failed to create SQLite connection, error: {}", error.chain());
}

// ---------------------------------------------------------------------------------------------
// Pool

struct PooledConnection::Shared {
    struct Idle {
        Connection conn;
        Clock::time_point created;
        Clock::time_point last_used;
    };

    std::string path;
    SqliteConnectionConfiguration config;
    PoolSettings settings;

    mutable std::mutex mu;
    // Kept apart so that handing a connection back wakes a thread waiting for one, never the
    // manager: a listing takes and returns several connections, each return would otherwise
    // cost a wake-up and two context switches of a thread with nothing to do.
    std::condition_variable available;  // a connection became idle, or the pool stops
    std::condition_variable shrunk;     // a connection was closed, or the pool stops
    std::deque<Idle> idle;
    std::size_t open = 0;  // idle and taken
    // The readers: opened by the takers themselves, as they are first needed, and kept
    // until the pool goes.
    std::condition_variable reader_available;  // a reader became idle, or the pool stops
    std::deque<Idle> idle_readers;
    std::size_t open_readers = 0;  // idle and taken
    std::size_t waiting = 0;       // takers in get() waiting for a connection
    bool stopping = false;
    std::optional<Error> last_error;
    std::thread manager;

    ~Shared() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        available.notify_all();
        shrunk.notify_all();
        reader_available.notify_all();
        if (manager.joinable()) manager.join();
    }

    Result<Connection> open_one() {
        // A pooled connection has one holder at a time, and the pool's lock orders each
        // hand-over, so SQLite's own per-call lock on it only costs: a listing makes
        // thousands of column calls, each of which took and dropped it.
        TAVO_TRY(Connection conn,
                 Connection::open(path, Connection::kReadWriteCreate | SQLITE_OPEN_NOMUTEX));
        TAVO_TRY_VOID(config.apply(conn));
        return conn;
    }

    // A reader: set up as the others are, but it watches nothing (it never commits a write)
    // and refuses any write.
    Result<Connection> open_reader() {
        TAVO_TRY(Connection conn,
                 Connection::open(path, Connection::kReadWriteCreate | SQLITE_OPEN_NOMUTEX));
        SqliteConnectionConfiguration reading = config;
        reading.watch_listed_rows = false;
        TAVO_TRY_VOID(reading.apply(conn));
        TAVO_TRY_VOID(conn.exec("PRAGMA query_only=1;"));
        return conn;
    }

    bool expired(Clock::time_point created, Clock::time_point last_used, Clock::time_point now) {
        return now - created >= settings.max_lifetime || now - last_used >= settings.idle_timeout;
    }

    // Keeps the pool full and retires old connections, on its own thread.
    void run() {
        base::log::set_thread_name("db-pool");
        auto backoff = std::chrono::milliseconds(50);
        auto next_sweep = Clock::now() + settings.sweep_period;
        std::unique_lock lock(mu);
        while (!stopping) {
            const auto now = Clock::now();
            if (now >= next_sweep) {
                std::vector<Connection> retired;
                for (auto it = idle.begin(); it != idle.end();) {
                    if (expired(it->created, it->last_used, now)) {
                        retired.push_back(std::move(it->conn));
                        it = idle.erase(it);
                        --open;
                    } else {
                        ++it;
                    }
                }
                next_sweep = now + settings.sweep_period;
                lock.unlock();
                retired.clear();  // closed outside the lock
                lock.lock();
                continue;
            }
            if (open < settings.max_size) {
                ++open;  // reserved while opening
                lock.unlock();
                auto conn = open_one();
                if (!conn.ok()) SqliteConnectionErrorHandler::report(conn.error());
                lock.lock();
                if (conn.ok()) {
                    const auto t = Clock::now();
                    idle.push_back({std::move(*conn), t, t});
                    backoff = std::chrono::milliseconds(50);
                    available.notify_all();
                } else {
                    --open;
                    last_error = conn.error();
                    available.notify_all();
                    shrunk.wait_for(lock, backoff, [&] { return stopping; });
                    backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
                }
                continue;
            }
            shrunk.wait_until(lock, next_sweep,
                              [&] { return stopping || open < settings.max_size; });
        }
        // Connections still idle close with the pool; taken ones close when dropped.
        idle.clear();
        idle_readers.clear();
    }

    void give_back(Connection conn, Clock::time_point created, bool reader) {
        std::unique_lock lock(mu);
        const auto now = Clock::now();
        if (reader) {
            if (stopping) {
                --open_readers;
                return;  // `conn` closes here
            }
            idle_readers.push_back({std::move(conn), created, now});
            lock.unlock();
            reader_available.notify_one();
            return;
        }
        if (stopping || now - created >= settings.max_lifetime) {
            --open;
            lock.unlock();
            shrunk.notify_one();
            return;  // `conn` closes here
        }
        idle.push_back({std::move(conn), created, now});
        lock.unlock();
        available.notify_one();
    }
};

PooledConnection::PooledConnection(std::shared_ptr<Shared> pool, Connection conn,
                                   Clock::time_point created, bool reader)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), reader_(reader) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      created_(other.created_),
      reader_(other.reader_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        created_ = other.created_;
        reader_ = other.reader_;
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
    if (pool_ && conn_.is_open()) pool_->give_back(std::move(conn_), created_, reader_);
    pool_.reset();
}

Result<ConnectionPool> ConnectionPool::create(std::string path,
                                              SqliteConnectionConfiguration config,
                                              PoolSettings settings) {
    auto shared = std::make_shared<Shared>();
    shared->path = std::move(path);
    shared->config = std::move(config);
    shared->settings = settings;
    Shared* raw = shared.get();
    shared->manager = std::thread([raw] { raw->run(); });

    const std::size_t ready = std::min(settings.max_size, settings.ready_at_creation);
    std::unique_lock lock(shared->mu);
    const bool opened = shared->available.wait_for(lock, settings.creation_timeout,
                                                   [&] { return shared->idle.size() >= ready; });
    if (!opened) {
        Error cause = shared->last_error.value_or(Error("timed out waiting for connection"));
        lock.unlock();
        return std::move(cause).context("Failed to build database connection pool");
    }
    lock.unlock();
    return ConnectionPool(std::move(shared));
}

namespace {
thread_local int t_readers_only = 0;
}  // namespace

ReadersOnly::ReadersOnly() { ++t_readers_only; }
ReadersOnly::~ReadersOnly() { --t_readers_only; }
bool ReadersOnly::active() { return t_readers_only > 0; }

Result<PooledConnection> ConnectionPool::get_reader() {
    Shared& s = *shared_;
    // A database in memory is another, empty one to any connection but the pool's own.
    if (s.path == kMemoryPath || s.path.empty() || s.settings.max_readers == 0) {
        const int outer = std::exchange(t_readers_only, 0);
        auto conn = get();
        t_readers_only = outer;
        return conn;
    }
    const auto deadline = Clock::now() + s.settings.connection_timeout;
    std::unique_lock lock(s.mu);
    for (;;) {
        if (s.stopping) return Error("Failed to get a database reader: the pool has stopped");
        if (!s.idle_readers.empty()) {
            Shared::Idle entry = std::move(s.idle_readers.back());
            s.idle_readers.pop_back();
            return PooledConnection(shared_, std::move(entry.conn), entry.created, true);
        }
        if (s.open_readers < s.settings.max_readers) {
            ++s.open_readers;  // reserved while opening
            lock.unlock();
            auto conn = s.open_reader();
            if (!conn.ok()) {
                SqliteConnectionErrorHandler::report(conn.error());
                lock.lock();
                --s.open_readers;
                lock.unlock();
                s.reader_available.notify_one();
                return std::move(conn).error().context("Failed to open a database reader");
            }
            return PooledConnection(shared_, std::move(*conn), Clock::now(), true);
        }
        if (!s.reader_available.wait_until(lock, deadline, [&] {
                return s.stopping || !s.idle_readers.empty() ||
                       s.open_readers < s.settings.max_readers;
            }))
            return Error("timed out waiting for a database reader")
                .context("Failed to get a database connection from the pool");
    }
}

Result<PooledConnection> ConnectionPool::get() {
    if (t_readers_only > 0) return get_reader();
    Shared& s = *shared_;
    const auto deadline = Clock::now() + s.settings.connection_timeout;
    while (true) {
        if (auto conn = try_get()) return std::move(*conn);
        // A connection given back since try_get let go of the lock is seen by the
        // predicate before any wait.
        std::unique_lock lock(s.mu);
        ++s.waiting;
        const bool freed = s.available.wait_until(lock, deadline, [&] { return !s.idle.empty(); });
        --s.waiting;
        if (!freed) {
            Error error("timed out waiting for connection");
            if (s.last_error) error = Error(s.last_error->chain());
            return std::move(error).context("Failed to get a database connection from the pool");
        }
    }
}

std::optional<PooledConnection> ConnectionPool::try_get() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mu);
    while (!s.idle.empty()) {
        Shared::Idle entry = std::move(s.idle.back());
        s.idle.pop_back();
        lock.unlock();
        auto valid = test_query(entry.conn);
        if (valid.ok() && Clock::now() - entry.created < s.settings.max_lifetime)
            return PooledConnection(shared_, std::move(entry.conn), entry.created);
        if (!valid.ok()) SqliteConnectionErrorHandler::report(valid.error());
        entry.conn.close();
        lock.lock();
        --s.open;
        s.shrunk.notify_one();
    }
    return std::nullopt;
}

const std::string& ConnectionPool::path() const { return shared_->path; }

std::size_t ConnectionPool::size() const {
    std::lock_guard lock(shared_->mu);
    return shared_->open;
}

std::size_t ConnectionPool::idle() const {
    std::lock_guard lock(shared_->mu);
    return shared_->idle.size();
}

std::size_t ConnectionPool::readers() const {
    std::lock_guard lock(shared_->mu);
    return shared_->open_readers;
}

std::size_t ConnectionPool::waiting() const {
    std::lock_guard lock(shared_->mu);
    return shared_->waiting;
}

void ConnectionPool::release_memory() {
    // Under the lock no one can take the idle connections meanwhile; SQLite drops only
    // pages no statement holds.
    std::lock_guard lock(shared_->mu);
    for (auto* idle : {&shared_->idle, &shared_->idle_readers}) {
        for (auto& entry : *idle) {
            if (entry.conn.is_open()) (void)::sqlite3_db_release_memory(entry.conn.handle());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// build_db_pool

// Gives the embeddings database of older versions its current name. Never fails.
void rename_legacy_aux_db(std::string_view path) {
    const std::string old_name = aux_db_path(path, "embedded_faces.db");
    const std::string new_name = aux_db_path(path, "embeddings.db");
    std::error_code ec;
    if (fs::symlink_status(old_name, ec).type() == fs::file_type::not_found || ec) return;
    if (fs::symlink_status(new_name, ec).type() != fs::file_type::not_found) return;

    // Fold the write-ahead log into the main file first, so that a failed rename can
    // never part the database from its log.
    if (fs::exists(old_name + "-wal", ec)) {
        auto conn = Connection::open(old_name, SQLITE_OPEN_READWRITE);
        auto checkpoint =
            conn.ok() ? conn->exec("PRAGMA wal_checkpoint(TRUNCATE);") : Result<void>(conn.error());
        if (!checkpoint.ok())
            TAVO_WARN(kTarget, "Failed to checkpoint legacy aux DB {}: {}", old_name,
                      checkpoint.error().chain());
    }

    const std::pair<std::string, std::string> pairs[] = {
        {old_name, new_name},
        {old_name + "-wal", new_name + "-wal"},
        {old_name + "-shm", new_name + "-shm"},
    };
    for (const auto& [from, to] : pairs) {
        if (fs::symlink_status(from, ec).type() == fs::file_type::not_found) continue;
        fs::rename(from, to, ec);
        if (ec) {
            TAVO_WARN(kTarget, "Failed to rename legacy aux DB file {} -> {}: {}", from, to,
                      ec.message());
            return;
        }
    }
    TAVO_INFO(kTarget, "Renamed legacy aux DB {} -> {}", old_name, new_name);
}

Result<ConnectionPool> build_db_pool(std::string_view path, const DbPoolOptions& options) {
    base::log::Span span("build_db_pool");
    if (path != kMemoryPath) rename_legacy_aux_db(path);
    TAVO_TRY_VOID(safely_migrate_db_file(path, options.migration));

    AuxiliaryDatabaseConfiguration embeddings{
        aux_db_path(path, "embeddings.db"), "embeddings",
        replace_all(std::string(EMBEDDINGS_SCHEMA), "{schema_name}", "embeddings")};
    SqliteConnectionConfiguration config;
    config.enable_write_ahead_log = true;
    config.busy_timeout = options.busy_timeout;
    config.auxiliary_databases = std::vector<AuxiliaryDatabaseConfiguration>{embeddings};
    config.page_cache_kib = kPooledPageCacheKib;
    config.watch_listed_rows = true;
    return ConnectionPool::create(std::string(path), std::move(config), options.pool);
}

}  // namespace tavo::db
