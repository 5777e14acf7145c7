#include "db/safe_migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/private_files.hpp"
#include "db/migrations.hpp"
#include "db/report_error.hpp"
#include "db/steps.hpp"

namespace tavo::db {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "tavo_ai_db";
constexpr std::string_view kMemory = ":memory:";
// At most this many problems of a failed integrity check are quoted in its error.
constexpr std::size_t kQuotedProblems = 5;

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool is_regular(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// fsync of a file or folder; errors are returned so that a failed sync is never
// mistaken for a durable copy.
Result<void> sync_path(const std::string& path, bool directory) {
    const int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::format("Cannot open {} to sync it: {}", path, std::strerror(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Error::format("Cannot sync {}: {}", path, std::strerror(err));
    return {};
}

std::string parent_folder(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// The temporary file a copy is written to before it is renamed over `destination`.
std::string temp_path(const std::string& destination) { return destination + ".tmp"; }

// Where a damaged database is salvaged into before the copy may take the file's place.
std::string recovered_path(const std::string& db) { return db + ".recovered"; }

// A database file and the side files SQLite may have made for it.
constexpr std::string_view kSideSuffixes[] = {"-journal", "-wal", "-shm"};

// Removes the regular files among `path` (when `with_main`) and its SQLite side files;
// anything else in their place (a folder) is left alone and makes the next write to that
// name fail instead.
Result<void> remove_database_files(const std::string& path, bool with_main) {
    std::vector<std::string> files;
    if (with_main) files.push_back(path);
    for (const auto suffix : kSideSuffixes) files.push_back(path + std::string(suffix));
    for (const auto& file : files) {
        if (!is_regular(file)) continue;
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) return Error::format("Cannot remove {}: {}", file, ec.message());
    }
    return {};
}

bool is_damage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Every row of "PRAGMA quick_check" must be "ok"; anything else is damage. `damaged`, when
// given, tells damage (problems found, or SQLite calling the file corrupt) from a check
// that could not run (a lock, a permission).
Result<void> check_pages(const std::string& path, bool* damaged = nullptr,
                         std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(0)) {
    if (damaged != nullptr) *damaged = false;
    int code = SQLITE_OK;
    auto checked = [&]() -> Result<void> {
        auto opened = Connection::open(path, SQLITE_OPEN_READWRITE);
        if (!opened.ok()) return std::move(opened).error();
        Connection conn = std::move(*opened);
        if (busy_timeout.count() > 0)
            sqlite3_busy_timeout(conn.handle(), static_cast<int>(busy_timeout.count()));
        auto stmt = conn.prepare("PRAGMA quick_check");
        if (!stmt.ok()) {
            code = conn.last_error_code();
            return std::move(stmt).error();
        }
        std::vector<std::string> problems;
        while (problems.size() < kQuotedProblems) {
            auto row = stmt->step();
            if (!row.ok()) {
                code = conn.last_error_code();
                return std::move(row).error();
            }
            if (!*row) break;
            std::string text = stmt->column_text(0);
            if (text != "ok") problems.push_back(std::move(text));
        }
        if (!problems.empty()) {
            code = SQLITE_CORRUPT;
            return Error(fmt::format("{}", fmt::join(problems, "; ")));
        }
        return {};
    }();
    if (damaged != nullptr && !checked.ok()) *damaged = is_damage(code);
    return checked;
}

Result<void> quick_check(const std::string& path) {
    auto checked = check_pages(path);
    if (!checked.ok())
        return std::move(checked).error().context(
            fmt::format("The copy {} failed its integrity check", path));
    return {};
}

// Copies `source` into a temporary file beside `destination`, checks and syncs it, then
// renames it into place, so that `destination` is either its old content or the whole
// checked copy. `role` names the copy for the step observer.
Result<void> copy_database_atomically(const std::string& source, const std::string& destination,
                                      const backup::BackupOptions& options, std::string_view role) {
    const std::string temp = temp_path(destination);
    auto copied = remove_database_files(temp, true);
    if (copied.ok()) copied = backup::online_backup(source, "main", temp, "main", options);
    if (copied.ok()) copied = quick_check(temp);
    if (copied.ok()) copied = sync_path(temp, false);
    if (copied.ok()) {
        passed_step(fmt::format("{}:copied", role));
        // Side files left beside the file being replaced belong to its old content; SQLite
        // would replay a stale log onto the new one.
        copied = remove_database_files(destination, false);
    }
    if (copied.ok()) {
        std::error_code ec;
        fs::rename(temp, destination, ec);
        if (ec)
            copied = Error::format("Cannot rename {} to {}: {}", temp, destination, ec.message());
    }
    if (!copied.ok()) {
        (void)remove_database_files(temp, true);
        return copied;
    }
    (void)sync_path(parent_folder(destination), true);
    passed_step(fmt::format("{}:installed", role));
    return {};
}

// The backups kept from before a recovery: "<backup>.before-recovery-<UTC time>".
std::string kept_backup_prefix(const std::string& db) {
    return fs::path(backup_path(db)).filename().string() + ".before-recovery-";
}

// The kept backups of `db` by their main names, oldest first (the names carry the time);
// with `temporaries`, the half-written copies of them instead.
std::vector<std::string> list_kept_backups(const std::string& db, bool temporaries = false) {
    const fs::path folder = parent_folder(db);
    const std::string prefix = kept_backup_prefix(db);
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const bool side = std::any_of(std::begin(kSideSuffixes), std::end(kSideSuffixes),
                                      [&](std::string_view s) { return name.ends_with(s); });
        if (side) continue;
        const bool temporary = name.ends_with(".tmp");
        if (temporary == temporaries) found.push_back((folder / name).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Temporary copies a killed or failed earlier start left behind; none of them is ever the
// only copy of anything.
void remove_stale_copies(const std::string& db) {
    std::vector<std::string> temps = {temp_path(db), temp_path(backup_path(db)),
                                      recovered_path(db)};
    for (auto& temp : list_kept_backups(db, true)) temps.push_back(std::move(temp));
    for (const std::string& temp : temps) {
        const bool found = is_regular(temp);
        auto removed = remove_database_files(temp, true);
        if (!removed.ok())
            TAVO_WARN(kTarget, "Cannot remove a leftover temporary copy: {}",
                      removed.error().chain());
        else if (found)
            TAVO_INFO(kTarget, "Removed the leftover temporary copy {}", temp);
    }
}

// True when `path` is a readable database that records migrations: a library worth
// restoring.
bool holds_library(const std::string& path) {
    if (!is_regular(path)) return false;
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn.ok()) return false;
    auto found = conn->query_int(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
        "'__schema_migrations'");
    return found.ok() && *found > 0;
}

// True when `path` holds no data at all: missing, empty, or a database without a single
// schema entry (what opening a missing file creates). A file that cannot be read as a
// database is not empty: it is damaged, and the check deals with it.
bool holds_nothing(const std::string& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return true;
    if (status.type() != fs::file_type::regular) return false;
    // A file cut to nothing, unless its log still holds what was written to it.
    std::error_code wal_ec;
    const bool log_has_data =
        is_regular(wal_path(path)) && fs::file_size(wal_path(path), wal_ec) > 0;
    if (fs::file_size(path, ec) == 0 && !ec && !log_has_data) return true;
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn.ok()) return false;
    auto entries = conn->query_int("SELECT COUNT(*) FROM sqlite_master");
    return entries.ok() && *entries == 0;
}

// A fresh name for a damaged copy kept aside: "<db>.damaged-<UTC time>", with "-<n>"
// added when a copy of the same second is already there.
std::string aside_name(const std::string& db) {
    const std::string base =
        fmt::format("{}.damaged-{:%Y%m%dT%H%M%SZ}", db,
                    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    std::string name = base;
    for (int n = 2; exists(name) || exists(wal_path(name)) || exists(journal_path(name)); ++n)
        name = fmt::format("{}-{}", base, n);
    return name;
}

// What a database holds, as far as it can be read: the rows of its projects table and of
// all its tables. A table that cannot be read counts nothing.
struct RowCounts {
    std::int64_t projects = 0;
    std::int64_t rows = 0;
};

std::optional<RowCounts> count_rows(const std::string& path) {
    if (!is_regular(path)) return std::nullopt;
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn.ok()) return std::nullopt;
    std::vector<std::string> tables;
    {
        auto stmt = conn->prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        if (!stmt.ok()) return std::nullopt;
        for (;;) {
            auto row = stmt->step();
            if (!row.ok() || !*row) break;
            tables.push_back(stmt->column_text(0));
        }
    }
    RowCounts counts;
    for (const auto& table : tables) {
        std::string quoted = "\"";
        for (const char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        auto n = conn->query_int("SELECT COUNT(*) FROM " + quoted);
        if (!n.ok()) continue;
        counts.rows += *n;
        if (table == "projects") counts.projects = *n;
    }
    return counts;
}

std::string counts_text(const std::optional<RowCounts>& counts) {
    if (!counts) return "nothing readable";
    return fmt::format("{} projects and {} rows in all", counts->projects, counts->rows);
}

// Damaged copies are kept for whoever wants to look at them, but each can be as large as
// the library: only the newest kKeptDamaged stay, each with its side files. A copy that
// still reads more rows than the library in use (or, while that is moved aside, its
// backup) is never removed: it may be the only place some of the library is left.
constexpr std::size_t kKeptDamaged = 2;

void prune_damaged_copies(const std::string& db) {
    const fs::path folder = parent_folder(db);
    const std::string prefix = fs::path(db).filename().string() + ".damaged-";
    // Each copy by its main name, newest first (the names carry the time).
    std::map<std::string, std::vector<fs::path>, std::greater<>> copies;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string main = name;
        for (const auto suffix : kSideSuffixes)
            if (main.ends_with(suffix)) main.resize(main.size() - suffix.size());
        copies[main].push_back(it->path());
    }
    std::optional<std::int64_t> in_use;
    const auto reference = [&]() -> std::int64_t {
        if (!in_use) {
            auto counts = holds_library(db) ? count_rows(db) : count_rows(backup_path(db));
            in_use = counts ? counts->rows : 0;
        }
        return *in_use;
    };
    std::size_t seen = 0;
    for (const auto& [main, files] : copies) {
        if (++seen <= kKeptDamaged) continue;
        const auto held = count_rows((folder / main).string());
        if (held && held->rows > reference()) {
            TAVO_WARN(kTarget,
                      "Keeping the old damaged copy {}: it holds {}, more than the library in use",
                      main, counts_text(held));
            continue;
        }
        // Looking into the copy may have made a side file the listing did not see.
        std::vector<fs::path> all = files;
        for (const auto suffix : kSideSuffixes) {
            const fs::path side = folder / (main + std::string(suffix));
            if (is_regular(side.string()) && std::find(all.begin(), all.end(), side) == all.end())
                all.push_back(side);
        }
        for (const auto& file : all) {
            std::error_code removed;
            fs::remove(file, removed);
            if (removed)
                TAVO_WARN(kTarget, "Cannot remove the old damaged copy {}: {}", file.string(),
                          removed.message());
            else
                TAVO_INFO(kTarget, "Removed the old damaged copy {}", file.string());
        }
    }
}

// A damaged library that has no good backup is served as it is; a copy of it, taken
// before this run changes anything, is kept aside for recovery.
void copy_damaged_aside(const std::string& db) {
    const std::string aside = aside_name(db);
    std::vector<std::pair<std::string, std::string>> files = {{db, aside}};
    for (const auto suffix : kSideSuffixes)
        files.emplace_back(db + std::string(suffix), aside + std::string(suffix));
    for (const auto& [from, to] : files) {
        if (!is_regular(from)) continue;
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::none, ec);
        if (ec) {
            TAVO_WARN(kTarget, "Cannot keep a copy of the damaged database {} as {}: {}", from, to,
                      ec.message());
            return;
        }
    }
    TAVO_WARN(kTarget, "Kept a copy of the damaged database as {}", aside);
    prune_damaged_copies(db);
}

// True when the backup is a whole, checked library that a damaged file can be swapped for.
bool good_backup(const std::string& db) {
    const std::string backup = backup_path(db);
    return holds_library(backup) && check_pages(backup).ok();
}

// Moves the damaged file and its side files aside under a fresh name (never deletes
// them), side files named after the moved file so that SQLite still pairs them. Gives the
// name the file was kept as.
Result<std::string> move_damaged_aside(const std::string& db) {
    const std::string aside = aside_name(db);
    struct SideFile {
        std::string from;
        std::string to;
        const char* label;  // for the log line, or nullptr
        const char* what;   // for the error
    };
    const SideFile files[] = {
        {journal_path(db), journal_path(aside), "Journal file", "journal file"},
        {wal_path(db), wal_path(aside), "database WAL file", "WAL file"},
        {wal_index_path(db), wal_index_path(aside), "database WAL index file", "WAL index file"},
        {db, aside, nullptr, "the current database"},
    };
    for (const auto& f : files) {
        if (!exists(f.from)) continue;
        if (f.label != nullptr)
            TAVO_INFO(kTarget, "{} exists; moving it to {} before restoring backup.", f.label,
                      f.to);
        else
            TAVO_WARN(kTarget, "Keeping the unreadable database as {}", f.to);
        std::error_code ec;
        fs::rename(f.from, f.to, ec);
        if (ec)
            return Error(ec.message())
                .context(fmt::format("Failed to move {} aside before restoring backup", f.what));
    }
    return aside;
}

// The stretches of rowids of each table that a salvage could not read, inclusive.
using LostStretches = std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>>;

// Reads every row that can still be reached in a damaged database into `target`, a new
// file with the same schema: the rows of a damaged page are lost, the rest are kept. The
// tables are walked in rowid order; where a read meets a damaged page, the walk seeks to
// the first rowid past it (found by a binary search over seeks, each of which either
// lands behind the page or fails on it). Indexes and triggers are made after the rows.
class Salvage {
  public:
    Salvage(sqlite3* from, sqlite3* to) : from_(from), to_(to) {}

    Result<void> run() {
        std::vector<std::pair<std::string, std::string>> tables;  // name, sql
        std::vector<std::string> later;                           // indexes, triggers, views
        {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(from_,
                                   "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT "
                                   "NULL AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
                                   -1, &stmt, nullptr) != SQLITE_OK)
                return Error::format("Cannot read the schema: {}", sqlite3_errmsg(from_));
            int rc = SQLITE_OK;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                const std::string type = text_of(stmt, 0);
                const std::string name = text_of(stmt, 1);
                const std::string sql = text_of(stmt, 2);
                if (type == "table")
                    tables.emplace_back(name, sql);
                else
                    later.push_back(sql);
            }
            sqlite3_finalize(stmt);
            if (rc != SQLITE_DONE)
                return Error::format("Cannot read the schema: {}", sqlite3_errstr(rc));
        }
        TAVO_TRY_VOID(exec("BEGIN"));
        for (const auto& [name, sql] : tables) {
            TAVO_TRY_VOID(exec(sql));
            TAVO_TRY_VOID(copy_table(name));
        }
        for (const auto& sql : later) {
            // An index whose rows now clash is left out rather than losing the library.
            if (auto made = exec(sql); !made.ok())
                TAVO_WARN(kTarget, "The salvaged database leaves out {}: {}", sql,
                          made.error().message());
        }
        return exec("COMMIT");
    }

    [[nodiscard]] std::int64_t lost_reads() const { return lost_reads_; }
    [[nodiscard]] const LostStretches& lost() const { return lost_; }

  private:
    static std::string text_of(sqlite3_stmt* stmt, int column) {
        const auto* text = sqlite3_column_text(stmt, column);
        return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
    }

    static std::string quoted(const std::string& name) {
        std::string out = "\"";
        for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    }

    Result<void> exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(to_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
        Error error(message != nullptr ? message : sqlite3_errmsg(to_));
        sqlite3_free(message);
        return error;
    }

    // A statement over the damaged file reading the rows from rowid `from` on; none when
    // the seek itself meets a damaged page.
    sqlite3_stmt* seek(const std::string& select, std::int64_t from, bool* first_row) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(from_, select.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return nullptr;
        sqlite3_bind_int64(stmt, 1, from);
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
            *first_row = rc == SQLITE_ROW;
            return stmt;
        }
        sqlite3_finalize(stmt);
        return nullptr;
    }

    Result<void> copy_table(const std::string& table) {
        // The columns as the file stores them, rowid first.
        std::vector<std::string> columns;
        {
            sqlite3_stmt* stmt = nullptr;
            const std::string info = "PRAGMA table_info(" + quoted(table) + ")";
            if (sqlite3_prepare_v2(from_, info.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
                return Error::format("Cannot read the columns of {}", table);
            while (sqlite3_step(stmt) == SQLITE_ROW) columns.push_back(text_of(stmt, 1));
            sqlite3_finalize(stmt);
        }
        std::string names = "rowid";
        std::string marks = "?1";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            names += ", " + quoted(columns[i]);
            marks += fmt::format(", ?{}", i + 2);
        }
        const std::string select =
            "SELECT " + names + " FROM " + quoted(table) + " WHERE rowid >= ?1 ORDER BY rowid";
        const std::string insert_sql =
            "INSERT OR IGNORE INTO " + quoted(table) + " (" + names + ") VALUES (" + marks + ")";
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_prepare_v2(to_, insert_sql.c_str(), -1, &insert, nullptr) != SQLITE_OK)
            return Error::format("Cannot prepare the copy of {}: {}", table, sqlite3_errmsg(to_));
        const int width = static_cast<int>(columns.size()) + 1;

        std::int64_t next = std::numeric_limits<std::int64_t>::min();
        for (;;) {
            bool row = false;
            sqlite3_stmt* read = seek(select, next, &row);
            if (read == nullptr) {
                // The seek itself meets the damaged page: find the first rowid past it.
                ++lost_reads_;
                auto past = first_readable_after(select, next);
                lose(table, next, past);
                if (!past) break;  // nothing readable after it
                next = *past;
                continue;
            }
            std::int64_t last = next;
            int rc = row ? SQLITE_ROW : SQLITE_DONE;
            while (rc == SQLITE_ROW) {
                last = sqlite3_column_int64(read, 0);
                for (int i = 0; i < width; ++i)
                    sqlite3_bind_value(insert, i + 1, sqlite3_column_value(read, i));
                (void)sqlite3_step(insert);
                sqlite3_reset(insert);
                sqlite3_clear_bindings(insert);
                rc = sqlite3_step(read);
            }
            sqlite3_finalize(read);
            if (rc == SQLITE_DONE) break;
            // The walk ran onto a damaged page after `last`.
            ++lost_reads_;
            if (last == std::numeric_limits<std::int64_t>::max()) break;
            auto past = first_readable_after(select, last + 1);
            lose(table, last + 1, past);
            if (!past) break;
            next = *past;
        }
        sqlite3_finalize(insert);
        return {};
    }

    // The smallest rowid above `failed` from which a read gets going again, or none.
    std::optional<std::int64_t> first_readable_after(const std::string& select,
                                                     std::int64_t failed) {
        // Gallop until a seek works, then narrow down between the last failure and it.
        std::int64_t low = failed;  // a seek from here fails
        std::optional<std::int64_t> high;
        for (std::int64_t step = 1;; step *= 2) {
            const std::int64_t probe = low > std::numeric_limits<std::int64_t>::max() - step
                                           ? std::numeric_limits<std::int64_t>::max()
                                           : low + step;
            bool row = false;
            if (sqlite3_stmt* stmt = seek(select, probe, &row)) {
                sqlite3_finalize(stmt);
                high = probe;
                break;
            }
            low = probe;
            if (probe == std::numeric_limits<std::int64_t>::max() || step > (std::int64_t{1} << 61))
                return std::nullopt;
        }
        while (*high - low > 1) {
            const std::int64_t mid = low + (*high - low) / 2;
            bool row = false;
            if (sqlite3_stmt* stmt = seek(select, mid, &row)) {
                sqlite3_finalize(stmt);
                high = mid;
            } else {
                low = mid;
            }
        }
        return high;
    }

    // The rowids from `from` up to the first readable one (or the last there can be) are
    // unreadable: whatever rows stood there were lost with the damaged page.
    void lose(const std::string& table, std::int64_t from, std::optional<std::int64_t> past) {
        const std::int64_t to = past ? *past - 1 : std::numeric_limits<std::int64_t>::max();
        if (to >= from) lost_[table].emplace_back(from, to);
    }

    sqlite3* from_;
    sqlite3* to_;
    std::int64_t lost_reads_ = 0;
    LostStretches lost_;
};

Result<LostStretches> salvage_into(const std::string& damaged, const std::string& target) {
    auto from = Connection::open(damaged, SQLITE_OPEN_READONLY);
    if (!from.ok()) return std::move(from).error();
    auto to = Connection::open(target);
    if (!to.ok()) return std::move(to).error();
    Salvage salvage(from->handle(), to->handle());
    TAVO_TRY_VOID(salvage.run());
    if (salvage.lost_reads() > 0)
        TAVO_WARN(kTarget, "Salvaging {} passed over {} damaged stretches of rows", damaged,
                  salvage.lost_reads());
    return salvage.lost();
}

std::string quoted_name(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// "rowid BETWEEN a AND b OR ..." over `alias`'s rowids, for a table's lost stretches.
std::string in_stretches(const std::vector<std::pair<std::int64_t, std::int64_t>>& stretches,
                         std::string_view alias) {
    std::string out;
    for (const auto& [from, to] : stretches) {
        if (!out.empty()) out += " OR ";
        out += fmt::format("{}.rowid BETWEEN {} AND {}", alias, from, to);
    }
    return "(" + out + ")";
}

std::string stretches_text(const std::vector<std::pair<std::int64_t, std::int64_t>>& stretches) {
    std::vector<std::string> parts;
    for (const auto& [from, to] : stretches) {
        if (to == std::numeric_limits<std::int64_t>::max())
            parts.push_back(fmt::format("{} on", from));
        else
            parts.push_back(from == to ? fmt::format("{}", from) : fmt::format("{}-{}", from, to));
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

// The columns of `table` in the schema `schema` of the connection.
std::vector<std::string> columns_of(Connection& conn, const std::string& schema,
                                    const std::string& table) {
    std::vector<std::string> columns;
    auto info = conn.prepare("SELECT name FROM pragma_table_info(?1, ?2) ORDER BY cid");
    if (!info.ok() || !info->bind_text(1, table).ok() || !info->bind_text(2, schema).ok())
        return columns;
    for (;;) {
        auto row = info->step();
        if (!row.ok() || !*row) break;
        columns.push_back(info->column_text(0));
    }
    return columns;
}

// A row that refers to one that is not there: the referring table and row, and the
// referred-to table and the key it names ("id=X'…'").
struct DanglingReference {
    std::string table;
    std::int64_t rowid = 0;
    std::string parent;
    std::string key;
    // The referring columns, when the reference is one that a delete of the referred-to
    // row sets to NULL.
    std::vector<std::string> set_null;
};

// At most this many of the rows still lost are named.
constexpr std::size_t kNamedRows = 20;

std::vector<DanglingReference> dangling_references(Connection& conn) {
    std::vector<DanglingReference> out;
    auto check = conn.prepare("PRAGMA main.foreign_key_check");
    if (!check.ok()) return out;
    std::vector<std::tuple<std::string, std::int64_t, std::string, std::int64_t>> found;
    for (;;) {
        auto row = check->step();
        if (!row.ok() || !*row) break;
        found.emplace_back(check->column_text(0), check->column_int(1), check->column_text(2),
                           check->column_int(3));
    }
    for (const auto& [table, rowid, parent, fk] : found) {
        DanglingReference ref{table, rowid, parent, {}, {}};
        auto columns = conn.prepare(
            "SELECT \"from\", COALESCE(\"to\", \"from\"), on_delete FROM "
            "pragma_foreign_key_list(?1, 'main') WHERE id = ?2 ORDER BY seq");
        if (columns.ok() && columns->bind_text(1, table).ok() && columns->bind_int(2, fk).ok()) {
            std::string shown;
            for (;;) {
                auto row = columns->step();
                if (!row.ok() || !*row) break;
                const std::string column = columns->column_text(0);
                auto value =
                    conn.prepare(fmt::format("SELECT quote({}) FROM main.{} WHERE rowid = ?1",
                                             quoted_name(column), quoted_name(table)));
                std::string text = "?";
                if (value.ok() && value->bind_int(1, rowid).ok()) {
                    auto got = value->step();
                    if (got.ok() && *got) text = value->column_text(0);
                }
                if (!shown.empty()) shown += " ";
                shown += columns->column_text(1) + "=" + text;
                if (columns->column_text(2) == "SET NULL") ref.set_null.push_back(column);
            }
            ref.key = std::move(shown);
        }
        out.push_back(std::move(ref));
    }
    return out;
}

// Gives back, from the library's backup, the rows that the salvaged copy `target` lost
// with the damaged pages: every row of the backup whose rowid lies in a stretch the salvage
// could not read, under its own ids (the backup is a page copy of the library, so a row
// keeps its rowid there), unless the copy holds that row or one with the same keys. A row
// given back that refers to one in neither file (a project deleted since the backup) goes
// again, or loses just that reference where a delete would have set it to NULL (a face
// whose person was deleted). A row deleted since the backup whose rowid lay in a lost
// stretch comes back too: nothing tells it from a lost one. Then names what is still lost: the rows
// that rows of the copy refer to and that neither file holds, and the stretches past what the
// backup holds. Returns how many rows it gave back.
std::int64_t give_back_lost_rows(const std::string& db, const std::string& target,
                                 const LostStretches& lost, bool with_backup) {
    if (lost.empty()) return 0;
    auto conn = Connection::open(target);
    if (!conn.ok()) {
        TAVO_WARN(kTarget, "Cannot open the recovered copy {} to give back its lost rows: {}",
                  target, conn.error().chain());
        return 0;
    }
    const std::string backup = backup_path(db);
    std::int64_t given_back = 0;
    std::vector<std::string> beyond_backup;
    if (with_backup) {
        auto given = [&]() -> Result<void> {
            TAVO_TRY_VOID(conn->exec("PRAGMA foreign_keys = OFF"));
            TAVO_TRY(Statement attach, conn->prepare("ATTACH ?1 AS kept"));
            TAVO_TRY_VOID(attach.bind_text(1, plain_path(backup)));
            TAVO_TRY(bool row, attach.step());
            (void)row;
            TAVO_TRY_VOID(conn->exec("BEGIN IMMEDIATE"));
            for (const auto& [table, stretches] : lost) {
                const auto in_copy = columns_of(*conn, "main", table);
                const auto in_backup = columns_of(*conn, "kept", table);
                std::string names;
                for (const auto& column : in_copy) {
                    if (std::find(in_backup.begin(), in_backup.end(), column) == in_backup.end())
                        continue;
                    names += ", " + quoted_name(column);
                }
                if (names.empty()) continue;
                TAVO_TRY_VOID(conn->exec(fmt::format(
                    "INSERT OR IGNORE INTO main.{0} (rowid{1}) SELECT rowid{1} FROM kept.{0} AS k "
                    "WHERE {2} ORDER BY rowid",
                    quoted_name(table), names, in_stretches(stretches, "k"))));
                const auto max_rowid = conn->query_int(
                    fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM kept.{}", quoted_name(table)));
                const auto& [last_from, last_to] = stretches.back();
                if (max_rowid.ok() && last_to > *max_rowid)
                    beyond_backup.push_back(
                        fmt::format("{} rows after rowid {}", table,
                                    last_from > *max_rowid ? last_from - 1 : *max_rowid));
            }
            // A row given back that refers to one neither file holds goes again, and so
            // on down: only the copy's rows stood in the lost stretches before.
            for (bool removed = true; removed;) {
                removed = false;
                for (const auto& ref : dangling_references(*conn)) {
                    const auto stretches = lost.find(ref.table);
                    if (stretches == lost.end()) continue;
                    const bool given_row = std::any_of(
                        stretches->second.begin(), stretches->second.end(), [&](const auto& s) {
                            return ref.rowid >= s.first && ref.rowid <= s.second;
                        });
                    if (!given_row) continue;
                    if (ref.set_null.empty()) {
                        TAVO_TRY_VOID(conn->exec(fmt::format("DELETE FROM main.{} WHERE rowid = {}",
                                                             quoted_name(ref.table), ref.rowid)));
                    } else {
                        // As the delete of the referred-to row would have left it.
                        std::string cleared;
                        for (const auto& column : ref.set_null)
                            cleared +=
                                (cleared.empty() ? "" : ", ") + quoted_name(column) + " = NULL";
                        TAVO_TRY_VOID(
                            conn->exec(fmt::format("UPDATE main.{} SET {} WHERE rowid = {}",
                                                   quoted_name(ref.table), cleared, ref.rowid)));
                    }
                    removed = true;
                }
            }
            for (const auto& [table, stretches] : lost) {
                auto count =
                    conn->query_int(fmt::format("SELECT COUNT(*) FROM main.{} AS k WHERE {}",
                                                quoted_name(table), in_stretches(stretches, "k")));
                if (!count.ok() || *count == 0) continue;
                given_back += *count;
                TAVO_WARN(kTarget,
                          "Gave back {} rows of {} that the damaged pages of {} lost (rowids {}), "
                          "from its backup {}, under their own ids",
                          *count, table, db, stretches_text(stretches), backup);
            }
            TAVO_TRY_VOID(conn->exec("COMMIT"));
            return {};
        }();
        if (!given.ok()) {
            (void)conn->exec("ROLLBACK");
            given_back = 0;
            TAVO_WARN(kTarget, "Cannot give back the rows {} lost from its backup {}: {}", db,
                      backup, given.error().chain());
        }
        (void)conn->exec("DETACH kept");
    }

    // What is still lost: what the copy's rows name and neither file holds.
    std::vector<std::string> named;
    std::size_t more = 0;
    std::set<std::string> seen;
    for (const auto& ref : dangling_references(*conn)) {
        const std::string text = fmt::format("{} {} (named by {})", ref.parent, ref.key, ref.table);
        if (!seen.insert(ref.parent + " " + ref.key).second) continue;
        if (named.size() < kNamedRows) {
            named.push_back(text);
        } else {
            ++more;
        }
    }
    for (auto& text : beyond_backup) named.push_back(std::move(text));
    if (!with_backup)
        for (const auto& [table, stretches] : lost)
            named.push_back(fmt::format("{} rowids {}", table, stretches_text(stretches)));
    std::string listed = named.empty() ? std::string("none that the library names")
                                       : fmt::format("{}", fmt::join(named, ", "));
    if (more > 0) listed += fmt::format(", and {} more", more);
    TAVO_WARN(kTarget, "Rows of {} lost with its damaged pages that {}: {}", db,
              with_backup ? "its backup lacks too" : "no backup holds", listed);
    return given_back;
}

Result<void> integrity_check(const std::string& path) {
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn.ok()) return std::move(conn).error();
    auto result = conn->query_text("PRAGMA integrity_check");
    if (!result.ok()) return std::move(result).error();
    if (*result != "ok") return Error(*result);
    return {};
}

// A fresh name for the backup a recovered copy was compared with.
std::string kept_backup_name(const std::string& db) {
    const std::string base =
        fmt::format("{}/{}{:%Y%m%dT%H%M%SZ}", parent_folder(db), kept_backup_prefix(db),
                    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    std::string name = base;
    for (int n = 2; exists(name) || exists(temp_path(name)); ++n)
        name = fmt::format("{}-{}", base, n);
    return name;
}

// Salvages a damaged library's rows before any backup is restored: the
// backup may be a whole session older. The rebuilt copy replaces the damaged file when it
// passes the full integrity check and holds at least the backup's projects; the damaged
// file is kept aside either way it goes. The backup it was compared with is copied aside
// first, before anything can back the rebuilt copy up over it: rows the salvage could not
// read (a damaged page of photos) may be whole in it and nowhere else. True when the
// rebuilt copy is now the library.
bool recover_damaged(const std::string& db, const backup::BackupOptions& options) {
    const std::string target = recovered_path(db);
    (void)remove_database_files(target, true);
    const auto damaged_counts = count_rows(db);
    auto salvaged = salvage_into(db, target);
    Result<void> built = salvaged.ok() ? integrity_check(target) : Result<void>(salvaged.error());
    if (built.ok() && !holds_library(target)) built = Error("the recovered copy holds no library");
    // Before any scan can find the photos of lost rows and give them new ids, the rows the
    // backup still holds come back under their own, and with them what hangs off them.
    const bool have_backup = good_backup(db);
    if (built.ok()) {
        (void)give_back_lost_rows(db, target, *salvaged, have_backup);
        built = integrity_check(target);
    }
    if (!built.ok()) {
        TAVO_WARN(kTarget, "Salvaging the damaged database {} failed: {}", db,
                  built.error().chain());
        (void)remove_database_files(target, true);
        return false;
    }
    const auto recovered = count_rows(target);
    const auto backup = have_backup ? count_rows(backup_path(db)) : std::nullopt;
    if (backup && (!recovered || recovered->projects < backup->projects)) {
        TAVO_WARN(kTarget,
                  "The recovered copy of the damaged database {} holds {}, the backup {}: the "
                  "backup is used",
                  db, counts_text(recovered), counts_text(backup));
        (void)remove_database_files(target, true);
        return false;
    }
    std::optional<std::string> kept;
    if (backup) {
        const std::string name = kept_backup_name(db);
        auto copied = copy_database_atomically(backup_path(db), name, options, "keep-backup");
        if (!copied.ok()) {
            // Without that copy the next backup would be the only record of the library,
            // and it would lack the rows the salvage lost: the whole backup is used instead.
            TAVO_WARN(kTarget,
                      "Cannot keep the backup {} as {} before using the recovered copy of {}: "
                      "{}; the backup is used",
                      backup_path(db), name, db, copied.error().chain());
            (void)remove_database_files(target, true);
            return false;
        }
        kept = name;
    }
    auto synced = sync_path(target, false);
    auto aside = synced.ok() ? move_damaged_aside(db) : Result<std::string>(synced.error());
    if (!aside.ok()) {
        TAVO_WARN(kTarget, "Cannot put the recovered copy of {} in place: {}", db,
                  aside.error().chain());
        (void)remove_database_files(target, true);
        // The backup is restored instead, and stays itself: its copy is not needed.
        if (kept) (void)remove_database_files(*kept, true);
        return false;
    }
    std::error_code ec;
    fs::rename(target, db, ec);
    if (ec) {
        // The damaged file is aside and the recovered copy could not take its place: the
        // damaged one goes back, and the backup decides.
        TAVO_WARN(kTarget, "Cannot rename {} to {}: {}", target, db, ec.message());
        std::error_code back;
        fs::rename(*aside, db, back);
        (void)remove_database_files(target, true);
        if (kept) (void)remove_database_files(*kept, true);
        return false;
    }
    (void)sync_path(parent_folder(db), true);
    TAVO_WARN(kTarget,
              "Recovered the damaged database {} by salvaging its readable rows: the copy holds {} "
              "(the damaged "
              "file read {}, the backup {}); the damaged file is kept as {}",
              db, counts_text(recovered), counts_text(damaged_counts),
              backup ? counts_text(backup) : std::string("none"), *aside);
    if (kept)
        TAVO_WARN(kTarget,
                  "Kept the backup the recovered copy was compared with as {}: it holds {} and "
                  "stays until the next backup after a completed scan",
                  *kept, counts_text(backup));
    prune_damaged_copies(db);
    return true;
}

// A table's rows that `kept` (attached to a connection of the library as "kept") holds and
// the library lacks, by primary key (by rowid where the table has none): how many, and the
// first kQuotedRows of them as "column=value" texts.
constexpr std::size_t kQuotedRows = 20;

struct MissingRows {
    std::int64_t count = 0;
    std::vector<std::string> first;
};

std::optional<MissingRows> rows_only_kept(Connection& conn, const std::string& table,
                                          bool library_has_table) {
    const auto quote = [](const std::string& name) {
        std::string out = "\"";
        for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    };
    std::vector<std::string> keys;
    {
        auto info = conn.prepare(
            "SELECT name FROM pragma_table_info(?1, 'kept') WHERE pk > 0 "
            "ORDER BY pk");
        if (!info.ok() || !info->bind_text(1, table).ok()) return std::nullopt;
        for (;;) {
            auto row = info->step();
            if (!row.ok()) return std::nullopt;
            if (!*row) break;
            keys.push_back(info->column_text(0));
        }
    }
    if (keys.empty()) keys.push_back("rowid");
    std::string shown;
    std::string match;
    for (const auto& key : keys) {
        if (!shown.empty()) shown += " || ' ' || ";
        shown += fmt::format("'{}=' || quote(k.{})", key, quote(key));
        if (!match.empty()) match += " AND ";
        match += fmt::format("m.{0} IS k.{0}", quote(key));
    }
    std::string from = fmt::format("FROM kept.{} AS k", quote(table));
    if (library_has_table)
        from += fmt::format(" WHERE NOT EXISTS (SELECT 1 FROM main.{} AS m WHERE {})", quote(table),
                            match);
    MissingRows missing;
    auto count = conn.query_int("SELECT COUNT(*) " + from);
    if (!count.ok()) return std::nullopt;
    missing.count = *count;
    auto listed = conn.prepare(
        fmt::format("SELECT {} {} ORDER BY k.rowid LIMIT {}", shown, from, kQuotedRows));
    if (!listed.ok()) return std::nullopt;
    for (;;) {
        auto row = listed->step();
        if (!row.ok() || !*row) break;
        missing.first.push_back(listed->column_text(0));
    }
    return missing;
}

// While a backup kept from before a recovery is on disk, each start says which rows of it
// the library lacks, for every table the kept backup holds more rows of: what the salvage
// lost, and where it still is.
void report_rows_only_kept(const std::string& db) {
    for (const std::string& kept : list_kept_backups(db)) {
        auto conn = Connection::open(db, SQLITE_OPEN_READONLY);
        if (!conn.ok()) return;
        auto attach = conn->prepare("ATTACH ?1 AS kept");
        if (!attach.ok() || !attach->bind_text(1, plain_path(kept)).ok() || !attach->step().ok()) {
            TAVO_WARN(kTarget, "Cannot read the backup kept from before a recovery {}", kept);
            continue;
        }
        std::vector<std::string> tables;
        {
            auto stmt = conn->prepare(
                "SELECT name FROM kept.sqlite_master WHERE type = 'table' AND name NOT LIKE "
                "'sqlite_%' ORDER BY name");
            if (!stmt.ok()) continue;
            for (;;) {
                auto row = stmt->step();
                if (!row.ok() || !*row) break;
                tables.push_back(stmt->column_text(0));
            }
        }
        for (const auto& table : tables) {
            std::string quoted = "\"";
            for (const char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            quoted += '"';
            auto in_kept = conn->query_int("SELECT COUNT(*) FROM kept." + quoted);
            if (!in_kept.ok()) continue;
            auto in_library = conn->query_int("SELECT COUNT(*) FROM main." + quoted);
            const std::int64_t library_rows = in_library.ok() ? *in_library : 0;
            if (*in_kept <= library_rows) continue;
            const auto missing = rows_only_kept(*conn, table, in_library.ok());
            if (!missing || missing->count == 0) continue;
            std::string listed = fmt::format("{}", fmt::join(missing->first, ", "));
            if (missing->count > static_cast<std::int64_t>(missing->first.size()))
                listed +=
                    fmt::format(", and {} more",
                                missing->count - static_cast<std::int64_t>(missing->first.size()));
            TAVO_WARN(kTarget,
                      "The backup kept from before a recovery {} holds {} rows of {} that the "
                      "library {} lacks ({} rows there, {} in the library): {}",
                      kept, missing->count, table, db, *in_kept, library_rows, listed);
        }
    }
}

// The engine writes its database from the first request on; a file or folder it cannot
// write stops the start instead of failing every later change.
Result<void> check_writable(const std::string& db) {
    auto conn = Connection::open(db, SQLITE_OPEN_READWRITE);
    if (!conn.ok())
        return std::move(conn).error().context(
            fmt::format("Cannot open the database file {} for writing", db));
    if (sqlite3_db_readonly(conn->handle(), "main") == 1)
        return Error::format("The database file {} is read-only; the engine needs to write to it",
                             db);
    const std::string folder = parent_folder(db);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return Error::format(
            "The folder {} of the database file {} cannot be written ({}); the engine needs to "
            "create files beside it",
            folder, db, std::strerror(errno));
    return {};
}
}  // namespace

std::string backup_path(std::string_view path) {
    std::string p(path);
    const auto slash = p.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = p.rfind('.');
    if (dot != std::string::npos && dot > name_start) return p.substr(0, dot) + ".bakv2.db";
    return p + ".bakv2.db";
}

std::string journal_path(std::string_view path) { return std::string(path) + "-journal"; }
std::string wal_path(std::string_view path) { return std::string(path) + "-wal"; }
std::string wal_index_path(std::string_view path) { return std::string(path) + "-shm"; }

Result<bool> has_migrations_table(std::string_view path, const SafeMigrationOptions& options,
                                  bool* damaged) {
    base::log::Span span("has_migrations_table");
    if (damaged != nullptr) *damaged = false;
    int code = SQLITE_OK;
    auto opened = open_migration_connection(path, &code);
    if (!opened.ok()) {
        if (damaged != nullptr) *damaged = is_damage(code);
        return std::move(opened).error().context(
            "Failed to open database connection to check if migrations need to be run");
    }
    Connection conn = std::move(*opened);
    sqlite3_busy_timeout(conn.handle(), static_cast<int>(options.check_busy_timeout.count()));

    auto found = [&]() -> Result<bool> {
        TAVO_TRY(Statement stmt, conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' "
                                              "AND name = '__schema_migrations'"));
        TAVO_TRY(bool row, stmt.step());
        return row;
    }();
    if (!found.ok()) {
        if (damaged != nullptr) *damaged = is_damage(conn.last_error_code());
        return std::move(found).error().context("Failed to check database for migrations table");
    }
    if (!*found) return true;  // a new or foreign database: every migration must run

    auto pending = list_pending_migrations(conn);
    if (!pending.ok()) {
        if (damaged != nullptr) *damaged = is_damage(conn.last_error_code());
        return std::move(pending).error().context("Failed to check for pending migrations");
    }
    return !pending->empty();
}

namespace {
// Scans that end together, and the shutdown, all write the one temporary copy.
std::mutex& backup_lock() {
    static std::mutex one_at_a_time;
    return one_at_a_time;
}

bool copy_to_backup(const std::string& source, const SafeMigrationOptions& options) {
    const std::string destination = backup_path(source);
    auto copied = copy_database_atomically(source, destination, options.backup, "backup");
    if (copied.ok()) return true;
    Error error = std::move(copied).error().context("Failed to backup database");
    TAVO_ERROR(kTarget, "Failed to backup database from {} to {}: {}", source, destination,
               error.chain());
    report_error(error);
    return false;
}
}  // namespace

void back_up(std::string_view path, const SafeMigrationOptions& options) {
    base::log::Span span("back_up");
    std::lock_guard lock(backup_lock());
    (void)copy_to_backup(std::string(path), options);
}

void back_up_after_scan(std::string_view path, const SafeMigrationOptions& options) {
    base::log::Span span("back_up");
    std::lock_guard lock(backup_lock());
    const std::string db(path);
    if (!copy_to_backup(db, options)) return;
    // The library has been through a whole scan since the recovery and its backup is a
    // checked copy of it again: the backups kept from before the recovery have done their job.
    for (const std::string& kept : list_kept_backups(db)) {
        auto removed = remove_database_files(kept, true);
        if (!removed.ok())
            TAVO_WARN(kTarget, "Cannot remove the backup kept from before a recovery: {}",
                      removed.error().chain());
        else
            TAVO_INFO(kTarget,
                      "Removed the backup kept from before a recovery {}: the backup after a "
                      "completed scan replaces it",
                      kept);
    }
}

Result<void> restore_from_backup(std::string_view path, const SafeMigrationOptions& options) {
    base::log::Span span("restore_from_backup");
    const std::string db(path);
    const std::string backup = backup_path(path);
    const bool have_backup = exists(backup);

    TAVO_TRY_VOID(move_damaged_aside(db));
    passed_step("restore:moved-aside");
    prune_damaged_copies(db);

    if (!have_backup) return Error("No backup database available to restore from.");
    TAVO_WARN(kTarget, "Trying to restore database from backup.");
    auto restored = copy_database_atomically(backup, db, options.backup, "restore");
    if (!restored.ok())
        return std::move(restored).error().context("Failed to restore database from backup");
    TAVO_WARN(kTarget, "Restored the database {} from its backup, which holds {}", db,
              counts_text(count_rows(db)));
    return {};
}

Result<std::vector<std::string>> create_migrated_db_file(std::string_view path) {
    base::log::Span span("create_migrated_db_file");
    const std::string db(path);
    // In memory each migration's commit costs nothing; on the file each one syncs.
    TAVO_TRY(Connection memory, open_migration_connection(kMemory));
    TAVO_TRY(auto applied, run_migrations(memory));
    const std::string temp = temp_path(db);
    TAVO_TRY_VOID(remove_database_files(temp, true));
    auto written = [&]() -> Result<void> {
        // SQLite would make the copy by the umask; an empty file is taken as it is.
        const int made =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kPrivateFileMode);
        if (made >= 0) ::close(made);
        TAVO_TRY(Statement into, memory.prepare("VACUUM INTO ?1"));
        TAVO_TRY_VOID(into.bind_text(1, plain_path(temp)));
        TAVO_TRY(bool row, into.step());
        (void)row;
        TAVO_TRY_VOID(sync_path(temp, false));
        // Side files of the empty file being replaced would be replayed onto the new one.
        TAVO_TRY_VOID(remove_database_files(db, false));
        std::error_code ec;
        fs::rename(temp, db, ec);
        if (ec) return Error::format("Cannot rename {} to {}: {}", temp, db, ec.message());
        return {};
    }();
    if (!written.ok()) {
        (void)remove_database_files(temp, true);
        return std::move(written).error().context(
            fmt::format("Failed to write the new database {}", db));
    }
    (void)sync_path(parent_folder(db), true);
    return applied;
}

Result<void> safely_migrate_db_file(std::string_view path, const SafeMigrationOptions& options) {
    base::log::Span span("safely_migrate_db_file");
    TAVO_INFO(kTarget, "Running migrations");
    const auto started = std::chrono::steady_clock::now();
    const bool in_memory = path == kMemory;
    const std::string db(path);
    // Whether this pass found the file lost or damaged.
    bool repaired = false;

    if (!in_memory) {
        remove_stale_copies(db);
        prune_damaged_copies(db);
        // A library that lost its file (an interrupted restore, a file cut to nothing) comes
        // back from its backup; an empty database must never be copied over that backup.
        if (holds_nothing(db) && holds_library(backup_path(db))) {
            TAVO_WARN(kTarget, "Database file {} holds no library but its backup {} does", db,
                      backup_path(db));
            repaired = true;
            TAVO_TRY_VOID(restore_from_backup(path, options));
        }
    }

    bool damaged = false;
    auto needs = has_migrations_table(path, options, &damaged);
    if (!needs.ok()) {
        // Only a file SQLite cannot read as a database counts as damaged; a lock, a
        // permission or an I/O error fails the start and leaves every file as it is.
        if (!damaged || in_memory) return std::move(needs).error();
        TAVO_WARN(kTarget, "Database file is invalid: {}", needs.error().chain());
        repaired = true;
        if (!recover_damaged(db, options.backup)) TAVO_TRY_VOID(restore_from_backup(path, options));
        needs = has_migrations_table(path, options);
        if (!needs.ok()) return std::move(needs).error();
    }
    // The schema alone reads even when a data page is damaged; the whole file is checked
    // before its copy may replace the backup.
    if (!in_memory) {
        bool page_damage = false;
        auto pages = check_pages(db, &page_damage, options.check_busy_timeout);
        if (!pages.ok() && page_damage) {
            TAVO_WARN(kTarget, "Database file {} failed its integrity check: {}", db,
                      pages.error().message());
            repaired = true;
            if (recover_damaged(db, options.backup)) {
                needs = has_migrations_table(path, options);
                if (!needs.ok()) return std::move(needs).error();
            } else if (good_backup(db)) {
                TAVO_TRY_VOID(restore_from_backup(path, options));
                needs = has_migrations_table(path, options);
                if (!needs.ok()) return std::move(needs).error();
            } else {
                TAVO_WARN(kTarget,
                          "No good backup to restore the damaged database {} from; it is used "
                          "as it is",
                          db);
                copy_damaged_aside(db);
            }
        } else if (!pages.ok()) {
            TAVO_WARN(kTarget, "Could not check the database file {}: {}", db,
                      pages.error().chain());
        }
    }
    passed_step("check:done");
    if (!in_memory) report_rows_only_kept(db);

    if (!in_memory) {
        TAVO_TRY_VOID(check_writable(db));
        if (!*needs && !repaired && options.postpone_unchanged_backup) {
            SafeMigrationOptions later;
            later.backup = options.backup;
            options.postpone_unchanged_backup(
                [db, later = std::move(later)] { back_up(db, later); });
        } else {
            back_up(path, options);
        }
    }

    if (*needs && !in_memory && holds_nothing(db)) {
        auto applied = create_migrated_db_file(db);
        if (!applied.ok()) return std::move(applied).error().context("Failed to run migrations");
        std::string lines;
        for (const auto& version : *applied) lines += "\n" + version;
        TAVO_INFO(kTarget, "Ran migrations:{}", lines);
        back_up(path, options);
    } else if (*needs) {
        auto opened = open_migration_connection(path);
        if (!opened.ok())
            return std::move(opened).error().context(
                "Failed to open database connection for migrations");
        Connection conn = std::move(*opened);
        auto applied = run_migrations(conn);
        if (!applied.ok()) return std::move(applied).error().context("Failed to run migrations");
        std::string lines;
        for (const auto& version : *applied) lines += "\n" + version;
        TAVO_INFO(kTarget, "Ran migrations:{}", lines);
        conn.close();
        if (!in_memory) back_up(path, options);
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    TAVO_INFO(kTarget, "Completed migrations in {}ms", elapsed.count());
    return {};
}

}  // namespace tavo::db
