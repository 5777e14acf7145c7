/*
 * Copies a database by opening the source read-only and the destination read-write, then stepping
 * one SQLite backup until it finishes, fails or has waited too long for a lock. Once the backup
 * has started, success and failure share the same release path, and the last step's code is judged
 * only after it.
 */
#include "db/backup.hpp"

#include <thread>

#include "base/log.hpp"

namespace tavo::db::backup {

namespace {
constexpr const char* kTarget = "tavo_ai_db::backup";

// SQLite reads names as C strings and would stop at the first nul: "a\0b" would silently mean "a".
// Such input is refused instead, here with position 1.
Result<std::string> zero_terminated(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return Error::format("nul byte found in provided data at position: {}", text.find('\0'));
    return std::string(text);
}
}  // namespace

// A missing file is an error when opening read-only, because the create flag goes only with
// writable.
Result<Connection> open_raw_connection(std::string_view path, bool writable) {
    TAVO_TRY(std::string name, zero_terminated(path));
    const int flags =
        writable ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
    int code = SQLITE_OK;
    auto conn = Connection::open(name, flags, &code);
    if (!conn.ok())
        return Error::format("Failed to create SQLite connection, error code: {}", code);
    return conn;
}

Result<void> online_backup(std::string_view source, std::string_view source_schema,
                           std::string_view destination, std::string_view destination_schema,
                           const BackupOptions& options) {
    TAVO_INFO(kTarget, "Running SQLite online backup, from: '{}' (as '{}'), to: {} (as '{}')",
              source, source_schema, destination, destination_schema);
    TAVO_TRY(Connection src, open_raw_connection(source, false));
    TAVO_TRY(Connection dst, open_raw_connection(destination, true));
    TAVO_TRY(std::string dst_name, zero_terminated(destination_schema));
    TAVO_TRY(std::string src_name, zero_terminated(source_schema));

    // SQLite takes the destination before the source, the reverse of this function's parameters,
    // and leaves a failure's code on the destination handle.
    sqlite3_backup* backup =
        sqlite3_backup_init(dst.handle(), dst_name.c_str(), src.handle(), src_name.c_str());
    if (backup == nullptr)
        return Error::format("Failed to initialize SQLite backup, error code: {}",
                             sqlite3_errcode(dst.handle()));

    const auto started = std::chrono::steady_clock::now();
    auto last_log = started;
    int rc = SQLITE_OK;
    while (true) {
        // A page count of -1 copies everything left in one call. Busy and locked are not fatal to
        // the backup, so the same object can be stepped again.
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        const auto now = std::chrono::steady_clock::now();
        // Checked after a step, so even a zero max_wait gets one attempt.
        if (now - started >= options.max_wait) break;
        if (now - last_log >= options.log_interval) {
            TAVO_WARN(kTarget, "SQLite online backup to {} is waiting for a lock ({} ms so far)",
                      destination,
                      std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
            last_log = now;
        }
        std::this_thread::sleep_for(options.retry_interval);
    }
    // Release the backup first, then the destination, then the source.
    sqlite3_backup_finish(backup);
    dst.close();
    src.close();
    // Only SQLITE_DONE means that the whole database was copied; after a timeout rc still holds
    // the busy or locked code.
    if (rc != SQLITE_DONE)
        return Error::format("Failed to backup SQLite database, error code: {}", rc);
    return {};
}

}  // namespace tavo::db::backup
