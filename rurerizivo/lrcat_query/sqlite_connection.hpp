#pragma once
// Every SQLite database of the catalog reader is opened here: the photo editor's catalogs,
// previews and the catalog index databases, which are only ever read, strictly read-only,
// only as their writer committed them and without creating any file beside them but the
// `-shm` SQLite keeps beside a WAL reader, and the reader's own databases, opened read-write. The
// four statement operations below are how every other module of the reader runs SQL.
//
// Everything here is blocking; callers run it on the blocking pool. Each operation opens its
// own connection and drops it when done; a connection may move between threads but is used
// by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/concurrency/stop.hpp"
#include "base/error.hpp"

namespace tavo::rurerizivo::lrcat_query {

using base::Error;
using base::Result;

// A statement parameter, bound by position to ?, ?1, ?2 ...
using SqlValue = std::variant<std::string, std::int64_t, double>;
using Params = std::vector<SqlValue>;

// The SQLite URI of a file path: "file:" and the path, with an extended-length prefix
// dropped, "%", "?", "#" and control bytes percent-encoded (so that no file name can add or
// change a query parameter, or name another file through an escape) and runs of slashes
// made single. Pure; never fails.
std::string sqlite_file_uri(std::string_view path);

// A standard file URL ("file:///...", segments percent-encoded) of an absolute path's real
// path (links resolved), with the query "mode=ro&immutable=1", or "mode=ro" alone when the
// file is read as written (see editor_file_query) or `immutable` is false (the reader's own
// files that another task may be writing, so that reads take shared locks): the form for
// databases attached to another connection, where the main connection's open flags do not
// apply. Fails with "Failed to convert path to URL: {}" for a relative path.
Result<std::string> sqlite_readonly_uri(const std::filesystem::path& path, bool immutable = true);

// The URI query a file the photo editor owns is opened with, decided on its real path (links
// resolved): "mode=ro" when a `-wal` or a `-journal` stands beside it or another connection
// holds a writer's lock on it, so that only committed pages are read, a write in progress is
// waited for within the busy timeout, and a journal left by a writer that died is refused
// ("catalog is being written") rather than read around; "immutable=1" otherwise, so that
// SQLite creates no `-wal` or `-shm` beside it.
std::string editor_file_query(const std::filesystem::path& path);

// Every connection on a file the photo editor owns (catalogs, previews, and the index files
// read beside them) runs its statements under a guard: a deadline, a bound on what SQLite
// allocates meanwhile, and the stop of each engine that registered it here, which ends every
// such statement at once ("the engine is stopping") and refuses new connections for as long
// as the returned handle is held: an engine holds it for its life.
[[nodiscard]] std::shared_ptr<void> end_catalog_reads_on(base::StopToken stop);

// From now on, a file the photo editor owns that is read as immutable is opened once by the
// reader, checked to be a regular file, and read by SQLite through that descriptor, never by
// its name again. For a process whose connections to such a file are all its own and read
// only (a catalog job's child): closing a descriptor drops the process's locks on the file.
void read_editor_files_through_descriptors();

// Whether a failure is the refusal of a catalog whose writer is at work or died within a
// write: "catalog is being written".
bool is_being_written(const Error& error);

// Whether a failure is one a second read may not meet: SQLite's "database disk image is
// malformed", what a read can meet when the editor starts writing a file that was opened
// while it had neither journal nor lock; or a journal the read-only reader may not roll back,
// which it can meet for a moment when the editor starts a write between SQLite's two looks at
// the journal (a journal left by a writer that died is refused again).
bool is_malformed_read(const Error& error);
void wait_before_malformed_retry();

// Runs `read`, which opens what it reads, and when it fails as malformed runs it once more
// after a short wait (the editor's write will have ended, and the file is opened afresh); a
// second failure is reported.
template <typename Read>
auto read_retrying_malformed(Read&& read) -> std::invoke_result_t<Read&> {
    auto result = read();
    if (result.ok() || !is_malformed_read(result.error())) return result;
    wait_before_malformed_retry();
    return read();
}

class Row;
class AttachedDatabase;

// One open SQLite connection and the path it was opened from.
class LrcatConnection {
  public:
    // Read-only, opened as editor_file_query says: catalogs, previews, index databases and
    // manifests read for listing. A path that is not UTF-8 fails with "Failed to convert path
    // to string"; any other failure is SQLite's own error.
    static Result<LrcatConnection> open(const std::filesystem::path& path);
    // Read-only as open, on a connection that may also attach a database it writes: the
    // catalog an index is built from, which the build's one connection reads throughout.
    static Result<LrcatConnection> open_to_build_from(const std::filesystem::path& path);
    // Read-only with ordinary shared locks ("?mode=ro"): the reader's own files, which another
    // task of this system may be writing, so that a read waits for a write instead of seeing
    // it half done.
    static Result<LrcatConnection> open_own_read_only(const std::filesystem::path& path);
    // Read-write, created when missing: the reader's own databases, never a catalog. Without
    // a path it is an empty in-memory database whose path is ":memory:".
    static Result<LrcatConnection> open_read_write(std::optional<std::string> path = std::nullopt);

    LrcatConnection(LrcatConnection&& other) noexcept;
    LrcatConnection& operator=(LrcatConnection&& other) noexcept;
    LrcatConnection(const LrcatConnection&) = delete;
    LrcatConnection& operator=(const LrcatConnection&) = delete;
    ~LrcatConnection();

    // The path as the caller gave it (not the URI), or ":memory:".
    [[nodiscard]] const std::string& path() const;

    // For the reader's own modules (sqlite_connection_internal.hpp).
    struct Impl;
    [[nodiscard]] Impl& impl() const { return *impl_; }
    static LrcatConnection adopt(std::unique_ptr<Impl> impl);

  private:
    explicit LrcatConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One result row, valid only while the row mapper that receives it runs. Columns are read by
// name (the statement's alias). A name the result lacks fails with "Invalid column name: {}";
// a value of another storage class fails with "Invalid column type {} at index: {}, name: {}".
// Text must be TEXT and valid UTF-8; integers must be INTEGER; a float accepts REAL and
// INTEGER; an optional read turns NULL into absent.
class Row {
  public:
    [[nodiscard]] Result<std::string> get_text(std::string_view column) const;
    [[nodiscard]] Result<std::int64_t> get_i64(std::string_view column) const;
    [[nodiscard]] Result<double> get_f64(std::string_view column) const;
    [[nodiscard]] Result<std::vector<std::uint8_t>> get_blob(std::string_view column) const;
    [[nodiscard]] Result<std::optional<std::string>> get_optional_text(
        std::string_view column) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> get_optional_i64(
        std::string_view column) const;
    [[nodiscard]] Result<std::optional<double>> get_optional_f64(std::string_view column) const;

    explicit Row(void* statement) : statement_(statement) {}

  private:
    [[nodiscard]] Result<int> index_of(std::string_view column) const;
    void* statement_;
};

// Runs one statement that returns no rows. Logs "Executing SQL: {}" at debug level first;
// text holding a second statement, a parameter count that differs from the statement's, and a
// statement that yields a row all fail.
Result<void> execute_single(LrcatConnection& connection, std::string_view sql,
                            const Params& params = {});
// Logs "Executing multiple SQL statements: {}" and runs every statement of the text in order;
// the first failure stops the run (earlier statements stay applied).
Result<void> execute_batch(LrcatConnection& connection, std::string_view sql);

namespace detail {
// Prepares and binds (nothing is logged when that fails), logs the statement, then hands each
// row to `on_row` until it fails or, with `once`, after the first. `once` with no row fails
// with "No such a row".
Result<void> run_query(LrcatConnection& connection, std::string_view sql, const Params& params,
                       bool once, const char* span_name,
                       const std::function<Result<void>(const Row&)>& on_row);
}  // namespace detail

// The mapped value of the first row; "No such a row" when there is none.
template <typename Mapper>
auto query_once(LrcatConnection& connection, std::string_view sql, const Params& params,
                Mapper&& mapper) -> std::invoke_result_t<Mapper&, const Row&> {
    using R = std::invoke_result_t<Mapper&, const Row&>;
    std::optional<typename R::value_type> value;
    auto ran = detail::run_query(connection, sql, params, true, "query_once",
                                 [&](const Row& row) -> Result<void> {
                                     R mapped = mapper(row);
                                     if (!mapped.ok()) return std::move(mapped).error();
                                     value.emplace(std::move(mapped).value());
                                     return {};
                                 });
    if (!ran.ok()) return std::move(ran).error();
    return std::move(*value);
}

// The mapped values of all rows, in row order; the first step or mapper error fails the call.
template <typename Mapper>
auto query(LrcatConnection& connection, std::string_view sql, const Params& params, Mapper&& mapper)
    -> Result<std::vector<typename std::invoke_result_t<Mapper&, const Row&>::value_type>> {
    using R = std::invoke_result_t<Mapper&, const Row&>;
    std::vector<typename R::value_type> values;
    auto ran = detail::run_query(connection, sql, params, false, "query",
                                 [&](const Row& row) -> Result<void> {
                                     R mapped = mapper(row);
                                     if (!mapped.ok()) return std::move(mapped).error();
                                     values.push_back(std::move(mapped).value());
                                     return {};
                                 });
    if (!ran.ok()) return std::move(ran).error();
    return values;
}

// A database attached to a connection under a schema name; releasing it detaches the
// database ("DETACH DATABASE ?1"), logging a failure as a warning instead of failing. It must
// not outlive its connection.
class AttachedDatabase {
  public:
    AttachedDatabase(std::string schema_name, LrcatConnection& connection)
        : schema_name_(std::move(schema_name)), connection_(&connection) {}
    AttachedDatabase(AttachedDatabase&& other) noexcept
        : schema_name_(std::move(other.schema_name_)),
          connection_(std::exchange(other.connection_, nullptr)) {}
    AttachedDatabase& operator=(AttachedDatabase&& other) noexcept;
    AttachedDatabase(const AttachedDatabase&) = delete;
    AttachedDatabase& operator=(const AttachedDatabase&) = delete;
    ~AttachedDatabase() { detach_database(); }

    [[nodiscard]] const std::string& schema_name() const { return schema_name_; }

  private:
    void detach_database();
    std::string schema_name_;
    LrcatConnection* connection_;
};

// "ATTACH DATABASE ?1 as ?2"; the attached tables are visible under the schema name.
Result<AttachedDatabase> attach_database(LrcatConnection& connection, const std::string& url,
                                         const std::string& schema_name);
// Attaches a catalog index read-only under "lrcat_index". A missing file fails before any SQL
// runs ("Failed to attach lrcat index database: file does not exist at {}").
Result<AttachedDatabase> attach_lrcat_index_database(LrcatConnection& connection,
                                                     const std::filesystem::path& index_path);

// The catalog connection of the import queries: the catalog opened read-only as
// editor_file_query says, waiting up to 5000 ms on a busy catalog, and logging every
// statement it starts at debug level as "lrcat query: {}" with its bound values.
Result<LrcatConnection> open_typed_catalog_connection(const std::filesystem::path& catalog_path);

}  // namespace tavo::rurerizivo::lrcat_query
