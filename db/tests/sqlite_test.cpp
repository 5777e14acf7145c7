#include "db/sqlite.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "db/error_kind.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::db {
namespace {

using testing::TempDir;

// The foundation's smoke test: the system SQLite opens a file in WAL mode.
TEST(SqliteSmoke, DatabaseInWalModeReportsWal) {
    TempDir dir;
    auto conn = Connection::open(dir.file("smoke.db"));
    ASSERT_TRUE(conn.ok()) << conn.error().chain();
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER);").ok());
    EXPECT_EQ(testing::text(*conn, "PRAGMA journal_mode"), "wal");
    EXPECT_TRUE(std::filesystem::exists(dir.file("smoke.db-wal")));
}

// The locks a process's connections hold on a database are the process's own: a connection
// opened beside them must not let them go (closing any descriptor of the file drops every
// lock the process holds on it), or another process could write the database under their
// reads. Another program tries to take the write lock a connection of this one holds.
TEST(SqliteConnection, AConnectionOpenedBesideOthersKeepsTheirLocks) {
    TempDir dir;
    const std::string db = dir.file("locked.db");
    auto holder = Connection::open(db);
    ASSERT_TRUE(holder.ok()) << holder.error().chain();
    ASSERT_TRUE(holder->exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x INTEGER);").ok());
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);").ok());
    auto beside = Connection::open(db);
    ASSERT_TRUE(beside.ok()) << beside.error().chain();
    FILE* other = ::popen(("sqlite3 '" + db + "' 'BEGIN IMMEDIATE;' 2>&1").c_str(), "r");
    ASSERT_NE(other, nullptr);
    std::string said;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, other) != nullptr) said += buffer;
    const int status = ::pclose(other);
    EXPECT_NE(status, 0) << "another program took the write lock this one holds";
    EXPECT_NE(said.find("locked"), std::string::npos) << said;
    EXPECT_TRUE(holder->exec("COMMIT").ok());
}

TEST(SqliteConnection, FileNamesThatLookLikeUrisOpenAsPlainFiles) {
    TempDir dir;
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        auto conn = Connection::open("file:data.db?mode=memory");
        ASSERT_TRUE(conn.ok()) << conn.error().chain();
        testing::exec(*conn, "CREATE TABLE t (x INTEGER)");
    }
    std::filesystem::current_path(old_cwd);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:data.db?mode=memory"));
    EXPECT_EQ(plain_path("/abs/data.db"), "/abs/data.db");
    EXPECT_EQ(plain_path(":memory:"), ":memory:");
}

TEST(SqliteConnection, ErrorsCarrySqliteMessagesAndCodes) {
    TempDir dir;
    int code = 0;
    auto missing =
        Connection::open(dir.file("no/such/folder/x.db"), Connection::kReadWriteCreate, &code);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(code & 0xff, SQLITE_CANTOPEN);

    auto nul = Connection::open(std::string("a\0b", 3), Connection::kReadWriteCreate, &code);
    ASSERT_FALSE(nul.ok());

    testing::write_file(dir.file("garbage.db"), std::string(1024, 'x'));
    auto conn = Connection::open(dir.file("garbage.db"));
    ASSERT_TRUE(conn.ok());  // SQLite reads the header lazily
    auto r = conn->exec("SELECT * FROM sqlite_master");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "file is not a database");
    EXPECT_EQ(conn->last_error_code(), SQLITE_NOTADB);
}

// Callers tell a broken foreign key from other failures by the code, not the text: every
// way a statement can fail carries SQLite's extended result code.
TEST(SqliteConnection, ErrorsCarryTheExtendedResultCodeAsTheirKind) {
    TempDir dir;
    auto conn = Connection::open(dir.file("codes.db"));
    ASSERT_TRUE(conn.ok()) << conn.error().chain();
    testing::exec(*conn,
                  "PRAGMA foreign_keys=ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
                  "CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p (id) "
                  "DEFERRABLE INITIALLY DEFERRED, u TEXT UNIQUE);"
                  "INSERT INTO p VALUES (1); INSERT INTO c VALUES (1, 1, 'a');");
    const auto code_of = [](const Result<void>& r) {
        if (r.ok()) return 0;
        const auto* code = sqlite_result_code(r.error());
        return code ? code->extended : -1;
    };
    // A deferred check fails at the commit.
    ASSERT_EQ(code_of(conn->exec("BEGIN; INSERT INTO c VALUES (2, 9, 'b');")), 0);
    const auto commit = conn->exec("COMMIT");
    EXPECT_EQ(code_of(commit), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_TRUE(!commit.ok() && is_foreign_key_violation(commit.error()));
    EXPECT_EQ(commit.error().message(), kForeignKeyViolation);
    testing::exec(*conn, "ROLLBACK");

    const auto unique = conn->exec("INSERT INTO c VALUES (3, 1, 'a')");
    EXPECT_EQ(code_of(unique), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_FALSE(is_foreign_key_violation(unique.error()));
    // Under a context message the code stays with the link SQLite raised.
    EXPECT_FALSE(is_foreign_key_violation(commit.error().context("Failed to save")));

    auto stmt = conn->prepare("INSERT INTO c VALUES (4, 1, ?)");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind_text(1, "a").ok());
    auto step = stmt->step();
    ASSERT_FALSE(step.ok());
    const auto* stepped = sqlite_result_code(step.error());
    ASSERT_NE(stepped, nullptr);
    EXPECT_EQ(stepped->extended, SQLITE_CONSTRAINT_UNIQUE);

    auto bad = conn->prepare("SELEC 1");
    ASSERT_FALSE(bad.ok());
    ASSERT_NE(sqlite_result_code(bad.error()), nullptr);
    EXPECT_EQ(sqlite_result_code(bad.error())->extended, SQLITE_ERROR);
}

TEST(SqliteStatement, BindsAndReadsEveryValueKind) {
    auto conn = Connection::open(":memory:");
    ASSERT_TRUE(conn.ok());
    testing::exec(*conn, "CREATE TABLE t (i INTEGER, d REAL, s TEXT, b BLOB, n TEXT)");
    auto insert = conn->prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)");
    ASSERT_TRUE(insert.ok());
    const std::vector<std::uint8_t> blob = {0, 1, 2, 255};
    ASSERT_TRUE(insert->bind_int(1, -2147483641).ok());
    ASSERT_TRUE(insert->bind_double(2, 0.1).ok());
    ASSERT_TRUE(insert->bind_text(3, std::string_view("a\0b", 3)).ok());
    ASSERT_TRUE(insert->bind_blob(4, blob).ok());
    ASSERT_TRUE(insert->bind_null(5).ok());
    ASSERT_TRUE(insert->step().ok());
    ASSERT_TRUE(insert->reset().ok());
    ASSERT_TRUE(insert->bind_blob(4, {}).ok());
    ASSERT_TRUE(insert->step().ok());

    auto select = conn->prepare("SELECT i, d, s, b, n, typeof(b) FROM t ORDER BY rowid");
    ASSERT_TRUE(select.ok());
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_int(0), -2147483641);
    EXPECT_EQ(select->column_double(1), 0.1);
    EXPECT_EQ(select->column_text(2), std::string("a\0b", 3));
    EXPECT_EQ(select->column_blob(3), blob);
    EXPECT_EQ(select->column_optional_text(4), std::nullopt);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_text(5), "blob");  // an empty blob is not NULL
    EXPECT_FALSE(*select->step());
}

}  // namespace
}  // namespace tavo::db

namespace tavo::db {
namespace {

// A statement of a fixed text is prepared once per connection; it comes back reset, its
// bindings cleared, holding no read of the database between uses.
TEST(StatementCache, FixedTextsAreReusedPerConnectionAndHandedBackClean) {
    TempDir dir;
    auto a = Connection::open(dir.file("c.db"));
    auto b = Connection::open(dir.file("c.db"));
    ASSERT_TRUE(a.ok() && b.ok());
    testing::exec(*a,
                  "PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); INSERT INTO t "
                  "VALUES (1), (2), (3);");
    const std::string sql = "SELECT COUNT(*) FROM t WHERE x >= ?";
    sqlite3_stmt* first = nullptr;
    {
        auto s = a->prepare_cached(sql);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s->bind_int(1, 2).ok());
        ASSERT_TRUE(*s->step());
        EXPECT_EQ(s->column_int(0), 2);
        first = s->handle();
    }  // dropped while its read was still open
    EXPECT_EQ(sqlite3_stmt_busy(first), 0);
    // Nothing holds the log: another connection writes and a full checkpoint completes.
    testing::exec(*b, "INSERT INTO t VALUES (4)");
    EXPECT_EQ(testing::integer(*b, "PRAGMA wal_checkpoint(TRUNCATE)"), 0);
    {
        auto s = a->prepare_cached(sql);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->handle(), first);
        ASSERT_TRUE(*s->step());
        EXPECT_EQ(s->column_int(0), 0);  // the old binding is gone: x >= NULL
        ASSERT_TRUE(s->reset().ok());
        ASSERT_TRUE(s->bind_int(1, 2).ok());
        ASSERT_TRUE(*s->step());
        EXPECT_EQ(s->column_int(0), 3);  // sees the other connection's row
    }
    {
        // While one is out, the same text gets a statement of its own.
        auto s1 = a->prepare_cached(sql);
        auto s2 = a->prepare_cached(sql);
        ASSERT_TRUE(s1.ok() && s2.ok());
        EXPECT_EQ(s1->handle(), first);
        EXPECT_NE(s2->handle(), first);
        ASSERT_TRUE(s2->bind_int(1, 0).ok());
        ASSERT_TRUE(*s2->step());
        EXPECT_EQ(s2->column_int(0), 4);
    }
    EXPECT_EQ(a->cached_statements(), 1u);
    {
        auto other = b->prepare_cached(sql);
        ASSERT_TRUE(other.ok());
        EXPECT_NE(other->handle(), first);  // each connection has its own
    }
    {
        // The connection may close while a statement is out; the statement still goes.
        auto s = a->prepare_cached(sql);
        ASSERT_TRUE(s.ok());
        a->close();
    }
    EXPECT_EQ(a->cached_statements(), 0u);
}

TEST(StatementCache, KeepsTheMostRecentlyUsedTextsUpToItsSize) {
    auto conn = Connection::open(":memory:");
    ASSERT_TRUE(conn.ok());
    const std::size_t n = Connection::kCachedStatements + 20;
    sqlite3_stmt* last = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        auto s = conn->prepare_cached(fmt::format("SELECT {}", i));
        ASSERT_TRUE(s.ok());
        last = s->handle();
    }
    EXPECT_EQ(conn->cached_statements(), Connection::kCachedStatements);
    auto again = conn->prepare_cached(fmt::format("SELECT {}", n - 1));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->handle(), last);
    // A text holding more than one statement is never kept: only its first would run.
    auto batch = conn->prepare_cached("SELECT 1; SELECT 2");
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(conn->cached_statements(), Connection::kCachedStatements);
}

}  // namespace
}  // namespace tavo::db

namespace tavo::db {
namespace {

// The count a kept reading is checked against: every way a write can end moves it after the
// commit has ended; reads, a rolled-back write and the uncounted writes leave it.
TEST(WriteGeneration, MovesAfterEveryCommitAndOnlyThen) {
    TempDir dir;
    auto conn = Connection::open(dir.file("count.db"));
    ASSERT_TRUE(conn.ok()) << conn.error().chain();
    testing::exec(*conn, "PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER)");
    testing::exec(*conn, "INSERT INTO t VALUES (1)");

    struct Case {
        const char* what;
        std::function<void()> run;
        bool moves;
    };
    const std::vector<Case> cases = {
        {"a read", [&] { (void)testing::integer(*conn, "SELECT count(*) FROM t"); }, false},
        {"an autocommit write through exec",
         [&] { testing::exec(*conn, "UPDATE t SET x = x + 1"); }, true},
        {"an autocommit write through a statement",
         [&] {
             auto s = conn->prepare("UPDATE t SET x = x + 1");
             ASSERT_TRUE(s.ok());
             ASSERT_TRUE(s->step().ok());
         },
         true},
        {"a transaction's commit",
         [&] {
             testing::exec(*conn, "BEGIN");
             testing::exec(*conn, "UPDATE t SET x = x + 1");
             testing::exec(*conn, "COMMIT");
         },
         true},
        {"a rolled-back transaction",
         [&] {
             testing::exec(*conn, "BEGIN");
             testing::exec(*conn, "UPDATE t SET x = x + 1");
             testing::exec(*conn, "ROLLBACK");
         },
         false},
        // Its write commits only as the statement is let go, rows left unread.
        {"a write returning rows, dropped after its first",
         [&] {
             auto s = conn->prepare("INSERT INTO t VALUES (7), (8) RETURNING x");
             ASSERT_TRUE(s.ok());
             ASSERT_TRUE(*s->step());
         },
         true},
        {"an uncounted write",
         [&] {
             const UncountedWrites uncounted;
             testing::exec(*conn, "UPDATE t SET x = x + 1");
         },
         false},
        {"one more connection on a file already open",
         [&] { ASSERT_TRUE(Connection::open(dir.file("count.db")).ok()); }, false},
        {"a connection on a file no connection has open",
         [&] { ASSERT_TRUE(Connection::open(dir.file("other.db")).ok()); }, true},
        {"that file again once its connection has closed",
         [&] { ASSERT_TRUE(Connection::open(dir.file("other.db")).ok()); }, true},
    };
    for (const auto& c : cases) {
        const std::uint64_t before = write_generation();
        c.run();
        EXPECT_EQ(write_generation() != before, c.moves) << c.what;
    }
    // Inside the commit the count has moved once; after it, again: a reader that took the
    // first value while the commit was under way never finds it unchanged afterwards.
    std::uint64_t during = 0;
    sqlite3_update_hook(
        conn->handle(),
        [](void* seen, int, const char*, const char*, sqlite3_int64) {
            *static_cast<std::uint64_t*>(seen) = write_generation();
        },
        &during);
    const std::uint64_t before = write_generation();
    testing::exec(*conn, "UPDATE t SET x = 0");
    sqlite3_update_hook(conn->handle(), nullptr, nullptr);
    EXPECT_EQ(during, before);  // the row changed before the commit began
    EXPECT_GE(write_generation(), before + 2);
}

}  // namespace
}  // namespace tavo::db
