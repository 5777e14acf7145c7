#include "db/sqlite.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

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
