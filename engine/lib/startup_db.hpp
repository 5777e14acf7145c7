#pragma once
// The database steps of start-up: open (migrating with backup and restore), drop
// embeddings that can no longer be used, and mark ingestions the last run left behind.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "db/pool.hpp"

namespace tavo::engine::lib {

// Hands the errors the database layer carries on after (a failed backup, a failed
// clean-up, an ingestion that could not be marked, an XMP registration error) to the
// crash-report client, home folder shown as "~". Run once, before the database opens.
void connect_database_error_reporting();

// Opens the pool; an error is fatal ("Failed to initialise database"). A failing
// clean-up is logged and reported, and start-up goes on.
base::Result<::tavo::db::ConnectionPool> cleanup_database(
    const std::filesystem::path& path, const ::tavo::db::DbPoolOptions& options = {});

// Moves every ingestion that was copying (1) or had no status yet (0) to Interrupted
// (-1); returns how many rows changed.
base::Result<std::uint64_t> mark_interrupted_ingestions(::tavo::db::Connection& conn);

}  // namespace tavo::engine::lib
