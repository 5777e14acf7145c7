#include "db/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>

#include "base/private_files.hpp"
#include "db/error_kind.hpp"

namespace tavo::db {

static_assert(kForeignKeyViolationCode == SQLITE_CONSTRAINT_FOREIGNKEY);

// The prepared statements of one connection, keyed by their SQL text. A statement is
// either idle here or lent out; only idle ones are evicted or finalized by the cache.
class StatementCache {
  public:
    ~StatementCache() {
        for (auto& [sql, entry] : entries_)
            if (!entry.lent) sqlite3_finalize(entry.stmt);
        // Lent statements finalize themselves once they find their cache gone.
    }

    // The idle statement for `sql`, marked lent, or nullptr.
    sqlite3_stmt* lend(std::string_view sql) {
        const auto it = entries_.find(sql);
        if (it == entries_.end() || it->second.lent) return nullptr;
        it->second.lent = true;
        it->second.last_used = ++clock_;
        return it->second.stmt;
    }

    // Keeps a newly prepared statement, lent; false when the cache is full of lent ones.
    bool adopt(std::string_view sql, sqlite3_stmt* stmt) {
        if (entries_.size() >= Connection::kCachedStatements && !evict_one()) return false;
        entries_.emplace(std::string(sql), Entry{stmt, true, ++clock_});
        return true;
    }

    void give_back(sqlite3_stmt* stmt) {
        // Resetting ends the statement's read of the database, so a reused statement never
        // holds a stale snapshot or a lock between uses.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        const auto it = entries_.find(std::string_view(sqlite3_sql(stmt)));
        if (it != entries_.end() && it->second.stmt == stmt) {
            it->second.lent = false;
            return;
        }
        sqlite3_finalize(stmt);
    }

    [[nodiscard]] std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool lent = false;
        std::uint64_t last_used = 0;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    // Drops the least recently used idle statement; false when none is idle.
    bool evict_one() {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (!it->second.lent &&
                (oldest == entries_.end() || it->second.last_used < oldest->second.last_used))
                oldest = it;
        if (oldest == entries_.end()) return false;
        sqlite3_finalize(oldest->second.stmt);
        entries_.erase(oldest);
        return true;
    }

    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
    std::uint64_t clock_ = 0;
};

Error sqlite_error(sqlite3* db, int rc) {
    if (db != nullptr && sqlite3_errcode(db) == rc)
        return Error(sqlite3_errmsg(db)).with_kind(SqliteResultCode{sqlite3_extended_errcode(db)});
    if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff))
        return Error(sqlite3_errmsg(db)).with_kind(SqliteResultCode{sqlite3_extended_errcode(db)});
    return Error(sqlite3_errstr(rc)).with_kind(SqliteResultCode{rc});
}

Error sqlite_error(sqlite3* db, int rc, const char* message) {
    if (message == nullptr) return sqlite_error(db, rc);
    const int code = db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)
                         ? sqlite3_extended_errcode(db)
                         : rc;
    return Error(message).with_kind(SqliteResultCode{code});
}

namespace {

// Whether SQLite keeps its memory statistics in this process: only where one thread reads
// and a heap bound needs them (bound_sqlite_heap).
bool g_memory_statistics = false;

// SQLite counts every allocation it makes under one process-wide mutex unless told not to.
// Its page caches are dropped whenever another connection commits, and the reads that follow
// allocate page by page: connections reading side by side after a commit (listings while a
// scan writes) then queue on that mutex. In the engine nothing reads SQLite's memory
// statistics, and no bound rests on them.
// Settable only before SQLite initialises, which the first open does.
void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(
        once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, g_memory_statistics ? 1 : 0); });
}

}  // namespace

void bound_sqlite_heap(std::int64_t bytes) {
    g_memory_statistics = true;
    configure_sqlite_once();
    (void)sqlite3_hard_heap_limit64(bytes);
}

// SQLite makes a new database file by the umask (0644 under the usual one) and its log
// and shared-memory files with the database file's own mode, so a file to be created is
// made first, 0600 and empty (which SQLite takes as a new database).
void keep_database_private(const std::string& name, int flags) {
    if (name.empty() || name == ":memory:" || (flags & SQLITE_OPEN_MEMORY) != 0 ||
        (flags & SQLITE_OPEN_READWRITE) == 0)
        return;
    // Made only when it is not there yet: closing a descriptor of a database this process
    // already has open drops every lock its connections hold on it, and another process
    // could then write the database under their reads.
    const int fd = (flags & SQLITE_OPEN_CREATE) != 0
                       ? ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                                base::kPrivateFileMode)
                       : -1;
    if (fd >= 0) {
        base::make_private(fd);
        ::close(fd);
    } else {
        base::make_private(name);
    }
    for (const char* side : {"-wal", "-shm", "-journal"}) base::make_private(name + side);
}

std::string plain_path(std::string_view path) {
    if (path.size() >= 5 && path.substr(0, 5) == "file:") return "./" + std::string(path);
    return std::string(path);
}

// ---------------------------------------------------------------------------------------------
// Write generation

// What one connection's open transaction changed of the rows listings read.
struct Connection::Changes {
    sqlite3* db = nullptr;
    bool watching = false;             // its listed rows are watched by triggers
    std::vector<base::Uuid> projects;  // whose listed rows the transaction changed
    bool unattributed = false;         // a listed row changed whose project is unknown
    // The photos it changed: gathered whether or not a project's changes are followed yet,
    // since the transaction may end after one is.
    struct Photo {
        base::Uuid project;
        base::Uuid asset;
        int what = 0;  // bits, as the triggers name them: 1 the order moved, 2 the groups
    };
    std::vector<Photo> photos;
    // The file as this process names it, while the connection has it open; empty for a
    // database in memory, which no other connection shares.
    std::string file;

    void clear() {
        projects.clear();
        // A scan's transaction names thousands of photos; the pool's connections live as long
        // as the engine, and each would keep the room its largest transaction took.
        if (photos.capacity() > kKeptPhotos) {
            photos = {};
        } else {
            photos.clear();
        }
        unattributed = false;
    }
    static constexpr std::size_t kKeptPhotos = 1024;
};

namespace {

std::atomic<std::uint64_t> g_write_generation{0};
thread_local int t_uncounted = 0;
// Set by a counted commit hook on this thread until the call that ran it returns.
thread_local bool t_committing = false;
thread_local Connection::Changes* t_committing_changes = nullptr;

// Each project's count, and the count every project's includes: moved by commits whose
// projects are not known.
std::mutex g_projects_mu;
std::unordered_map<base::Uuid, std::uint64_t> g_project_counts;  // guarded by g_projects_mu
std::atomic<std::uint64_t> g_every_project{0};

// The photos a project's commits changed, for the projects whose changes are asked for:
// each photo with the count its last change ended under. Changes that ended at or before
// `horizon` are not known one by one.
struct Followed {
    std::uint64_t horizon = 0;
    std::unordered_map<base::Uuid, std::uint64_t> assets;
    std::uint64_t order_at = 0;
    std::uint64_t groups_at = 0;
    std::uint64_t used = 0;  // when it was last asked for, to let go of the oldest
};
constexpr std::size_t kFollowedProjects = 8;
std::unordered_map<base::Uuid, Followed> g_followed;  // guarded by g_projects_mu
std::uint64_t g_followed_asks = 0;                    // guarded by g_projects_mu
// Whether any project is followed: a move of every count has something to forget only then.
std::atomic<bool> g_following{false};

std::uint64_t generation_locked(const base::Uuid& project) {
    const auto it = g_project_counts.find(project);
    return g_every_project.load(std::memory_order_seq_cst) +
           (it == g_project_counts.end() ? 0 : it->second);
}

// After a move of every project's count: what the followed projects' changes were is no
// longer known one by one.
void forget_followed_changes() {
    if (!g_following.load(std::memory_order_seq_cst)) return;
    const std::lock_guard lock(g_projects_mu);
    for (auto& [project, followed] : g_followed) {
        followed.horizon = generation_locked(project);
        followed.assets.clear();
    }
}

bool listings_read(const std::string& file);

// Moves the counts of what a commit changed, as it begins and once it has ended (`ended`);
// the photos it changed are noted under the count it ended with.
void count_changes(const Connection::Changes& changes, bool ended) {
    if (!changes.watching || changes.unattributed) {
        if (!changes.watching && !listings_read(changes.file)) return;
        g_every_project.fetch_add(1, std::memory_order_seq_cst);
        if (ended) forget_followed_changes();
        return;
    }
    if (changes.projects.empty()) return;
    const std::lock_guard lock(g_projects_mu);
    for (const auto& project : changes.projects) ++g_project_counts[project];
    // Named as the commit begins too, before a reader can see what it wrote: a reader that
    // takes the changes after its snapshot began then finds every photo the snapshot shows.
    // Named again as it ends, under the count it ended with.
    for (const auto& photo : changes.photos) {
        const auto it = g_followed.find(photo.project);
        if (it == g_followed.end()) continue;
        const std::uint64_t at = generation_locked(photo.project);
        it->second.assets[photo.asset] = at;
        if ((photo.what & 1) != 0) it->second.order_at = at;
        if ((photo.what & 2) != 0) it->second.groups_at = at;
    }
}

// SQLite calls this as a commit begins, on the thread whose call commits; returning 0 lets
// the commit go on.
void commit_ended();

int count_commit(void* arg) {
    if (t_uncounted > 0) return 0;
    // A commit made through the raw handle, whose end no call of ours saw, has ended by now.
    commit_ended();
    g_write_generation.fetch_add(1, std::memory_order_seq_cst);
    t_committing = true;
    auto* changes = static_cast<Connection::Changes*>(arg);
    count_changes(*changes, false);
    t_committing_changes = changes;
    return 0;
}

// After any call that can commit: the commit it began has ended, one way or the other.
void commit_ended() {
    if (!t_committing) return;
    t_committing = false;
    g_write_generation.fetch_add(1, std::memory_order_seq_cst);
    auto* changes = std::exchange(t_committing_changes, nullptr);
    if (changes == nullptr) return;
    count_changes(*changes, true);
    // A commit that failed (a busy lock) leaves the transaction open, with what it changed
    // still to count when it commits.
    if (sqlite3_get_autocommit(changes->db) != 0) changes->clear();
}

void rolled_back(void* arg) { static_cast<Connection::Changes*>(arg)->clear(); }

// The photo a changed row belongs to.
void note_photo(Connection::Changes& changes, const base::Uuid& project, sqlite3_value* asset,
                sqlite3_value* what) {
    // A row whose photo is already gone (an assessment of a deleted face) was counted with
    // the photo's own row.
    if (sqlite3_value_type(asset) != SQLITE_BLOB || sqlite3_value_bytes(asset) != 16) return;
    auto id = base::Uuid::from_slice(sqlite3_value_blob(asset), 16);
    if (!id.ok()) return;
    const int kind = sqlite3_value_int(what);
    // A statement's rows mostly come one photo after another.
    if (!changes.photos.empty()) {
        auto& last = changes.photos.back();
        if (last.asset == *id && last.project == project) {
            last.what |= kind;
            return;
        }
    }
    changes.photos.push_back({project, *id, kind});
}

// tavo_listed_row(project_id [, asset_id, what]): called by the watching triggers for each
// changed row.
void listed_row(sqlite3_context* context, int argc, sqlite3_value** argv) {
    sqlite3_result_null(context);
    if ((argc != 1 && argc != 3) || t_uncounted > 0) return;
    auto& changes = *static_cast<Connection::Changes*>(sqlite3_user_data(context));
    sqlite3_value* value = argv[0];
    const int type = sqlite3_value_type(value);
    // No project reaches the row: no listing shows it.
    if (type == SQLITE_NULL) return;
    if (type != SQLITE_BLOB || sqlite3_value_bytes(value) != 16) {
        changes.unattributed = true;
        return;
    }
    auto id = base::Uuid::from_slice(sqlite3_value_blob(value), 16);
    if (!id.ok()) {
        changes.unattributed = true;
        return;
    }
    if (argc == 3) note_photo(changes, *id, argv[1], argv[2]);
    // The rows of one statement are mostly of one project.
    if (!changes.projects.empty() && changes.projects.back() == *id) return;
    if (std::find(changes.projects.begin(), changes.projects.end(), *id) != changes.projects.end())
        return;
    changes.projects.push_back(*id);
}

// A statement that changes the schema of `main` changes what every listing reads: its
// commit moves every project's count. Seen as the statement is prepared, which comes before
// it runs.
int watch_schema(void* arg, int action, const char* /*a*/, const char* /*b*/, const char* db,
                 const char* /*trigger*/) {
    switch (action) {
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
            if (db == nullptr || std::string_view(db) == "main")
                static_cast<Connection::Changes*>(arg)->unattributed = true;
            break;
        case SQLITE_ALTER_TABLE:  // names its database elsewhere
            static_cast<Connection::Changes*>(arg)->unattributed = true;
            break;
        default:
            break;
    }
    return SQLITE_OK;
}

// The files this process's connections have open: how many connections have each, and how
// many of those watch its listed rows. Only a file some watching connection has open is one
// a listing reads: the commits of other connections on it move every project's count, and
// those on any other file (a backup being written, a package's own database) move nothing.
struct OpenFile {
    int connections = 0;
    int watching = 0;
};
std::mutex g_open_files_mu;
std::unordered_map<std::string, OpenFile> g_open_files;  // guarded by g_open_files_mu

// Whether the connection is the first of this process on `file`, now that it is counted.
bool opened_first(const std::string& file) {
    const std::lock_guard lock(g_open_files_mu);
    return ++g_open_files[file].connections == 1;
}

// Whether the connection is the first on `file` to watch its rows, now that it does.
bool watched_first(const std::string& file) {
    const std::lock_guard lock(g_open_files_mu);
    return ++g_open_files[file].watching == 1;
}

bool listings_read(const std::string& file) {
    const std::lock_guard lock(g_open_files_mu);
    const auto it = g_open_files.find(file);
    return it != g_open_files.end() && it->second.watching > 0;
}

void closed_file(const std::string& file, bool watching) {
    const std::lock_guard lock(g_open_files_mu);
    const auto it = g_open_files.find(file);
    if (it == g_open_files.end()) return;
    if (watching) --it->second.watching;
    if (--it->second.connections == 0) g_open_files.erase(it);
}

// Called by SQLite as the connection's functions go, which is when the handle closes.
void free_changes(void* arg) {
    auto* changes = static_cast<Connection::Changes*>(arg);
    if (!changes->file.empty()) closed_file(changes->file, changes->watching);
    delete changes;
}

}  // namespace

std::uint64_t write_generation() { return g_write_generation.load(std::memory_order_seq_cst); }

std::uint64_t project_generation(const base::Uuid& project) {
    // The shared count first: a commit moves it before its own project's, never after.
    const std::uint64_t every = g_every_project.load(std::memory_order_seq_cst);
    const std::lock_guard lock(g_projects_mu);
    const auto it = g_project_counts.find(project);
    return every + (it == g_project_counts.end() ? 0 : it->second);
}

ListedChanges listed_changes_since(const base::Uuid& project, std::uint64_t since) {
    ListedChanges out;
    const std::lock_guard lock(g_projects_mu);
    auto it = g_followed.find(project);
    if (it == g_followed.end()) {
        if (g_followed.size() >= kFollowedProjects) {
            auto oldest = g_followed.begin();
            for (auto at = g_followed.begin(); at != g_followed.end(); ++at)
                if (at->second.used < oldest->second.used) oldest = at;
            g_followed.erase(oldest);
        }
        it = g_followed.emplace(project, Followed{}).first;
        it->second.horizon = generation_locked(project);
        g_following.store(true, std::memory_order_seq_cst);
    }
    auto& followed = it->second;
    followed.used = ++g_followed_asks;
    if (since < followed.horizon || since > generation_locked(project)) {
        out.complete = true;
        return out;
    }
    for (const auto& [asset, at] : followed.assets) {
        if (at <= since) continue;
        out.assets.push_back(asset);
        out.changed_at.push_back(at);
    }
    out.order = followed.order_at > since;
    out.groups = followed.groups_at > since;
    return out;
}

std::uint64_t generation_epoch() {
    static const std::uint64_t epoch = [] {
        std::random_device random;
        std::uint64_t value = (std::uint64_t{random()} << 32) ^ random();
        return value == 0 ? 1 : value;
    }();
    return epoch;
}

UncountedWrites::UncountedWrites() { ++t_uncounted; }
UncountedWrites::~UncountedWrites() { --t_uncounted; }

// ---------------------------------------------------------------------------------------------
// Connection

Result<Connection> Connection::open(std::string_view path, int flags, int* code) {
    if (path.find('\0') != std::string_view::npos) {
        if (code != nullptr) *code = SQLITE_CANTOPEN;
        return Error::format("Path '{}' holds a NUL byte",
                             std::string(path.substr(0, path.find('\0'))));
    }
    configure_sqlite_once();
    sqlite3* db = nullptr;
    const std::string name = plain_path(path);
    keep_database_private(name, flags);
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags & ~SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        Error error = sqlite_error(db, rc);
        if (code != nullptr) *code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close(db);
        return error;
    }
    sqlite3_extended_result_codes(db, 1);
    auto* changes = new Connection::Changes;
    changes->db = db;
    int fn = sqlite3_create_function_v2(db, "tavo_listed_row", 1, SQLITE_UTF8, changes, listed_row,
                                        nullptr, nullptr, free_changes);
    // The same `changes`, freed once, by the first registration.
    if (fn == SQLITE_OK)
        fn = sqlite3_create_function_v2(db, "tavo_listed_row", 3, SQLITE_UTF8, changes, listed_row,
                                        nullptr, nullptr, nullptr);
    if (fn != SQLITE_OK) {
        // SQLite has freed `changes` itself.
        Error error = sqlite_error(db, fn);
        if (code != nullptr) *code = fn;
        sqlite3_close(db);
        return error;
    }
    sqlite3_commit_hook(db, count_commit, changes);
    sqlite3_rollback_hook(db, rolled_back, changes);
    sqlite3_set_authorizer(db, watch_schema, changes);
    // The file may hold what no counted commit wrote (a package just opened, a library put
    // back from its backup): what was read under the count before stands for nothing the new
    // connection sees. Not so for one more connection on a file this process already has
    // open, as a pool opens them while it grows or replaces old ones: every commit to it since
    // was counted. The projects' counts move once the first connection watches the file's
    // listed rows (watch_listed_rows).
    bool first = true;
    if (name != ":memory:" && name.rfind("file:", 0) != 0) {
        std::error_code error;
        auto absolute = std::filesystem::absolute(name, error);
        if (!error) {
            changes->file = absolute.lexically_normal().string();
            first = opened_first(changes->file);
        }
    }
    if (first) g_write_generation.fetch_add(1, std::memory_order_seq_cst);
    if (code != nullptr) *code = SQLITE_OK;
    Connection conn(db);
    conn.changes_ = changes;
    return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      changes_(std::exchange(other.changes_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        changes_ = std::exchange(other.changes_, nullptr);
    }
    return *this;
}

Result<void> Connection::watch_listed_rows(std::span<const std::string> triggers) {
    if (changes_ == nullptr) return Error("The connection is closed");
    for (const auto& sql : triggers) TAVO_TRY_VOID(exec(sql));
    if (changes_->watching) return {};
    changes_->watching = true;
    // Listings read the file from now on: what they read of it before, if anything, came
    // through connections that may have missed writes no counted commit made.
    if (changes_->file.empty() || watched_first(changes_->file)) {
        g_write_generation.fetch_add(1, std::memory_order_seq_cst);
        g_every_project.fetch_add(1, std::memory_order_seq_cst);
        forget_followed_changes();
    }
    return {};
}

Connection::~Connection() { close(); }

void Connection::close() {
    cache_.reset();  // idle cached statements are finalized before the handle goes
    // A commit made through the raw handle on this thread has ended before its counts go.
    if (changes_ != nullptr && t_committing_changes == changes_) commit_ended();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        changes_ = nullptr;
    }
}

Result<void> Connection::exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    commit_ended();
    if (rc == SQLITE_OK) return {};
    Error error = sqlite_error(db_, rc, message);
    sqlite3_free(message);
    return error;
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return sqlite_error(db_, rc);
    }
    return Statement(stmt, db_);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    if (!cache_) cache_ = std::make_shared<StatementCache>();
    if (sqlite3_stmt* stmt = cache_->lend(sql)) {
        Statement lent(stmt, db_);
        lent.home_ = cache_;
        return lent;
    }
    TAVO_TRY(Statement fresh, prepare(sql));
    // Only a statement whose text is exactly `sql` can be found again by it.
    if (fresh.stmt_ != nullptr && std::string_view(sqlite3_sql(fresh.stmt_)) == sql &&
        cache_->adopt(sql, fresh.stmt_))
        fresh.home_ = cache_;
    return fresh;
}

std::size_t Connection::cached_statements() const { return cache_ ? cache_->size() : 0; }

int Connection::last_error_code() const {
    return db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Result<std::int64_t> Connection::query_int(std::string_view sql) {
    TAVO_TRY(Statement stmt, prepare(sql));
    TAVO_TRY(bool row, stmt.step());
    if (!row) return Error::format("Query returned no row: {}", sql);
    return stmt.column_int(0);
}

Result<std::string> Connection::query_text(std::string_view sql) {
    TAVO_TRY(Statement stmt, prepare(sql));
    TAVO_TRY(bool row, stmt.step());
    if (!row) return Error::format("Query returned no row: {}", sql);
    return stmt.column_text(0);
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      home_(std::move(other.home_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
        home_ = std::move(other.home_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (stmt_ == nullptr) return;
    // A statement that still returned rows commits its autocommit write as it is reset.
    if (auto cache = home_.lock())
        cache->give_back(stmt_);
    else
        sqlite3_finalize(stmt_);
    commit_ended();
    stmt_ = nullptr;
    home_.reset();
}

Result<void> Statement::check(int rc) {
    if (rc == SQLITE_OK) return {};
    return sqlite_error(db_, rc);
}

Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_int(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
    return check(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
    return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    // A zero-length blob is still a blob, never NULL.
    static const std::uint8_t kEmpty = 0;
    const void* data = value.empty() ? &kEmpty : value.data();
    return check(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    commit_ended();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(db_, rc);
}

Result<void> Statement::reset() {
    sqlite3_reset(stmt_);
    commit_ended();
    return check(sqlite3_clear_bindings(stmt_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
    const auto* text = sqlite3_column_text(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr) return {};
    return {data, data + size};
}

std::optional<std::string> Statement::column_optional_text(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_text(index);
}

}  // namespace tavo::db
