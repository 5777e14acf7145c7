#pragma once
// Copies one SQLite database into another with SQLite's online backup interface,
// consistent even while other connections use the source.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace tavo::db::backup {

struct BackupOptions {
    // Pause between attempts while the source or destination is busy or locked.
    std::chrono::milliseconds retry_interval{250};
    // Give up after waiting this long, so that a lock that is never released cannot
    // hang start-up; the error is then the busy or locked code.
    std::chrono::milliseconds max_wait{std::chrono::minutes(2)};
    // How often a waiting copy says so in the log.
    std::chrono::milliseconds log_interval{std::chrono::seconds(5)};
};

// Opens a raw handle: read-only, or read-write and created when missing. Paths are
// plain file names, never URIs.
Result<Connection> open_raw_connection(std::string_view path, bool writable);

// Copies the database `source_schema` of `source` over `destination_schema` of
// `destination`, in one step.
Result<void> online_backup(std::string_view source, std::string_view source_schema,
                           std::string_view destination, std::string_view destination_schema,
                           const BackupOptions& options = {});

}  // namespace tavo::db::backup
