// Catalog connections: the URI rules, the read-only open of a catalog that another program
// writes (only what it committed is read, in every journal mode), the read-write open of the
// reader's own files, the four statement operations with the row-reading rules, attaching an
// index and the logged typed connection.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "db/error_kind.hpp"
#include "rurerizivo/lrcat_query/import.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using ::testing::HasSubstr;

using testing::load_small_catalog;

// A raw connection of another program (the photo editor) to the same file.
struct OtherProgram {
    // With a timeout of 0 a statement that meets a lock fails at once, so a reader that holds a
    // lock too long shows up as a failed step instead of a delay.
    explicit OtherProgram(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 0);
    }
    // Closing rolls back an open transaction. In WAL mode the last connection to close also copies
    // the log into the catalog and deletes the `-wal`, which some tests bring about by ending a
    // scope.
    ~OtherProgram() { sqlite3_close(db); }
    // Runs every statement in the text up to the first failure and drops any rows. A text that
    // begins with BEGIN and has no COMMIT leaves the transaction open for the following steps.
    int exec(const char* sql) const { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    sqlite3* db = nullptr;
};

// The table name is joined into the SQL because a parameter cannot stand for a name. That also
// lets callers pass a schema with it, as in "lrcat.Adobe_images".
Result<std::int64_t> count_rows(LrcatConnection& connection, const std::string& table) {
    return query_once(connection, "SELECT COUNT(*) AS n FROM " + table, {},
                      [](const Row& row) { return row.get_i64("n"); });
}

TEST(SqliteFileUri, EscapesWhatAUriReadsSpeciallyAndFoldsSlashes) {
    // Only the characters a URI gives a meaning, and control characters, are escaped: a newline
    // becomes "%0a", while spaces and letters outside ASCII stay as they are. Runs of slashes
    // shrink to one, and a leading `\\?\` is dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a//b///c.lrcat", "file:/a/b/c.lrcat"},
        {"//server/x", "file:/server/x"},
        {"/Users/a/My Catalog?.lrcat", "file:/Users/a/My Catalog%3f.lrcat"},
        {"/a/b#c?d.lrcat", "file:/a/b%23c%3fd.lrcat"},
        {"\\\\?\\", "file:"},
        {"\\\\?\\/x//y.lrcat", "file:/x/y.lrcat"},
        // A percent sign is escaped too, so "%41" names the file "%41", not "A".
        {"/p/%41.lrcat", "file:/p/%2541.lrcat"},
        {"/ảnh cưới/Catalog.lrcat", "file:/ảnh cưới/Catalog.lrcat"},
        {"/a\nb", "file:/a%0ab"},
        {"", "file:"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(sqlite_file_uri(path), uri) << path;
}

TEST(SqliteReadonlyUri, IsAFileUrlWithEncodedSegments) {
    auto url = sqlite_readonly_uri("/tmp/My Photos/a?b#c%d/index.db");
    ASSERT_TRUE(url.ok()) << url.error().chain();
    // Unlike the rule above, a space is encoded too and the hex digits are upper case. immutable=1
    // tells SQLite that the file cannot change, so it takes no locks and ignores a `-wal`; passing
    // false leaves it out.
    EXPECT_EQ(*url, "file:///tmp/My%20Photos/a%3Fb%23c%25d/index.db?mode=ro&immutable=1");
    EXPECT_EQ(sqlite_readonly_uri("/tmp/own.db", false).value(), "file:///tmp/own.db?mode=ro");
    // A file URL needs an absolute path, and a relative one is refused instead of being resolved
    // against the working directory.
    auto relative = sqlite_readonly_uri("relative/index.db");
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().message(), "Failed to convert path to URL: relative/index.db");
}

Result<std::vector<std::int64_t>> imports(const fs::path& catalog) {
    // Each call opens a connection of its own, so it sees what is committed at that moment and
    // leaves no lock behind. A failure of the open and one of the query both come back as the
    // result's error.
    TAVO_TRY(LrcatConnection connection, LrcatConnection::open(catalog));
    return query(connection, "SELECT id_local FROM AgLibraryImport ORDER BY id_local", {},
                 [](const Row& row) { return row.get_i64("id_local"); });
}

// The editor's import of many rows, left uncommitted: with a one-page cache its changes
// reach the catalog file itself before the commit, as a large import's do.
constexpr const char* kUncommittedImport =
    "PRAGMA cache_size = 1; BEGIN; INSERT INTO AgLibraryImport VALUES (2, '2020-01-01', 1);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
    "INSERT INTO AgLibraryImportImage (import, image) SELECT 2, i FROM n;";

// A catalog is read only as its editor committed it, whatever its journal mode and however
// far the editor's write has gone: a write that only holds its lock leaves the committed rows
// readable, one that is writing the file is waited for and then refused, never read half done.
TEST(CatalogOpen, ReadsOnlyWhatTheEditorCommittedInEveryJournalMode) {
    const base::testing::TempDir dir("rurerizivo");
    // The modes differ in what lies beside the catalog. PERSIST keeps its journal file after a
    // commit, so the file alone does not prove a write in progress; MEMORY has no journal file, so
    // its absence proves nothing either.
    for (const char* mode : {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL"}) {
        SCOPED_TRACE(mode);
        // A name with every character a URI reads specially still opens its own file.
        const fs::path catalog = load_small_catalog(dir / (std::string(mode) + " ?#%41.lrcat"));
        const OtherProgram editor(catalog);
        ASSERT_EQ(editor.exec((std::string("PRAGMA journal_mode = ") + mode).c_str()), SQLITE_OK);
        // One small insert stays in the editor's page cache. In the rollback modes it holds only a
        // reserved lock, under which others may still read, so the reader gets the committed
        // import 1 and not the pending 2.
        ASSERT_EQ(editor.exec("BEGIN; INSERT INTO AgLibraryImport VALUES (2, '2020-01-01', 1);"),
                  SQLITE_OK);
        auto pending = imports(catalog);
        ASSERT_TRUE(pending.ok()) << pending.error().chain();
        EXPECT_EQ(*pending, (std::vector<std::int64_t>{1}));
        // The next script starts with its own BEGIN and inserts import 2 again, so this
        // transaction has to be gone first.
        ASSERT_EQ(editor.exec("ROLLBACK;"), SQLITE_OK);

        // Pages that no longer fit the cache are written to the catalog under an exclusive lock in
        // the rollback modes, and the lock is kept until the commit. In WAL mode they go to the
        // log instead.
        ASSERT_EQ(editor.exec(kUncommittedImport), SQLITE_OK);
        auto writing = imports(catalog);
        if (std::string_view(mode) == "WAL") {
            // A WAL reader reads the last commit while the writer writes the log.
            ASSERT_TRUE(writing.ok()) << writing.error().chain();
            EXPECT_EQ(*writing, (std::vector<std::int64_t>{1}));
        } else {
            // The text after << is evaluated only when the assertion fails, which is when a value
            // exists to print.
            ASSERT_FALSE(writing.ok()) << ::testing::PrintToString(*writing);
            // A bare failure is not enough: the error has to be recognizable as a write in
            // progress, so that a caller can tell it from a damaged or missing catalog.
            EXPECT_TRUE(is_being_written(writing.error())) << writing.error().chain();
        }
        ASSERT_EQ(editor.exec("COMMIT;"), SQLITE_OK);
        auto committed = imports(catalog);
        ASSERT_TRUE(committed.ok()) << committed.error().chain();
        EXPECT_EQ(*committed, (std::vector<std::int64_t>{1, 2}));
    }
}

// The editor killed inside an import leaves its journal: nothing it wrote is read, the
// catalog answers that it is being written, until the editor's next open rolls the journal
// back; then the committed rows are read again. Nothing is ever written through the reader.
TEST(CatalogOpen, AWriterKilledInsideAnImportIsNeverRead) {
    const base::testing::TempDir dir("rurerizivo");
    const fs::path catalog = load_small_catalog(dir / "Catalog.lrcat");
    // The writer needs a process of its own, since SIGKILL gives it no chance to roll back or to
    // delete its journal. The system releases its locks when it dies, so the journal is the only
    // trace left of the unfinished write.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its connection after the fork, because an SQLite connection must not be
        // carried across one. It makes no assertions; the parent judges it by its exit status and
        // by the journal.
        sqlite3* db = nullptr;
        sqlite3_open(catalog.c_str(), &db);
        sqlite3_exec(db, kUncommittedImport, nullptr, nullptr, nullptr);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    // Waiting for the child first makes sure that its locks are gone before the catalog is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The rest of the test depends on this journal: without it the catalog would not need a
    // rollback and the reads below would prove nothing.
    ASSERT_TRUE(fs::exists(catalog.string() + "-journal"));

    // The second round shows that the first refused read neither rolled the journal back nor
    // removed it, since the answer stays the same.
    for (int i = 0; i < 2; ++i) {
        auto read = imports(catalog);
        ASSERT_FALSE(read.ok()) << ::testing::PrintToString(*read);
        EXPECT_TRUE(is_being_written(read.error())) << read.error().chain();
        EXPECT_TRUE(fs::exists(catalog.string() + "-journal"));
    }
    {
        const OtherProgram editor(catalog);
        // Opening a connection does not touch the file yet. The first read does, and as this
        // connection may write, SQLite rolls the leftover journal back before it answers.
        ASSERT_EQ(editor.exec("SELECT COUNT(*) FROM AgLibraryImport"), SQLITE_OK);
    }
    auto after = imports(catalog);
    ASSERT_TRUE(after.ok()) << after.error().chain();
    // Import 2 and its 5000 image rows are gone, and the fixture's import 1 is left.
    EXPECT_EQ(*after, (std::vector<std::int64_t>{1}));

    auto connection = LrcatConnection::open(catalog);
    ASSERT_TRUE(connection.ok()) << connection.error().chain();
    // Reading through this connection works, so the failure comes from the write itself, which
    // SQLite refuses on a read-only connection.
    auto write = execute_single(*connection, "UPDATE Adobe_images SET rating = 2");
    ASSERT_FALSE(write.ok());
    EXPECT_THAT(write.error().message(), HasSubstr("readonly"));
}

// A catalog reached through a link is read as its target is: the log beside the target holds
// the editor's latest commits.
TEST(CatalogOpen, ACatalogThroughALinkIsReadFresh) {
    const base::testing::TempDir dir("rurerizivo");
    fs::create_directories(dir / "real");
    const fs::path catalog = load_small_catalog(dir / "real" / "Catalog.lrcat");
    const fs::path link = dir / "Catalog.lrcat";
    // The link lies in another folder than its target, so a log looked up beside the link's own
    // name would not be found.
    fs::create_symlink(catalog, link);
    const OtherProgram editor(catalog);
    // With automatic checkpoints off, import 2 stays in the `-wal`. A reader that looked at the
    // catalog file alone would return only import 1.
    ASSERT_EQ(editor.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                          "INSERT INTO AgLibraryImport VALUES (2, '2020-01-01', 1);"),
              SQLITE_OK);
    ASSERT_TRUE(fs::exists(catalog.string() + "-wal"));
    auto read = imports(link);
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ(*read, (std::vector<std::int64_t>{1, 2}));
    // immutable=1 must be absent here, since SQLite would then ignore the log and miss import 2.
    EXPECT_EQ(editor_file_query(link), "mode=ro");
    // Nothing appears beside the link.
    EXPECT_FALSE(fs::exists(link.string() + "-shm"));
    EXPECT_FALSE(fs::exists(link.string() + "-wal"));
}

TEST(CatalogOpen, RefusesNamesItCannotReadAndMissingFiles) {
    const base::testing::TempDir dir("rurerizivo");
    // The byte 0xff never occurs in UTF-8, so the name cannot be turned into a URI string and is
    // refused before SQLite is asked.
    auto bad = LrcatConnection::open(dir / "not\xff.lrcat");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to convert path to string");
    EXPECT_FALSE(LrcatConnection::open(dir / "missing.lrcat").ok());
    // A mistyped path must stay an error: an open that may create files would leave an empty
    // catalog behind.
    EXPECT_FALSE(fs::exists(dir / "missing.lrcat"));
    // "c?.lrcat" must not fall back to "c".
    load_small_catalog(dir / "c");
    EXPECT_FALSE(LrcatConnection::open(dir / "c?.lrcat").ok());
}

TEST(ReadWriteOpen, InMemoryWithoutAPathAndAFileWithOne) {
    auto memory = LrcatConnection::open_read_write();
    ASSERT_TRUE(memory.ok());
    EXPECT_EQ(memory->path(), ":memory:");
    auto tables = count_rows(*memory, "sqlite_master");
    ASSERT_TRUE(tables.ok());
    // sqlite_master lists a database's tables and indexes, so 0 rows mean a new, empty database.
    EXPECT_EQ(*tables, 0);

    const base::testing::TempDir dir("rurerizivo");
    const std::string path = (dir / "assets.db").string();
    {
        // The block closes the read-write connection before the file is opened again, so the
        // second open reads what was stored on disk.
        auto file = LrcatConnection::open_read_write(path);
        ASSERT_TRUE(file.ok()) << file.error().chain();
        EXPECT_EQ(file->path(), path);
        ASSERT_TRUE(execute_batch(*file, "CREATE TABLE t (v); INSERT INTO t VALUES (1);").ok());
    }
    auto again = LrcatConnection::open(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(count_rows(*again, "t").value(), 1);
}

class Statements : public ::testing::Test {
  protected:
    // Gives each test its own in-memory table with ids 1 to 3, names "name 1" to "name 3" and
    // scores 0.5, 1.0 and 1.5. The counts expected below start from these three rows.
    void SetUp() override {
        auto opened = LrcatConnection::open_read_write();
        ASSERT_TRUE(opened.ok());
        connection_.emplace(std::move(opened).value());
        ASSERT_TRUE(
            execute_single(db(), "CREATE TABLE t (id INTEGER, name TEXT, score REAL)").ok());
        for (std::int64_t i = 1; i <= 3; ++i) {
            auto inserted = execute_single(db(), "INSERT INTO t VALUES (?1, ?2, ?3)",
                                           {i, "name " + std::to_string(i), 0.5 * i});
            ASSERT_TRUE(inserted.ok()) << inserted.error().chain();
        }
    }
    // Valid only once SetUp has filled the optional. GoogleTest skips the test body after a fatal
    // failure there, so the tests can use it unchecked.
    LrcatConnection& db() { return *connection_; }
    // Optional because the fixture object exists before SetUp has opened a connection, and opening
    // can fail.
    std::optional<LrcatConnection> connection_;
};

TEST_F(Statements, ExecuteSingleRunsOneStatementThatReturnsNoRows) {
    base::log::ScopedCapture capture;
    auto rows = execute_single(db(), "SELECT * FROM t");
    ASSERT_FALSE(rows.ok());
    EXPECT_THAT(rows.error().message(), HasSubstr("returned results"));
    // The statement is logged even though it is refused, so the log also shows what failed.
    EXPECT_TRUE(capture->contains(Level::Debug, "Executing SQL: SELECT * FROM t"));

    // Two statements are refused whole: not even the first runs.
    auto two = execute_single(db(), "DELETE FROM t; DELETE FROM t WHERE id = 1");
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().message(), "Multiple statements provided");
    EXPECT_EQ(count_rows(db(), "t").value(), 3);
    // Trailing white space and comments are no second statement.
    EXPECT_TRUE(execute_single(db(), "UPDATE t SET score = score ; -- done\n /* really */ ").ok());

    // A parameter count that does not match fails before anything runs, but after the log.
    capture->clear();
    // Three placeholders get one value and then four, which covers too few and too many. The log
    // is cleared before the loop so that the check after it cannot match the inserts above.
    for (const Params& params : {Params{std::int64_t{9}}, Params{std::int64_t{9}, "x", 1.0, 2.0}}) {
        auto wrong = execute_single(db(), "INSERT INTO t VALUES (?1, ?2, ?3)", params);
        ASSERT_FALSE(wrong.ok());
        EXPECT_THAT(wrong.error().message(), HasSubstr("number of parameters"));
    }
    EXPECT_EQ(count_rows(db(), "t").value(), 3);
    EXPECT_TRUE(capture->contains(Level::Debug, "Executing SQL: INSERT INTO t"));
}

TEST_F(Statements, ExecuteBatchStopsAtTheFirstFailureKeepingWhatRanBefore) {
    base::log::ScopedCapture capture;
    auto batch = execute_batch(db(),
                               "INSERT INTO t VALUES (4, 'four', 2.0);"
                               "INSERT INTO missing VALUES (1);"
                               "INSERT INTO t VALUES (5, 'five', 2.5);");
    ASSERT_FALSE(batch.ok());
    EXPECT_THAT(batch.error().message(), HasSubstr("no such table: missing"));
    // A batch is not wrapped in a transaction: row 4 stays, which makes 3 + 1 = 4, and row 5 is
    // never tried.
    EXPECT_EQ(count_rows(db(), "t").value(), 4);
    EXPECT_TRUE(capture->contains(Level::Debug, "Executing multiple SQL statements: INSERT"));
}

TEST_F(Statements, QueryOnceMapsTheFirstRowOnly) {
    int calls = 0;
    auto first = query_once(db(), "SELECT name FROM t ORDER BY id", {}, [&](const Row& row) {
        ++calls;
        return row.get_text("name");
    });
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "name 1");
    // All three rows match, yet the mapper runs once: the rows after the first are not mapped, and
    // having more than one is no error.
    EXPECT_EQ(calls, 1);

    auto none = query_once(db(), "SELECT name FROM t WHERE id = ?1", {std::int64_t{42}},
                           [](const Row& row) { return row.get_text("name"); });
    // No match is an error for query_once, while query answers the same situation with an empty
    // list, as the next test shows.
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No such a row");
}

TEST_F(Statements, QueryMapsEveryRowOrFailsWhole) {
    auto names = query(db(), "SELECT name FROM t WHERE id >= ?1 ORDER BY id", {std::int64_t{2}},
                       [](const Row& row) { return row.get_text("name"); });
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, (std::vector<std::string>{"name 2", "name 3"}));

    auto empty = query(db(), "SELECT name FROM t WHERE id > 99", {},
                       [](const Row& row) { return row.get_text("name"); });
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // The row with id 1 is already mapped when id 2 fails. Its value is dropped and the mapper's
    // own error comes back unchanged.
    auto one_bad =
        query(db(), "SELECT id FROM t ORDER BY id", {}, [](const Row& row) -> Result<std::int64_t> {
            TAVO_TRY(const std::int64_t id, row.get_i64("id"));
            if (id == 2) return Error("image 2 is unreadable");
            return id;
        });
    ASSERT_FALSE(one_bad.ok());
    EXPECT_EQ(one_bad.error().message(), "image 2 is unreadable");

    // A mapper may run the same statement again: it gets a statement of its own.
    auto nested = query(db(), "SELECT id FROM t ORDER BY id", {}, [&](const Row& row) {
        auto inner = count_rows(db(), "t");
        // Both branches of the conditional must have one type, so the inner error is wrapped in
        // the Result that get_i64 returns.
        return inner.ok() ? row.get_i64("id") : Result<std::int64_t>(inner.error());
    });
    ASSERT_TRUE(nested.ok()) << nested.error().chain();
    // If the inner query shared the outer one's statement, running it would reset the outer one's
    // position. Three results show that the outer query went on undisturbed.
    EXPECT_EQ(nested->size(), 3u);
}

// The order differs from execute_single, which logs first: query_once and query compare the counts
// before they log, so a refused call leaves no "Executing SQL" line.
TEST_F(Statements, ParameterCountMismatchFailsBeforeQueryingAndLogging) {
    base::log::ScopedCapture capture;
    const std::string sql = "SELECT name FROM t WHERE id = ?1 AND score > ?2";
    // Two placeholders get one value and then three.
    for (const Params& params : {Params{std::int64_t{1}}, Params{std::int64_t{1}, 0.0, 0.0}}) {
        auto once = query_once(db(), sql, params, [](const Row& r) { return r.get_text("name"); });
        auto all = query(db(), sql, params, [](const Row& r) { return r.get_text("name"); });
        ASSERT_FALSE(once.ok());
        ASSERT_FALSE(all.ok());
        EXPECT_THAT(all.error().message(), HasSubstr("number of parameters"));
    }
    EXPECT_FALSE(capture->contains("Executing SQL"));
}

TEST_F(Statements, RowsAreReadByTheColumnRules) {
    // Each case turns its result into text, so that one table can hold reads of every column type,
    // values and errors alike.
    struct Case {
        std::string select;
        std::function<Result<std::string>(const Row&)> read;
        std::string expected;  // the value read, or the error's message
    };
    // Takes the result by value and as any type, so one lambda serves text, integers and
    // floating-point numbers. An error passes through unchanged.
    auto show = [](auto result) -> Result<std::string> {
        if (!result.ok()) return std::move(result).error();
        return fmt::format("{}", *result);
    };
    // Keeps apart three outcomes: an error, a NULL read as "absent", and a value.
    auto show_optional = [](auto result) -> Result<std::string> {
        if (!result.ok()) return std::move(result).error();
        return *result ? fmt::format("{}", **result) : std::string("absent");
    };
    // An integer may be read as a floating-point number, but 7.5 is not cut to an integer and the
    // text '7' is not converted. NULL is accepted only by the optional getters, and these relax
    // nothing else: an integer read as optional text still fails. Indexes in the messages count
    // from 0, so "v" after "a" is index 1.
    const std::vector<Case> cases = {
        {"'text' AS v", [&](const Row& r) { return show(r.get_text("v")); }, "text"},
        {"7 AS v", [&](const Row& r) { return show(r.get_text("v")); },
         "Invalid column type Integer at index: 0, name: v"},
        {"CAST(x'ff' AS TEXT) AS v", [&](const Row& r) { return show(r.get_text("v")); },
         "Conversion error from type Text at index: 0, invalid utf-8"},
        {"7 AS v", [&](const Row& r) { return show(r.get_i64("v")); }, "7"},
        {"7.5 AS v", [&](const Row& r) { return show(r.get_i64("v")); },
         "Invalid column type Real at index: 0, name: v"},
        {"'7' AS v", [&](const Row& r) { return show(r.get_i64("v")); },
         "Invalid column type Text at index: 0, name: v"},
        {"7 AS v", [&](const Row& r) { return show(r.get_f64("v")); }, "7"},
        {"7.5 AS v", [&](const Row& r) { return show(r.get_f64("v")); }, "7.5"},
        {"x'00' AS v", [&](const Row& r) { return show(r.get_f64("v")); },
         "Invalid column type Blob at index: 0, name: v"},
        {"NULL AS v", [&](const Row& r) { return show(r.get_i64("v")); },
         "Invalid column type Null at index: 0, name: v"},
        {"NULL AS v", [&](const Row& r) { return show_optional(r.get_optional_i64("v")); },
         "absent"},
        {"3 AS v", [&](const Row& r) { return show_optional(r.get_optional_f64("v")); }, "3"},
        {"NULL AS v", [&](const Row& r) { return show_optional(r.get_optional_text("v")); },
         "absent"},
        {"1 AS a, 2 AS v", [&](const Row& r) { return show_optional(r.get_optional_text("v")); },
         "Invalid column type Integer at index: 1, name: v"},
        {"1 AS v", [&](const Row& r) { return show(r.get_i64("nope")); },
         "Invalid column name: nope"},
    };
    for (const auto& c : cases) {
        auto read = query_once(db(), "SELECT " + c.select, {}, c.read);
        // Value and error message are compared in the same way, so a read that should fail but
        // succeeds shows up as a mismatch.
        EXPECT_EQ(read.ok() ? *read : read.error().message(), c.expected) << c.select;
    }
}

TEST(AttachIndex, AttachesReadOnlyAndDetachesOnRelease) {
    const base::testing::TempDir dir("rurerizivo");
    // The folder name holds a space, "?" and "#", so the attach works only if the path is escaped
    // in the URL.
    fs::create_directories(dir / "lrcat-index ?#");
    const fs::path index = dir / "lrcat-index ?#" / "index.db";
    testing::write_index_db(index, {{.image_id = 1, .folder_id = 10}}, {});

    auto connection = LrcatConnection::open_read_write();
    ASSERT_TRUE(connection.ok());
    base::log::ScopedCapture capture;
    {
        // The returned object detaches the database when it is destroyed, so it must not outlive
        // the connection, which is declared before it.
        auto attached = attach_lrcat_index_database(*connection, index);
        ASSERT_TRUE(attached.ok()) << attached.error().chain();
        EXPECT_EQ(attached->schema_name(), "lrcat_index");
        EXPECT_EQ(count_rows(*connection, "lrcat_index.lrcat_images").value(), 1);
        // The connection itself may write, so this refusal comes from the attached database being
        // opened read-only.
        auto write = execute_single(*connection, "DELETE FROM lrcat_index.lrcat_images");
        EXPECT_FALSE(write.ok());
    }
    EXPECT_TRUE(capture->contains(Level::Debug, "Successfully detached database 'lrcat_index'"));
    // Once the block has ended, the schema name is unknown and the same count fails.
    EXPECT_FALSE(count_rows(*connection, "lrcat_index.lrcat_images").ok());

    // Drops the lines of the attach above, so that the check below speaks only of the call that
    // follows.
    capture->clear();
    auto missing = attach_lrcat_index_database(*connection, dir / "nowhere" / "index.db");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "Failed to attach lrcat index database: file does not exist at " +
                  (dir / "nowhere" / "index.db").string());
    // The missing file is noticed before any SQL runs, so SQLite is never asked to attach a path
    // where nothing exists.
    EXPECT_FALSE(capture->contains("Executing SQL"));

    // Something there that SQLite cannot open fails the attach, naming the URL.
    auto folder = attach_lrcat_index_database(*connection, dir / "lrcat-index ?#");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(),
              "Failed to attach " + sqlite_readonly_uri(dir / "lrcat-index ?#").value());
}

TEST(AttachIndex, AFailedDetachIsOnlyAWarning) {
    const base::testing::TempDir dir("rurerizivo");
    const fs::path index = dir / "index.db";
    testing::write_index_db(index, {{.image_id = 1, .folder_id = 10}}, {});
    auto connection = LrcatConnection::open_read_write();
    ASSERT_TRUE(connection.ok());
    base::log::ScopedCapture capture;
    {
        // The detach runs at the end of this block, while the transaction is still open. A
        // destructor has no result to return, so the log is where the failure shows.
        auto attached = attach_lrcat_index_database(*connection, index);
        ASSERT_TRUE(attached.ok());
        // Inside an open transaction that read it, the database cannot be detached.
        ASSERT_TRUE(
            execute_batch(*connection, "BEGIN; SELECT COUNT(*) FROM lrcat_index.lrcat_images;")
                .ok());
    }
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to detach database 'lrcat_index': "));
    // The connection stays usable after the failed detach, and its transaction can still be ended.
    EXPECT_TRUE(execute_batch(*connection, "ROLLBACK;").ok());
}

TEST(TypedCatalogConnection, WaitsOnLocksAndLogsEveryStatementWithItsValues) {
    const base::testing::TempDir dir("rurerizivo");
    const fs::path catalog = load_small_catalog(dir / "My Catalog.lrcat");
    // Opened before the editor takes its lock, and used further down for the logging checks.
    auto connection = open_typed_catalog_connection(catalog);
    ASSERT_TRUE(connection.ok()) << connection.error().chain();
    {
        // A write in progress is waited for, and read once it is committed.
        const OtherProgram editor(catalog);
        // In a rollback mode an exclusive lock keeps readers out as well, so the open below cannot
        // finish its first read until the commit.
        ASSERT_EQ(editor.exec("BEGIN EXCLUSIVE; INSERT INTO AgLibraryImport VALUES "
                              "(9, '2020-01-01', 1);"),
                  SQLITE_OK);
        // The commit comes from a second thread because this one is blocked in the open. The
        // editor's connection is not touched here again until the join, so the two threads never
        // use it at once.
        std::thread commit([&editor] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            EXPECT_EQ(editor.exec("COMMIT;"), SQLITE_OK);
        });
        const auto started = std::chrono::steady_clock::now();
        auto waiting = open_typed_catalog_connection(catalog);
        const auto waited = std::chrono::steady_clock::now() - started;
        // Joined before any ASSERT, because a failing ASSERT returns from the test and destroying
        // a thread that is still joinable ends the whole process.
        commit.join();
        ASSERT_TRUE(waiting.ok()) << waiting.error().chain();
        auto count = count_rows(*waiting, "AgLibraryImport");
        ASSERT_TRUE(count.ok()) << count.error().chain();
        // The fixture's one import plus import 9, so the reader saw the commit it had waited for.
        EXPECT_EQ(*count, 2);
        // The clock starts after the thread does, so part of the 400 ms may already be over; 300
        // ms leaves room for that and still proves a wait.
        EXPECT_GE(waited, std::chrono::milliseconds(300));
    }

    base::log::ScopedCapture capture;
    auto name =
        query_once(*connection, "SELECT idx_filename FROM AgLibraryFile WHERE id_local = ?1",
                   {std::int64_t{101}}, [](const Row& r) { return r.get_text("idx_filename"); });
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, "IMG_0002.NEF");
    // The logged text has the value 101 in place of ?1, so a line from the log can be run as it
    // stands.
    EXPECT_TRUE(capture->contains(
        Level::Debug, "lrcat query: SELECT idx_filename FROM AgLibraryFile WHERE id_local = 101"));
    EXPECT_FALSE(execute_single(*connection, "DELETE FROM AgLibraryFile").ok());

    auto bad = open_typed_catalog_connection(dir / "not\xff.lrcat");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to convert path to string");
    auto missing = open_typed_catalog_connection(dir / "missing.lrcat");
    ASSERT_FALSE(missing.ok());
    // A missing file and a name that cannot be converted give different messages, so the log tells
    // the two apart.
    EXPECT_EQ(missing.error().message(), "Failed to establish the Lightroom catalog connection");
}

// The names in a folder, each with its size and a hash of its bytes, to show that a read
// left the folder as it was.
std::vector<std::string> folder_contents(const fs::path& folder) {
    std::vector<std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        // The name comes first in each entry, so sorting the entries sorts them by file name. Size
        // and hash follow, so a change of content changes the entry even if the name stays.
        contents.push_back(entry.path().filename().string() + " " + std::to_string(bytes.size()) +
                           " " + std::to_string(std::hash<std::string>{}(bytes)));
    }
    // A directory is listed in no fixed order, so two listings can be compared only once sorted.
    std::sort(contents.begin(), contents.end());
    return contents;
}

// The small catalog turned into a WAL-mode catalog the way the editor keeps it, with one
// import that only the `-wal` holds while `editor` stays open.
void add_import_in_the_log(const OtherProgram& editor) {
    // The WAL mode is stored in the catalog file and outlasts this connection, while the
    // checkpoint setting belongs to the connection alone. With it at 0 the commits below stay in
    // the log until the editor closes.
    ASSERT_EQ(editor.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"), SQLITE_OK);
    // The rows form one chain, import 7 to image 2070 to file 170, so a query that joins the
    // tables finds "IMG-N" only if it reads the log.
    ASSERT_EQ(editor.exec("INSERT INTO AgLibraryImport VALUES (7, '2024-06-01T10:00:00Z', 1);"
                          "INSERT INTO AgLibraryFile VALUES (170, 'F70', 10, 'N.CR3', 1.0, "
                          "'x:N.CR3:30');"
                          "INSERT INTO Adobe_images (id_local, id_global, rootFile, fileFormat) "
                          "VALUES (2070, 'IMG-N', 170, 'RAW');"
                          "INSERT INTO AgLibraryImportImage (import, image) VALUES (7, 2070);"),
              SQLITE_OK);
}

TEST(EditorsCatalog, AnImportCommittedToTheLogIsReadWhileTheEditorHoldsAWrite) {
    const base::testing::TempDir dir("rurerizivo");
    const fs::path catalog = load_small_catalog(dir / "Wedding.lrcat");
    const OtherProgram editor(catalog);
    add_import_in_the_log(editor);
    ASSERT_TRUE(fs::exists(dir / "Wedding.lrcat-wal"));
    // The editor goes on with a write it has not committed.
    ASSERT_EQ(editor.exec("BEGIN IMMEDIATE; INSERT INTO AgLibraryImport VALUES (8, "
                          "'2024-06-02T10:00:00Z', 0);"),
              SQLITE_OK);

    auto connection = LrcatConnection::open(catalog);
    ASSERT_TRUE(connection.ok()) << connection.error().chain();
    auto history = get_import_history(*connection, 1);
    ASSERT_TRUE(history.ok()) << history.error().chain();
    // One entry is asked for and it is import 7. Import 8 is dated a day later but not committed,
    // so it must not take that place.
    EXPECT_EQ(*history, (std::vector<ImportHistoryEntry>{{"2024-06-01T10:00:00Z", 1}}));
    auto files = get_imported_files(catalog, base::parse_timestamp("2024-01-01T00:00:00Z").value());
    ASSERT_TRUE(files.ok()) << files.error().chain();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().lr_image_id, "IMG-N");
    // An attach (the index build's) reads it too.
    auto own = LrcatConnection::open_read_write();
    ASSERT_TRUE(own.ok());
    // The URI has to come without immutable=1 for a catalog with a log beside it, or the attached
    // database would lack the newest import.
    auto attached = attach_database(*own, sqlite_readonly_uri(catalog).value(), "lrcat");
    ASSERT_TRUE(attached.ok()) << attached.error().chain();
    // Three links come from the fixture and the fourth from the log.
    EXPECT_EQ(count_rows(*own, "lrcat.AgLibraryImportImage").value(), 4);
    // The commit succeeds while readers are still connected, since in WAL mode readers do not
    // block the writer.
    EXPECT_EQ(editor.exec("COMMIT;"), SQLITE_OK);
}

// Every way a catalog is read leaves its folder as it was: a catalog in rollback mode, one in
// WAL mode that the editor closed (no `-wal`), and one the editor has open (`-wal` and `-shm`).
TEST(EditorsCatalog, NoReadCreatesOrChangesAFileBesideIt) {
    // The connections are local to the lambda and closed when it returns, so the folder is
    // compared after their closing too, the moment at which SQLite may checkpoint or delete a log.
    const auto read_every_way = [](const fs::path& catalog) {
        auto plain = LrcatConnection::open(catalog);
        ASSERT_TRUE(plain.ok()) << plain.error().chain();
        EXPECT_TRUE(count_rows(*plain, "Adobe_images").ok());
        auto typed = open_typed_catalog_connection(catalog);
        ASSERT_TRUE(typed.ok()) << typed.error().chain();
        EXPECT_TRUE(count_rows(*typed, "AgLibraryImport").ok());
        EXPECT_TRUE(get_import_history(*plain, 10).ok());
        EXPECT_TRUE(
            get_imported_files(catalog, base::parse_timestamp("2000-01-01T00:00:00Z").value())
                .ok());
        auto own = LrcatConnection::open_read_write();
        ASSERT_TRUE(own.ok());
        auto attached = attach_database(*own, sqlite_readonly_uri(catalog).value(), "lrcat");
        ASSERT_TRUE(attached.ok()) << attached.error().chain();
        EXPECT_TRUE(count_rows(*own, "lrcat.Adobe_images").ok());
    };
    const base::testing::TempDir dir("rurerizivo");
    // Each case gets a folder of its own, so a comparison sees the files of one catalog only.
    for (const char* folder : {"rollback", "closed", "open"}) fs::create_directories(dir / folder);
    {
        const fs::path catalog = load_small_catalog(dir / "rollback" / "Catalog.lrcat");
        const auto before = folder_contents(catalog.parent_path());
        read_every_way(catalog);
        EXPECT_EQ(folder_contents(catalog.parent_path()), before) << "rollback";
    }
    {
        const fs::path catalog = load_small_catalog(dir / "closed" / "Catalog.lrcat");
        {
            // The editor is the last connection to close, so the end of this block moves the log
            // into the catalog and removes the `-wal`, while the file stays marked as WAL.
            const OtherProgram editor(catalog);
            add_import_in_the_log(editor);
        }
        ASSERT_FALSE(fs::exists(dir / "closed" / "Catalog.lrcat-wal"));
        const auto before = folder_contents(catalog.parent_path());
        // This is the delicate case: an ordinary read-only open of a WAL catalog creates the
        // `-wal` and `-shm` files if the folder allows it, and the comparison below would find
        // them.
        read_every_way(catalog);
        EXPECT_EQ(folder_contents(catalog.parent_path()), before) << "closed WAL catalog";
    }
    {
        const fs::path catalog = load_small_catalog(dir / "open" / "Catalog.lrcat");
        const OtherProgram editor(catalog);
        add_import_in_the_log(editor);
        // Compares names without content, because the `-shm` may change while it is being read.
        const auto names = [&] {
            std::vector<std::string> out;
            for (const auto& entry : fs::directory_iterator(catalog.parent_path())) {
                out.push_back(entry.path().filename().string());
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        const auto before = names();
        EXPECT_EQ(before, (std::vector<std::string>{"Catalog.lrcat", "Catalog.lrcat-shm",
                                                    "Catalog.lrcat-wal"}));
        // The catalog and its log keep their bytes: no reader checkpoints the editor's log.
        // (The shared-memory index is the editor's and every reader's meeting place.)
        const auto bytes_before = folder_contents(catalog.parent_path());
        read_every_way(catalog);
        EXPECT_EQ(names(), before) << "open WAL catalog";
        const auto bytes_after = folder_contents(catalog.parent_path());
        ASSERT_EQ(bytes_after.size(), 3u);
        // In the sorted entries the name is followed by a space, which sorts before "-", so index
        // 0 is the catalog, 1 the `-shm` and 2 the `-wal`. Index 1 is left unchecked on purpose.
        EXPECT_EQ(bytes_after[0], bytes_before[0]);
        EXPECT_EQ(bytes_after[2], bytes_before[2]);
    }
}

TEST(EditorsCatalog, AMalformedReadIsTriedOnceMore) {
    // The result code is attached first and the context wrapped around it, so the retry has to
    // recognize the code beneath an outer message.
    const auto malformed = [] {
        return base::Error("database disk image is malformed")
            .with_kind(db::SqliteResultCode{SQLITE_CORRUPT})
            .context("Failed to build index for .lrcat");
    };
    int calls = 0;
    auto recovered = read_retrying_malformed([&]() -> Result<int> {
        // Fails on the first call only, like a read that met the file at a bad moment, so the
        // second try returns 7.
        if (++calls == 1) return malformed();
        return 7;
    });
    ASSERT_TRUE(recovered.ok());
    EXPECT_EQ(*recovered, 7);
    EXPECT_EQ(calls, 2);
    calls = 0;
    auto twice = read_retrying_malformed([&]() -> Result<int> {
        ++calls;
        return malformed();
    });
    ASSERT_FALSE(twice.ok());
    // The second failure is final: there are two calls at most, and the error reaches the caller.
    EXPECT_EQ(calls, 2);
    calls = 0;
    auto other = read_retrying_malformed([&]() -> Result<int> {
        ++calls;
        // This error carries no result code for a malformed file. Trying again would not help, so
        // the read runs once.
        return base::Error("no such table: Adobe_images");
    });
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
