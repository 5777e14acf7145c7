#pragma once
// Rows for start-up tests, written without restating the whole schema.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::engine::lib {

using Value = std::variant<std::int64_t, std::string, std::vector<std::uint8_t>>;

inline std::vector<std::uint8_t> blob(const base::Uuid& id) {
    return {id.bytes().begin(), id.bytes().end()};
}

// Inserts a row, filling every other required column with a neutral value of its type,
// so the test does not restate the whole schema.
inline void insert(::tavo::db::Connection& conn, const std::string& table,
                   std::map<std::string, Value> values) {
    const auto dot = table.find('.');
    const std::string schema = dot == std::string::npos ? "main" : table.substr(0, dot);
    const std::string bare = dot == std::string::npos ? table : table.substr(dot + 1);
    auto info =
        conn.prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?1, ?2)");
    ASSERT_TRUE(info.ok());
    ASSERT_TRUE(info->bind_text(1, bare).ok());
    ASSERT_TRUE(info->bind_text(2, schema).ok());
    while (*info->step()) {
        const std::string name = info->column_text(0);
        const std::string type = info->column_text(1);
        if (values.count(name) || info->column_int(2) == 0 || !info->column_is_null(3)) continue;
        if (type.find("BLOB") != std::string::npos || type.find("blob") != std::string::npos) {
            values[name] = blob(base::Uuid::new_v4());
        } else if (type.find("TEXT") != std::string::npos ||
                   type.find("TIMESTAMP") != std::string::npos) {
            values[name] = std::string("2024-01-01 00:00:00");
        } else {
            values[name] = std::int64_t{0};
        }
    }
    std::string cols, params;
    int i = 0;
    for (const auto& [k, v] : values) {
        cols += (i ? "," : "") + ("\"" + k + "\"");
        params += (i ? ",?" : "?") + std::to_string(i + 1);
        ++i;
    }
    auto stmt = conn.prepare("INSERT INTO " + table + " (" + cols + ") VALUES (" + params + ")");
    ASSERT_TRUE(stmt.ok()) << stmt.error().chain();
    i = 1;
    for (const auto& [k, v] : values) {
        if (auto* n = std::get_if<std::int64_t>(&v)) {
            ASSERT_TRUE(stmt->bind_int(i, *n).ok());
        }
        if (auto* s = std::get_if<std::string>(&v)) {
            ASSERT_TRUE(stmt->bind_text(i, *s).ok());
        }
        if (auto* b = std::get_if<std::vector<std::uint8_t>>(&v)) {
            ASSERT_TRUE(stmt->bind_blob(i, *b).ok());
        }
        ++i;
    }
    auto done = stmt->step();
    ASSERT_TRUE(done.ok()) << table << ": " << done.error().chain();
}

inline std::int64_t count(::tavo::db::Connection& conn, const std::string& sql) {
    return *conn.query_int(sql);
}

}  // namespace tavo::engine::lib
