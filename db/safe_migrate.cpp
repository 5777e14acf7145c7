#include "db/safe_migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "db/migrations.hpp"
#include "db/report_error.hpp"

namespace tavo::db {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "tavo_ai_db";
constexpr std::string_view kMemory = ":memory:";

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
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

void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Copies `source` into a temporary file beside `destination`, syncs it and renames it
// into place, so that `destination` is either its old content or the whole copy.
Result<void> copy_database_atomically(const std::string& source, const std::string& destination,
                                      const backup::BackupOptions& options) {
    const std::string temp = destination + ".tmp";
    remove_quietly(temp);
    remove_quietly(temp + "-journal");
    auto copied = backup::online_backup(source, "main", temp, "main", options);
    if (copied.ok()) copied = sync_path(temp, false);
    if (copied.ok()) {
        std::error_code ec;
        fs::rename(temp, destination, ec);
        if (ec)
            copied = Error::format("Cannot rename {} to {}: {}", temp, destination, ec.message());
    }
    if (!copied.ok()) {
        remove_quietly(temp);
        remove_quietly(temp + "-journal");
        return copied;
    }
    (void)sync_path(parent_folder(destination), true);
    return {};
}

Error redacted(const Error& error) {
    const auto messages = error.messages();
    Error out(redact_home(messages.back()));
    for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it)
        out = std::move(out).context(redact_home(*it));
    return out;
}

bool is_damage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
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
    auto copied = copy_database_atomically(source, destination, options.backup);
    if (copied.ok()) return;
    Error error = std::move(copied).error().context("Failed to backup database");
    TAVO_ERROR(kTarget, "Failed to backup database from {} to {}: {}", source, destination,
               error.chain());
    report_error(redacted(error));
}

Result<void> restore_from_backup(std::string_view path, const SafeMigrationOptions& options) {
    base::log::Span span("restore_from_backup");
    const std::string db(path);
    const std::string backup = backup_path(path);
    const bool have_backup = exists(backup);

    // The damaged file and its side files keep their content under a new name, side
    // files named after the moved file so that SQLite still pairs them.
    const std::string aside =
        fmt::format("{}.damaged-{:%Y%m%dT%H%M%SZ}", db,
                    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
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

    if (!have_backup) return Error("No backup database available to restore from.");
    TAVO_WARN(kTarget, "Trying to restore database from backup.");
    auto restored = copy_database_atomically(backup, db, options.backup);
    if (!restored.ok())
        return std::move(restored).error().context("Failed to restore database from backup");
    return {};
}

Result<void> safely_migrate_db_file(std::string_view path, const SafeMigrationOptions& options) {
    base::log::Span span("safely_migrate_db_file");
    TAVO_INFO(kTarget, "Running migrations");
    const auto started = std::chrono::steady_clock::now();
    const bool in_memory = path == kMemory;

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

    if (!in_memory) back_up(path, options);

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
