#pragma once
// The schema of data.db is the ordered history of the embedded migrations. Each
// applied migration is recorded by its version in `__schema_migrations`.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace tavo::db {

struct SchemaMigration {
    std::string_view name;  // e.g. "2020-03-05-222227_create_projects"
    std::string_view up;    // run as one batch
    std::string_view down;  // carried with the migration, never run
    bool run_in_transaction = true;

    // The name up to its first "_", hyphens removed: "20200305222227".
    [[nodiscard]] std::string version() const;
};

// All embedded migrations, in the order of their names.
std::span<const SchemaMigration> embedded_migrations();

std::string migration_version(std::string_view name);

// Creates `__schema_migrations` when missing and returns the migrations not yet
// recorded, sorted by version as byte strings. Recorded versions that no embedded
// migration has (written by a newer build) are ignored.
Result<std::vector<const SchemaMigration*>> list_pending_migrations(Connection& conn);

// Runs one migration: "BEGIN", its up SQL, the version record, "COMMIT". A failure
// rolls the open transaction back.
Result<void> apply_migration(Connection& conn, const SchemaMigration& migration);

// Applies every pending migration in order and returns the versions applied. The
// first failure stops the run; migrations committed before it stay applied.
Result<std::vector<std::string>> run_migrations(Connection& conn);

// Opens a connection for checking or migrating `path`: read-write, created when
// missing, with foreign keys enforced (the migrations rely on their cascades).
Result<Connection> open_migration_connection(std::string_view path, int* code = nullptr);

}  // namespace tavo::db
