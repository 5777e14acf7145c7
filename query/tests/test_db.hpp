#pragma once
// Fixtures of the query tests: migrated temporary databases, plain-SQL seeding and a
// recorder of the statements a connection runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::query::testing {

using db::testing::TempDir;

// The id whose 16 bytes are all `n`, as a value and as an SQL literal x'..'.
base::Uuid uid(int n);
std::string lit(int n);
// An id no uid() can be: `tag` in its first byte, `n` in its last two, zeros between. Each
// kind of row a test makes in bulk (photos, faces, persons) takes a tag of its own.
base::Uuid tagged_uid(std::uint8_t tag, int n);
// tagged_uid(tag, n) for each n from `from` up to `to`.
std::vector<base::Uuid> tagged_uids(std::uint8_t tag, int from, int to);

// A fresh data.db (all migrations, embeddings.db attached) in its own temporary folder.
// The migrated file is made once per test binary and copied for each database.
class TestDb {
  public:
    explicit TestDb(db::DbPoolOptions options = small_pool());
    static db::DbPoolOptions small_pool();

    db::ConnectionPool& pool() { return pool_; }
    // A connection for the test's own use (seeding, checks).
    db::PooledConnection& conn() { return conn_; }
    [[nodiscard]] const std::string& path() const { return path_; }

    void exec(const std::string& sql);
    std::int64_t integer(const std::string& sql);
    std::string text(const std::string& sql);

    // Seeding with plain SQL: a project with id n, and an asset with id n of project p.
    void project(int n, const std::string& extra_columns = "",
                 const std::string& extra_values = "");
    void asset(int n, int project, const std::string& path = "",
               const std::string& extra_columns = "", const std::string& extra_values = "");

  private:
    TempDir dir_;
    std::string path_;
    db::ConnectionPool pool_;
    db::PooledConnection conn_;
};

// Records the text of every statement a connection runs, until destroyed.
class StatementLog {
  public:
    explicit StatementLog(db::Connection& conn);
    ~StatementLog();
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    [[nodiscard]] const std::vector<std::string>& statements() const { return statements_; }
    // Statements whose text starts with `prefix` (e.g. "SELECT", "BEGIN IMMEDIATE").
    [[nodiscard]] std::vector<std::string> starting_with(const std::string& prefix) const;
    void clear() { statements_.clear(); }

  private:
    static int on_trace(unsigned type, void* self, void* stmt, void* text);
    db::Connection& conn_;
    std::vector<std::string> statements_;
};

// The number of "?" parameters in a statement's text.
std::size_t parameter_count(const std::string& sql);

}  // namespace tavo::query::testing
