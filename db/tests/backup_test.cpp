/*
 * Runs online_backup on real files in a temporary folder and checks the result through fresh
 * connections, never through the one that copied. make_db seeds a table t with a known row count,
 * and rows_in reads it back. The later tests add a rival: a connection holding an exclusive lock
 * on the destination, or a thread committing to the source during the copy. Threads and test share
 * only atomics and the log capture, and each thread is joined before the first ASSERT that follows
 * it.
 */
#include "db/backup.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::db::backup {
namespace {

using base::log::Level;
using base::log::ScopedCapture;
using testing::exec;
using testing::integer;
using testing::TempDir;

// Opens or creates the file and appends rows 0 to rows - 1. Because of IF NOT EXISTS, a second
// call on the same path would add rows to the table, not reset it.
void make_db(const std::string& path, int rows) {
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn.ok());
    exec(*conn, "CREATE TABLE IF NOT EXISTS t (x INTEGER)");
    for (int i = 0; i < rows; ++i) exec(*conn, "INSERT INTO t VALUES (" + std::to_string(i) + ")");
}

std::int64_t rows_in(const std::string& path) {
    auto conn = Connection::open(path);
    EXPECT_TRUE(conn.ok());
    return integer(*conn, "SELECT COUNT(*) FROM t");
}

TEST(OnlineBackup, CreatesOrReplacesTheDestinationAndLogsTheCopy) {
    TempDir dir;
    make_db(dir.file("src.db"), 3);
    ScopedCapture cap;
    auto r = online_backup(dir.file("src.db"), "main", dir.file("new.db"), "main");
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(rows_in(dir.file("new.db")), 3);
    EXPECT_TRUE(cap->contains(Level::Info,
                              "Running SQLite online backup, from: '" + dir.file("src.db") +
                                  "' (as 'main'), to: " + dir.file("new.db") + " (as 'main')"));
    const auto records = cap->records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const auto& rec) { return rec.target == "tavo_ai_db::backup"; }));

    // An existing database is replaced as a whole, its own tables included.
    make_db(dir.file("old.db"), 10);
    {
        auto conn = Connection::open(dir.file("old.db"));
        exec(*conn, "CREATE TABLE other (y)");
    }
    // old.db holds 10 rows and an extra table at this point. A copy that merged would leave 13
    // rows or keep `other`; 3 rows and no `other` show a full replacement.
    ASSERT_TRUE(online_backup(dir.file("src.db"), "main", dir.file("old.db"), "main").ok());
    EXPECT_EQ(rows_in(dir.file("old.db")), 3);
    auto conn = Connection::open(dir.file("old.db"));
    EXPECT_EQ(integer(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'other'"), 0);
}

TEST(OnlineBackup, FailuresNameTheirStep) {
    TempDir dir;
    make_db(dir.file("src.db"), 1);
    // 1024 bytes of 'g' lack the SQLite file header. SQLite opens files lazily, so the fault shows
    // up only at the first read; that is why the table below expects just "Failed to " for this
    // source.
    testing::write_file(dir.file("garbage.db"), std::string(1024, 'g'));
    struct Case {
        const char* label;
        std::string source;
        std::string source_schema;
        std::string destination;
        std::string expected_prefix;
    };
    // Codes 14 and 1 are SQLITE_CANTOPEN and SQLITE_ERROR. The strings with a NUL byte are built
    // with explicit lengths (5 and 8), since a plain literal would end at the NUL and test a
    // shorter, valid-looking name.
    const Case cases[] = {
        {"missing source", dir.file("missing.db"), "main", dir.file("out1.db"),
         "Failed to create SQLite connection, error code: 14"},
        {"destination folder missing", dir.file("src.db"), "main", dir.file("no/dir/out.db"),
         "Failed to create SQLite connection, error code: 14"},
        {"source not a database", dir.file("garbage.db"), "main", dir.file("out2.db"),
         "Failed to "},
        {"unknown schema", dir.file("src.db"), "nope", dir.file("out3.db"),
         "Failed to initialize SQLite backup, error code: 1"},
        {"schema with a NUL byte", dir.file("src.db"), std::string("ma\0in", 5),
         dir.file("out4.db"), "nul byte found"},
        {"path with a NUL byte", std::string("/tmp/a\0b", 8), "main", dir.file("out5.db"),
         "nul byte found"},
    };
    for (const auto& c : cases) {
        auto r = online_backup(c.source, c.source_schema, c.destination, "main");
        ASSERT_FALSE(r.ok()) << c.label;
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(r.error().message().rfind(c.expected_prefix, 0), 0u)
            << c.label << ": " << r.error().message();
    }
    // A source that is not a database fails with SQLite's code for it.
    auto r = online_backup(dir.file("garbage.db"), "main", dir.file("out6.db"), "main");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("error code: 26"), std::string::npos) << r.error().message();
    // A connection opened with the create flag would leave an empty missing.db behind; the source
    // must not be created by trying to copy it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

// Another connection holds the destination locked; the copy waits for it.
TEST(OnlineBackup, WaitsForALockedDestinationThenCompletes) {
    TempDir dir;
    make_db(dir.file("src.db"), 5);
    make_db(dir.file("dst.db"), 1);
    auto holder = Connection::open(dir.file("dst.db"));
    ASSERT_TRUE(holder.ok());
    // The transaction stays open after exec returns, so the exclusive lock is held until the
    // thread commits.
    exec(*holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (99);");
    std::atomic<bool> released{false};
    ScopedCapture cap;
    // The lock goes once the copy has said that it waits for it.
    std::thread release([&] {
        // The wait is bounded at 2000 rounds of 5 ms, about 10 s, after which the lock is released
        // anyway and the test cannot hang.
        for (int i = 0; i < 2000 && !cap->contains(Level::Warn, "is waiting for a lock"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Set before COMMIT: the copy can finish as soon as the lock goes, and with the order
        // reversed it could return while the flag was still false.
        released = true;
        (void)holder->exec("COMMIT");
    });
    BackupOptions options;
    options.retry_interval = std::chrono::milliseconds(50);
    options.log_interval = std::chrono::milliseconds(100);
    auto r = online_backup(dir.file("src.db"), "main", dir.file("dst.db"), "main", options);
    // Read before the join, because after it the flag is true whatever the copy did.
    const bool was_released = released;
    release.join();
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_TRUE(was_released);
    EXPECT_EQ(rows_in(dir.file("dst.db")), 5);
    EXPECT_TRUE(cap->contains(Level::Warn, "is waiting for a lock"));
}

TEST(OnlineBackup, GivesUpOnALockThatIsNeverReleased) {
    TempDir dir;
    make_db(dir.file("src.db"), 5);
    make_db(dir.file("dst.db"), 1);
    auto holder = Connection::open(dir.file("dst.db"));
    ASSERT_TRUE(holder.ok());
    exec(*holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (99);");
    BackupOptions options;
    options.retry_interval = std::chrono::milliseconds(20);
    options.max_wait = std::chrono::milliseconds(200);
    auto r = online_backup(dir.file("src.db"), "main", dir.file("dst.db"), "main", options);
    ASSERT_FALSE(r.ok());
    // Code 5 is SQLITE_BUSY, the lock itself, so the caller sees why the copy gave up after its
    // 200 ms limit.
    EXPECT_EQ(r.error().message(), "Failed to backup SQLite database, error code: 5");
    // Undoes the uncommitted row 99 and frees the lock, so that rows_in can read the file and
    // finds the single original row.
    exec(*holder, "ROLLBACK");
    EXPECT_EQ(rows_in(dir.file("dst.db")), 1);
}

// A writer keeps committing to the source while it is copied: the copy is one
// consistent state of it.
TEST(OnlineBackup, CopyUnderACompetingWriterIsConsistent) {
    TempDir dir;
    {
        auto conn = Connection::open(dir.file("src.db"));
        exec(*conn,
             "PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); "
             "CREATE TABLE total (n INTEGER); INSERT INTO total VALUES (0);");
    }
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        auto conn = Connection::open(dir.file("src.db"));
        // Lets the writer wait up to 5 s when the database is busy. A transaction that still fails
        // is not counted in commits.
        sqlite3_busy_timeout(conn->handle(), 5000);
        while (!stop) {
            if (conn->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); "
                           "UPDATE total SET n = n + 1; COMMIT;")
                    .ok())
                ++commits;
        }
    });
    while (commits < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // At least 20 transactions are committed before the copy starts, which is what makes the lower
    // bound of 20 rows below certain.
    auto r = online_backup(dir.file("src.db"), "main", dir.file("copy.db"), "main");
    stop = true;
    // Joined before the ASSERT: a failed ASSERT returns from the test, and destroying a joinable
    // std::thread terminates the process.
    writer.join();
    ASSERT_TRUE(r.ok()) << r.error().chain();
    auto copy = Connection::open(dir.file("copy.db"));
    EXPECT_EQ(testing::text(*copy, "PRAGMA integrity_check"), "ok");
    const auto rows = integer(*copy, "SELECT COUNT(*) FROM t");
    // Each transaction adds one row and raises n by one, so the two agree in every committed
    // state. A copy mixing pages of two states could pass the integrity check and still differ
    // here.
    EXPECT_EQ(rows, integer(*copy, "SELECT n FROM total"));
    EXPECT_GE(rows, 20);
}

}  // namespace
}  // namespace tavo::db::backup
