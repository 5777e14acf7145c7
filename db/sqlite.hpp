#pragma once
// A thin owner of raw SQLite handles: connections, prepared statements and the
// translation of SQLite result codes into error values.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::db {

using base::Error;
using base::Result;

// The error of a failed SQLite call on `db` (its message, e.g. "file is not a database"),
// with the extended result code as its kind (db/error_kind.hpp).
Error sqlite_error(sqlite3* db, int rc);
// The same with the message a call handed back itself (sqlite3_exec's), when there is one.
Error sqlite_error(sqlite3* db, int rc, const char* message);

// SQLite on this platform reads "file:" names as URIs; a relative path that looks
// like one is prefixed with "./" so every path opens as the plain file it names.
std::string plain_path(std::string_view path);
// A library, its backups and the files beside them are the user's alone: the database
// file `name` (a plain path) is made 0600 before SQLite opens it with `flags`, when they
// create it, and one of an older run is tightened with its side files. Nothing for a
// database in memory or one opened read-only.
void keep_database_private(const std::string& name, int flags);

// For a process of one reading thread (a catalog job's child): SQLite keeps its memory
// statistics and refuses to allocate past `bytes` in all (SQLITE_NOMEM), so that a read that
// grows fails as that read's error. Before any other SQLite call of the process.
void bound_sqlite_heap(std::int64_t bytes);

// A count that moves with every write transaction committed through a Connection of this
// process: once as the commit begins and once after it has ended. A reader that takes the
// count, reads, and later finds the count unchanged knows that no commit ended after its
// read began: what it read is still what the database holds. Writes from other processes
// are not counted.
std::uint64_t write_generation();
// Commits made on this thread while one is alive leave write_generation() as it is: for
// writes that nothing read back under the count depends on.
class UncountedWrites {
  public:
    UncountedWrites();
    ~UncountedWrites();
    UncountedWrites(const UncountedWrites&) = delete;
    UncountedWrites& operator=(const UncountedWrites&) = delete;
};

// A count for one project that moves, as write_generation() does, with every commit that
// changed a row a listing of the project reads, as the connection's watches name them
// (Connection::watch_listed_rows), and with every commit the engine cannot attribute to
// projects: those of connections that watch nothing on a file that a watching connection
// has open, and the first connection to watch a file. Commits under UncountedWrites leave it
// as it is.
std::uint64_t project_generation(const base::Uuid& project);

// What changed of a project's listed rows after its count read `since`: the photos whose
// rows (or rows hanging off them) a counted commit changed, inserted or deleted, whether
// the photos' order may have changed (a photo came, went or moved) and whether the
// duplicate groups did. `complete` when the changes one by one are not known that far back
// (the project was not followed then, or a commit could not be attributed to projects):
// everything may have changed. A project is followed from its first call on; a commit is
// attributed to its changes once it has ended, under the count it ended with.
struct ListedChanges {
    bool complete = false;
    std::vector<base::Uuid> assets;
    // For each of `assets`, the count of the last commit that changed it.
    std::vector<std::uint64_t> changed_at;
    bool order = false;
    bool groups = false;
};
ListedChanges listed_changes_since(const base::Uuid& project, std::uint64_t since);
// The number that tells counts of this process from those of another (of an engine run
// before): counts restart with every process.
std::uint64_t generation_epoch();

class Statement;
class StatementCache;

class Connection {
  public:
    static constexpr int kReadWriteCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

    // Opens `path` as a plain file (never as a URI). On failure the error carries the
    // SQLite result code in `*code` when given.
    static Result<Connection> open(std::string_view path, int flags = kReadWriteCreate,
                                   int* code = nullptr);

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    [[nodiscard]] sqlite3* handle() const { return db_; }
    [[nodiscard]] bool is_open() const { return db_ != nullptr; }

    // Runs a batch of statements; rows they return are discarded.
    Result<void> exec(const std::string& sql);
    Result<Statement> prepare(std::string_view sql);
    // The connection's prepared statement for `sql`: prepared on first use, then reused by
    // every later call with the same text. It goes back to the connection (reset, its
    // bindings cleared) when the Statement is dropped; while it is out, another request
    // for the same text gets a statement of its own. Only for texts that recur: the cache
    // keeps the most recently used ones, up to kCachedStatements.
    Result<Statement> prepare_cached(std::string_view sql);
    static constexpr std::size_t kCachedStatements = 128;
    // How many prepared statements the connection keeps for reuse.
    [[nodiscard]] std::size_t cached_statements() const;

    // The result code (extended) of the last failed call on this connection.
    [[nodiscard]] int last_error_code() const;
    [[nodiscard]] std::int64_t changes() const;

    // A single-value query, for pragmas and counts.
    Result<std::int64_t> query_int(std::string_view sql);
    Result<std::string> query_text(std::string_view sql);

    // Watches, from now on, the rows of `main` that a project's listing reads: each
    // `triggers` statement creates a TEMP trigger whose body hands the project id of a
    // changed row (a 16-byte blob; NULL for a row no project reaches) to
    // tavo_listed_row(), with, for the rows of one photo, that photo's id and what the
    // change moves (0 the photo's own resources, 1 also the photos' order, 2 the duplicate
    // groups) as its second and third arguments. Its commits then move
    // project_generation() of those projects only, and listed_changes_since() names the
    // photos. Until it succeeds every commit moves every project's count.
    Result<void> watch_listed_rows(std::span<const std::string> triggers);

    void close();

    struct Changes;

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
    Changes* changes_ = nullptr;  // owned by the SQLite handle, freed as it closes
};

class Statement {
  public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Result<void> bind_null(int index);
    Result<void> bind_int(int index, std::int64_t value);
    Result<void> bind_double(int index, double value);
    Result<void> bind_text(int index, std::string_view value);
    Result<void> bind_blob(int index, std::span<const std::uint8_t> value);

    // true when a row is ready, false when the statement is done.
    Result<bool> step();
    Result<void> reset();

    [[nodiscard]] int column_count() const;
    [[nodiscard]] bool column_is_null(int index) const;
    [[nodiscard]] std::int64_t column_int(int index) const;
    [[nodiscard]] double column_double(int index) const;
    [[nodiscard]] std::string column_text(int index) const;
    [[nodiscard]] std::vector<std::uint8_t> column_blob(int index) const;
    [[nodiscard]] std::optional<std::string> column_optional_text(int index) const;

    [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }

  private:
    friend class Connection;
    friend class StatementCache;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Result<void> check(int rc);
    // Finalizes the statement, or hands it back to the cache it came from.
    void release();
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    std::weak_ptr<StatementCache> home_;  // set for a statement lent by the cache
};

}  // namespace tavo::db
