#include "db/safe_migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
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

// Temporary copies a killed or failed earlier start left behind; none of them is ever the
// only copy of anything.
void remove_stale_copies(const std::string& db) {
    for (const std::string& temp : {temp_path(db), temp_path(backup_path(db))}) {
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

// Damaged copies are kept for whoever wants to look at them, but each can be as large as
// the library: only the newest kKeptDamaged stay, each with its side files.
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
    std::size_t seen = 0;
    for (const auto& [main, files] : copies) {
        if (++seen <= kKeptDamaged) continue;
        for (const auto& file : files) {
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

void back_up(std::string_view path, const SafeMigrationOptions& options) {
    base::log::Span span("back_up");
    const std::string source(path);
    const std::string destination = backup_path(path);
    auto copied = copy_database_atomically(source, destination, options.backup, "backup");
    if (copied.ok()) return;
    Error error = std::move(copied).error().context("Failed to backup database");
    TAVO_ERROR(kTarget, "Failed to backup database from {} to {}: {}", source, destination,
               error.chain());
    report_error(error);
}

Result<void> restore_from_backup(std::string_view path, const SafeMigrationOptions& options) {
    base::log::Span span("restore_from_backup");
    const std::string db(path);
    const std::string backup = backup_path(path);
    const bool have_backup = exists(backup);

    // The damaged file and its side files keep their content under a new name, side
    // files named after the moved file so that SQLite still pairs them.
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
    passed_step("restore:moved-aside");
    prune_damaged_copies(db);

    if (!have_backup) return Error("No backup database available to restore from.");
    TAVO_WARN(kTarget, "Trying to restore database from backup.");
    auto restored = copy_database_atomically(backup, db, options.backup, "restore");
    if (!restored.ok())
        return std::move(restored).error().context("Failed to restore database from backup");
    return {};
}

Result<void> safely_migrate_db_file(std::string_view path, const SafeMigrationOptions& options) {
    base::log::Span span("safely_migrate_db_file");
    TAVO_INFO(kTarget, "Running migrations");
    const auto started = std::chrono::steady_clock::now();
    const bool in_memory = path == kMemory;
    const std::string db(path);

    if (!in_memory) {
        remove_stale_copies(db);
        prune_damaged_copies(db);
        // A library that lost its file (an interrupted restore, a file cut to nothing) comes
        // back from its backup; an empty database must never be copied over that backup.
        if (holds_nothing(db) && holds_library(backup_path(db))) {
            TAVO_WARN(kTarget, "Database file {} holds no library but its backup {} does", db,
                      backup_path(db));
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
        TAVO_TRY_VOID(restore_from_backup(path, options));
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
            if (good_backup(db)) {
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

    if (!in_memory) {
        TAVO_TRY_VOID(check_writable(db));
        back_up(path, options);
    }

    if (*needs) {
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
