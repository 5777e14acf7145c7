#include "db/migrations.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/report_error.hpp"
#include "db/steps.hpp"

namespace tavo::db {

namespace {
constexpr const char* kTarget = "tavo_ai_db";

// The statement's first keyword, upper-cased, after blanks and comments.
std::string first_keyword(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size()) {
        if (std::isspace(static_cast<unsigned char>(sql[i])) != 0) {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            const auto end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) != 0)
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
    return word;
}

// The statements of a batch, each with its closing ";", as SQLite reads them (a ";" inside
// a string, a comment or a trigger body does not end one). Trailing text without a ";"
// is the last statement.
std::vector<std::string> split_statements(std::string_view batch) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i] != ';') continue;
        std::string candidate(batch.substr(start, i + 1 - start));
        if (sqlite3_complete(candidate.c_str()) != 0) {
            out.push_back(std::move(candidate));
            start = i + 1;
        }
    }
    if (!first_keyword(batch.substr(start)).empty()) out.emplace_back(batch.substr(start));
    return out;
}

// One row of "PRAGMA foreign_key_check": a child row whose parent does not exist.
struct ForeignKeyViolation {
    std::string table;
    std::string rowid;
    std::string parent;
};

// Collects the rows of foreign-key checks among the rows a statement returns.
int collect_violations(void* sink, int columns, char** values, char** names) {
    if (columns != 4 || std::string_view(names[0]) != "table" ||
        std::string_view(names[1]) != "rowid" || std::string_view(names[2]) != "parent")
        return 0;
    auto& out = *static_cast<std::vector<ForeignKeyViolation>*>(sink);
    out.push_back({values[0] != nullptr ? values[0] : "", values[1] != nullptr ? values[1] : "NULL",
                   values[2] != nullptr ? values[2] : ""});
    return 0;
}

Result<void> exec_collecting(Connection& conn, const std::string& sql,
                             std::vector<ForeignKeyViolation>& violations) {
    char* message = nullptr;
    const int rc =
        sqlite3_exec(conn.handle(), sql.c_str(), collect_violations, &violations, &message);
    if (rc == SQLITE_OK) return {};
    Error error = sqlite_error(conn.handle(), rc, message);
    sqlite3_free(message);
    return error;
}

Result<void> record_version(Connection& conn, const std::string& version) {
    TAVO_TRY(Statement record,
             conn.prepare("INSERT INTO __schema_migrations (version) VALUES (?)"));
    TAVO_TRY_VOID(record.bind_text(1, version));
    TAVO_TRY(bool row, record.step());
    (void)row;
    return {};
}

// A migration that rebuilt tables with foreign keys off checks them before committing; the
// rows it finds do not stop the migration, but they are logged and reported.
void report_violations(const SchemaMigration& migration,
                       const std::vector<ForeignKeyViolation>& violations) {
    if (violations.empty()) return;
    std::string listed;
    for (std::size_t i = 0; i < violations.size() && i < 10; ++i) {
        const auto& v = violations[i];
        listed += fmt::format("{}{} row {} refers to a missing {} row", i == 0 ? "" : "; ", v.table,
                              v.rowid, v.parent);
    }
    const Error error = Error(fmt::format("{} rows break a foreign key: {}{}", violations.size(),
                                          listed, violations.size() > 10 ? "; ..." : ""))
                            .context(fmt::format("Migration {} left rows whose foreign keys "
                                                 "point nowhere",
                                                 migration.name));
    TAVO_ERROR(kTarget, "{}", error.chain());
    report_error(error);
}
}  // namespace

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
    const std::vector<std::string> statements = split_statements(migration.up);
    // A migration that ends the run's transaction itself (to switch foreign keys off)
    // commits its work with its own last COMMIT: the version is recorded just before it,
    // so the work and its record are committed together or not at all.
    std::optional<std::size_t> last_commit;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const std::string keyword = first_keyword(statements[i]);
        if (keyword == "COMMIT" || keyword == "END") last_commit = i;
    }
    std::vector<ForeignKeyViolation> violations;
    bool recorded = false;
    auto body = [&]() -> Result<void> {
        if (migration.run_in_transaction) TAVO_TRY_VOID(conn.exec("BEGIN"));
        for (std::size_t i = 0; i < statements.size(); ++i) {
            if (last_commit && i == *last_commit) {
                report_violations(migration, violations);
                violations.clear();
                TAVO_TRY_VOID(record_version(conn, version));
                recorded = true;
            }
            TAVO_TRY_VOID(exec_collecting(conn, statements[i], violations));
            if (last_commit && i == *last_commit)
                passed_step(fmt::format("migration:{}:committed", version));
        }
        report_violations(migration, violations);
        if (!recorded) TAVO_TRY_VOID(record_version(conn, version));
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
    passed_step(fmt::format("migration:{}:applied", version));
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
