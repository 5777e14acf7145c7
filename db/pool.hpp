#pragma once
// The engine's one way to open a database of its own: the file is brought to the
// current schema safely, then served through a pool of identically set-up
// connections, each with embeddings.db attached as `embeddings`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/safe_migrate.hpp"
#include "db/sqlite.hpp"

namespace tavo::db {

// The set-up script of the attached embeddings database; "{schema_name}" stands for
// the name it is attached under.
extern const std::string_view EMBEDDINGS_SCHEMA;

// The database path with its last component replaced by `file_name`; ":memory:"
// stays ":memory:".
std::string aux_db_path(std::string_view db_path, std::string_view file_name);

struct AuxiliaryDatabaseConfiguration {
    std::string path;
    std::string schema_name;
    std::string schema;  // run after attaching
    bool operator==(const AuxiliaryDatabaseConfiguration&) const = default;
};

struct SqliteConnectionConfiguration {
    bool enable_write_ahead_log = false;
    std::optional<std::chrono::nanoseconds> busy_timeout;
    std::optional<std::vector<AuxiliaryDatabaseConfiguration>> auxiliary_databases;
    // The main database's page cache of each connection, in KiB (SQLite's own default
    // when unset).
    std::optional<std::int64_t> page_cache_kib = std::nullopt;
    // Whether each connection watches the rows a project's listing reads, so that its
    // commits move only the counts of the projects they touch (db::project_generation).
    bool watch_listed_rows = false;

    // Sets up a freshly opened connection; the first failing statement ends it.
    Result<void> apply(Connection& conn) const;
    [[nodiscard]] std::string debug_string() const;
};

// The statements that make a connection of an engine database watch the rows a listing of
// a project reads: its status, ingestions, photos, their files, scenes, duplicate groups,
// faces and face assessments. Only tables present in `main` are watched.
Result<std::vector<std::string>> listed_row_triggers(Connection& conn);

// Makes the commits of one connection durable while it lives: each one is on the disk
// (its log synced) before it returns, where a pool's connections otherwise commit with
// only the order of their writes kept, so that a power cut may take back the last commits.
// Taken around the writes of a change a person made, which is answered as stored. A
// connection that is not in write-ahead-log mode gets the same full syncs of its journal.
class DurableCommits {
  public:
    explicit DurableCommits(Connection& conn);
    ~DurableCommits();
    DurableCommits(const DurableCommits&) = delete;
    DurableCommits& operator=(const DurableCommits&) = delete;

  private:
    Connection* conn_;
};

// Syncs the write-ahead log of the database file at `path` (nothing for one in memory or
// without a log): every commit that returned before the call is then on the disk, whatever
// synchronous mode its connection had. An error names the file.
Result<void> sync_write_ahead_log(std::string_view path);

struct SqliteConnectionErrorHandler {
    // Logs every error met while opening, setting up or validating a connection.
    static void report(const Error& error);
};

struct PoolSettings {
    std::size_t max_size = 10;
    // How long taking a connection may wait.
    std::chrono::milliseconds connection_timeout{std::chrono::seconds(30)};
    // How long creating the pool may wait for all its connections to open. Kept apart
    // from the checkout wait: a short checkout wait must not make opening the pool fail
    // on a loaded machine.
    std::chrono::milliseconds creation_timeout{std::chrono::seconds(30)};
    // How many of the connections creating the pool waits for (all of them when larger than
    // max_size). The rest open on the pool's own thread afterwards, and taking one waits
    // for them meanwhile: a server that needs one connection for its first request need
    // not wait for the set-up of ten.
    std::size_t ready_at_creation = static_cast<std::size_t>(-1);
    // The most readers open at once (see ReadersOnly), beside the max_size connections.
    std::size_t max_readers = 10;
    std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
    std::chrono::milliseconds sweep_period{std::chrono::seconds(30)};
};

class ConnectionPool;

// While one is alive, the connections this thread takes with ConnectionPool::get() are the
// pool's readers: connections of their own, beside those that write, which only read (a
// write through one fails). A read of the write-ahead log never waits for its writer, but a
// reader that takes one of the writers' connections does wait for one to come back, and
// holds it from the writes meanwhile: the listings the desktop asks for while a scan commits
// would then queue with the scan's writes, and hold them back. A pool of a database in
// memory, which only its own connections see, hands out its connections as before.
class ReadersOnly {
  public:
    ReadersOnly();
    ~ReadersOnly();
    ReadersOnly(const ReadersOnly&) = delete;
    ReadersOnly& operator=(const ReadersOnly&) = delete;
    // Whether the connections this thread takes now are readers.
    [[nodiscard]] static bool active();
};

// A connection taken from the pool, for one thread's exclusive use; it goes back to
// the pool when dropped.
class PooledConnection {
  public:
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& operator*() { return conn_; }
    Connection* operator->() { return &conn_; }
    [[nodiscard]] sqlite3* handle() const { return conn_.handle(); }

  private:
    friend class ConnectionPool;
    struct Shared;
    PooledConnection(std::shared_ptr<Shared> pool, Connection conn,
                     std::chrono::steady_clock::time_point created, bool reader = false);
    void release();

    std::shared_ptr<Shared> pool_;
    Connection conn_;
    std::chrono::steady_clock::time_point created_;
    bool reader_ = false;
};

// A shared handle: copies refer to the same pool, which lives until the last handle
// and the last taken connection are dropped.
class ConnectionPool {
  public:
    // Opens `path` with every connection set up by `config`, and waits until
    // ready_at_creation of the max_size connections are open (at most creation_timeout).
    static Result<ConnectionPool> create(std::string path, SqliteConnectionConfiguration config,
                                         PoolSettings settings = {});

    // Waits up to connection_timeout for a free connection; each is tested with a
    // trivial query before it is handed out. Under ReadersOnly: a reader, opened when none
    // is free and fewer than max_readers are open.
    Result<PooledConnection> get();
    // A reader (see ReadersOnly), whatever the thread's scope.
    Result<PooledConnection> get_reader();
    // An idle connection at once, or none (every connection taken, or the idle one
    // failed its test query). Never waits.
    std::optional<PooledConnection> try_get();

    // The database file the pool opens (":memory:" for one in memory).
    [[nodiscard]] const std::string& path() const;

    // Open connections, taken or not, and those free to take.
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t idle() const;
    // Takers waiting in get() for a connection to come back.
    [[nodiscard]] std::size_t waiting() const;
    // Readers open, taken or not.
    [[nodiscard]] std::size_t readers() const;
    // Frees the page cache of every idle connection, readers included: each keeps up to its
    // cache size of the pages it read, and after a large scan every connection holds its
    // whole cache for good.
    void release_memory();

  private:
    using Shared = PooledConnection::Shared;
    explicit ConnectionPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

struct DbPoolOptions {
    PoolSettings pool;
    SafeMigrationOptions migration;
    std::chrono::milliseconds busy_timeout{std::chrono::seconds(30)};
};

Result<ConnectionPool> build_db_pool(std::string_view path, const DbPoolOptions& options = {});

// Moves `embedded_faces.db` (and its side files) of older versions to `embeddings.db`
// beside the database at `path`, when only the old one exists. Its write-ahead log is
// folded in first, so that a failed rename cannot part the data from its log. Failures
// are logged; it never fails.
void rename_legacy_aux_db(std::string_view path);

}  // namespace tavo::db
