#include "engine/db/package_database.hpp"

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "query/sql.hpp"

namespace tavo::engine::db {
namespace {

using query::Row;
using query::Sql;

struct Table {
    std::string_view listing;  // every id of the table
    std::string_view column;   // the qualified id column
    std::string_view from;     // the check's text before the IN list
};

// A person of the package sharing its ID with a person of the main database would shadow
// that person for as long as the package is open, and changes made to it meanwhile would
// vanish with the package: people are checked like the other three tables.
constexpr std::array<Table, 4> kTables{{
    {"SELECT projects.id FROM projects", "projects.id", "SELECT projects.id FROM projects WHERE "},
    {"SELECT assets.id FROM assets", "assets.id", "SELECT assets.id FROM assets WHERE "},
    {"SELECT faces.id FROM faces", "faces.id", "SELECT faces.id FROM faces WHERE "},
    {"SELECT people.id FROM people", "people.id", "SELECT people.id FROM people WHERE "},
}};

Result<Uuid> decode_id(const Row& row) { return row.uuid(0); }

Result<IdSet> index_package(::tavo::db::Connection& conn) {
    IdSet ids;
    for (const auto& table : kTables) {
        TAVO_TRY(auto rows, query::load<Uuid>(conn, Sql(table.listing), decode_id));
        ids.insert(rows.begin(), rows.end());
    }
    return ids;
}

// The first ID of the list that the main database already holds, if any.
Result<std::optional<Uuid>> first_known_id(::tavo::db::Connection& conn,
                                           const std::vector<Uuid>& ids) {
    for (auto chunk : query::chunks(std::span<const Uuid>(ids))) {
        for (const auto& table : kTables) {
            Sql sql(table.from);
            sql.in_list(table.column, chunk);
            sql << " LIMIT ";
            sql.bind(std::int64_t{1});
            TAVO_TRY(auto known, query::load_first<Uuid>(conn, sql, decode_id));
            if (known) return known;
        }
    }
    return std::optional<Uuid>{};
}

}  // namespace

Result<void> open_package_database(EngineDatabase& database, const Uuid& project_id,
                                   ::tavo::db::ConnectionPool pool) {
    IdSet ids;
    {
        auto conn = pool.get();
        if (!conn.ok())
            return std::move(conn).error().context("Failed to read the package database");
        auto indexed = index_package(**conn);
        if (!indexed.ok())
            return std::move(indexed).error().context("Failed to index the package database");
        ids = std::move(*indexed);
    }
    const std::vector<Uuid> list(ids.begin(), ids.end());
    std::optional<Uuid> conflict;
    {
        ::tavo::db::ConnectionPool main = database.pool;
        auto conn = main.get();
        if (!conn.ok()) return std::move(conn).error().context("Failed to get a DB connection");
        auto known = first_known_id(**conn, list);
        if (!known.ok())
            return std::move(known).error().context(
                "Failed to check the package against the main database");
        conflict = *known;
    }
    if (conflict) {
        return base::Error(
            fmt::format("Project {} is already in the local library, so opening its package "
                        "would answer for it (ID {} is in both)",
                        project_id.to_hyphenated(), conflict->to_hyphenated()),
            409);
    }
    return database.packages.add(project_id, std::move(pool), std::move(ids));
}

}  // namespace tavo::engine::db
