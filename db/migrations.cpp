#include "db/migrations.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavo::db {

namespace {
constexpr const char* kTarget = "tavo_ai_db";
}

std::string migration_version(std::string_view name) {
    const auto underscore = name.find('_');
    const std::string_view head = name.substr(0, underscore);
    std::string version;
    version.reserve(head.size());
    for (char c : head)
        if (c != '-') version.push_back(c);
    return version;
}

std::string SchemaMigration::version() const { return migration_version(name); }

Result<std::vector<const SchemaMigration*>> list_pending_migrations(Connection& conn) {
    TAVO_TRY_VOID(
        conn.exec("CREATE TABLE IF NOT EXISTS __schema_migrations ("
                  "version VARCHAR(50) PRIMARY KEY NOT NULL, "
                  "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)"));

    // std::map orders std::string keys byte by byte, a prefix before its extensions.
    std::map<std::string, const SchemaMigration*> pending;
    for (const auto& migration : embedded_migrations())
        pending.emplace(migration.version(), &migration);

    TAVO_TRY(Statement applied,
             conn.prepare("SELECT version FROM __schema_migrations ORDER BY version DESC"));
    while (true) {
        TAVO_TRY(bool row, applied.step());
        if (!row) break;
        pending.erase(applied.column_text(0));
    }

    std::vector<const SchemaMigration*> result;
    result.reserve(pending.size());
    for (const auto& [version, migration] : pending) result.push_back(migration);
    return result;
}

Result<void> apply_migration(Connection& conn, const SchemaMigration& migration) {
    const std::string version = migration.version();
    auto body = [&]() -> Result<void> {
        if (migration.run_in_transaction) TAVO_TRY_VOID(conn.exec("BEGIN"));
        TAVO_TRY_VOID(conn.exec(std::string(migration.up)));
        TAVO_TRY(Statement record,
                 conn.prepare("INSERT INTO __schema_migrations (version) VALUES (?)"));
        TAVO_TRY_VOID(record.bind_text(1, version));
        TAVO_TRY(bool row, record.step());
        (void)row;
        if (migration.run_in_transaction) TAVO_TRY_VOID(conn.exec("COMMIT"));
        return {};
    };
    auto result = body();
    if (!result.ok()) {
        if (sqlite3_get_autocommit(conn.handle()) == 0) (void)conn.exec("ROLLBACK");
        // A migration that switched enforcement off may have failed before switching
        // it back on; the connection keeps enforcing foreign keys either way.
        (void)conn.exec("PRAGMA foreign_keys=ON");
        return std::move(result).error().context(
            fmt::format("Migration {} failed", migration.name));
    }
    TAVO_DEBUG(kTarget, "Applied migration {}", migration.name);
    return {};
}

Result<std::vector<std::string>> run_migrations(Connection& conn) {
    TAVO_TRY(auto pending, list_pending_migrations(conn));
    std::vector<std::string> applied;
    applied.reserve(pending.size());
    for (const SchemaMigration* migration : pending) {
        TAVO_TRY_VOID(apply_migration(conn, *migration));
        applied.push_back(migration->version());
    }
    return applied;
}

Result<Connection> open_migration_connection(std::string_view path, int* code) {
    TAVO_TRY(Connection conn, Connection::open(path, Connection::kReadWriteCreate, code));
    // The system SQLite leaves foreign keys off by default; the migrations' cascades
    // need them on.
    auto fk = conn.exec("PRAGMA foreign_keys=ON");
    if (!fk.ok()) {
        if (code != nullptr) *code = conn.last_error_code();
        return std::move(fk).error();
    }
    return conn;
}

}  // namespace tavo::db
