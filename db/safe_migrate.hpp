#pragma once
// Brings one database file to the current schema before any pooled connection is
// opened: checks it, salvages it or restores its backup copy when the file is damaged,
// refreshes the backup and runs the pending migrations.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/backup.hpp"

namespace tavo::db {

struct SafeMigrationOptions {
    // How long the check waits for a lock held by another connection (the desktop
    // application reads data.db) before giving up without touching the file.
    std::chrono::milliseconds check_busy_timeout{std::chrono::seconds(30)};
    backup::BackupOptions backup;
    // A sound file that needs no migration is backed up as the start found it, and nothing
    // after that waits for the copy. Given this, the start hands that backup over as a job
    // instead of taking it, for the caller to run later (the engine runs it once it
    // serves); without it the backup is taken before this returns. A file that needs
    // migrations, or that this start restored or salvaged, is always backed up here.
    std::function<void(std::function<void()>)> postpone_unchanged_backup;
};

// "<folder>/<stem>.bakv2.db": the path with its file name's extension replaced.
std::string backup_path(std::string_view path);
// SQLite's own side files: the path followed by "-journal", "-wal" and "-shm".
std::string journal_path(std::string_view path);
std::string wal_path(std::string_view path);
std::string wal_index_path(std::string_view path);

Result<void> safely_migrate_db_file(std::string_view path,
                                    const SafeMigrationOptions& options = {});

// Writes at `path`, which holds no database yet, what running every migration on it would
// leave, in one step: the migrations run in memory and the result is written whole,
// synced and renamed into place. Returns the versions applied.
Result<std::vector<std::string>> create_migrated_db_file(std::string_view path);

// true when migrations must run. A file SQLite reports as not a database or corrupt
// sets `*damaged`; any other failure (locked, unreadable, missing folder) does not.
Result<bool> has_migrations_table(std::string_view path, const SafeMigrationOptions& options = {},
                                  bool* damaged = nullptr);

// Copies the database over its backup (through a temporary file renamed into
// place). Never fails: a failure is logged and reported.
void back_up(std::string_view path, const SafeMigrationOptions& options = {});

// The backup after a completed scan: once it is written, the backups a recovery kept
// beside it ("<backup>.before-recovery-<time>") are removed.
void back_up_after_scan(std::string_view path, const SafeMigrationOptions& options = {});

// Moves the damaged file and its side files aside (never deletes them) and copies
// the backup in.
Result<void> restore_from_backup(std::string_view path, const SafeMigrationOptions& options = {});

}  // namespace tavo::db
