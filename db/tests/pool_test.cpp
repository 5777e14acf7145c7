#include "db/pool.hpp"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/sqlite.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::db {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using base::log::ScopedCapture;
using testing::exec;
using testing::integer;
using testing::TempDir;
using testing::text;

DbPoolOptions quick_options() {
    DbPoolOptions options;
    options.pool.connection_timeout = std::chrono::milliseconds(1500);
    return options;
}

// The embeddings file is attached with both of its tables.
void expect_embeddings_attached(Connection& conn) {
    EXPECT_EQ(integer(conn,
                      "SELECT COUNT(*) FROM embeddings.sqlite_master WHERE name IN "
                      "('embedded_faces', 'asset_semantic_embeddings')"),
              2);
}

// Every table a listing reads is in the schema and watched, three triggers each: a table
// renamed by a migration would otherwise drop out of the watch unseen.
void expect_listed_tables_watched(Connection& conn) {
    EXPECT_EQ(integer(conn,
                      "SELECT COUNT(*) FROM temp.sqlite_master WHERE type = "
                      "'trigger' AND name LIKE 'tavo_listed_%'"),
              3 * 13);
}

TEST(AuxDbPath, ReplacesTheLastComponent) {
    EXPECT_EQ(aux_db_path("/lib/data.db", "embeddings.db"), "/lib/embeddings.db");
    EXPECT_EQ(aux_db_path("/m/x/package.db", "embeddings.db"), "/m/x/embeddings.db");
    EXPECT_EQ(aux_db_path("data.db", "embeddings.db"), "embeddings.db");
    EXPECT_EQ(aux_db_path(":memory:", "embeddings.db"), ":memory:");
}

TEST(BuildDbPool, FreshFolderGetsEveryFileAndEveryConnectionIsSetUp) {
    TempDir dir;
    ScopedCapture cap;
    auto pool = build_db_pool(dir.file("data.db"));
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    EXPECT_TRUE(fs::exists(dir.file("data.db")));
    EXPECT_TRUE(fs::exists(dir.file("data.bakv2.db")));
    EXPECT_TRUE(fs::exists(dir.file("embeddings.db")));
    EXPECT_EQ(pool->size(), 10u);
    EXPECT_TRUE(cap->contains(Level::Info, "Ran migrations:\n20200305222227\n"));

    // All ten at once: each is its own connection with the same set-up.
    std::vector<PooledConnection> taken;
    std::set<sqlite3*> handles;
    for (int i = 0; i < 10; ++i) {
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok()) << conn.error().chain();
        handles.insert(conn->handle());
        EXPECT_EQ(text(**conn, "PRAGMA main.journal_mode"), "wal");
        EXPECT_EQ(text(**conn, "PRAGMA embeddings.journal_mode"), "wal");
        EXPECT_EQ(integer(**conn, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(integer(**conn, "PRAGMA busy_timeout"), 30000);
        EXPECT_EQ(integer(**conn, "PRAGMA main.synchronous"), 1);     // NORMAL
        EXPECT_EQ(integer(**conn, "PRAGMA main.cache_size"), -8192);  // 8 MiB
        expect_embeddings_attached(**conn);
        EXPECT_EQ(integer(**conn, "SELECT COUNT(*) FROM __schema_migrations"), 96);
        expect_listed_tables_watched(**conn);
        taken.push_back(std::move(*conn));
    }
    EXPECT_EQ(handles.size(), 10u);
    EXPECT_EQ(pool->idle(), 0u);
    taken.clear();
    EXPECT_EQ(pool->idle(), 10u);
}

// A pool that returns once its first connection is open: the others open on the pool's
// thread, each taken as soon as it is, with the same set-up as the first.
TEST(BuildDbPool, APoolReadyWithOneConnectionOpensTheRestBehindIt) {
    TempDir dir;
    ASSERT_TRUE(build_db_pool(dir.file("data.db")).ok());  // the schema, as a first start
    DbPoolOptions options;
    options.pool.ready_at_creation = 1;
    auto pool = build_db_pool(dir.file("data.db"), options);
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    EXPECT_GE(pool->idle(), 1u);

    std::vector<PooledConnection> taken;
    std::set<sqlite3*> handles;
    for (int i = 0; i < 10; ++i) {
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok()) << conn.error().chain();
        handles.insert(conn->handle());
        EXPECT_EQ(text(**conn, "PRAGMA main.journal_mode"), "wal");
        EXPECT_EQ(integer(**conn, "PRAGMA foreign_keys"), 1);
        expect_embeddings_attached(**conn);
        expect_listed_tables_watched(**conn);
        taken.push_back(std::move(*conn));
    }
    EXPECT_EQ(handles.size(), 10u);
    EXPECT_EQ(pool->size(), 10u);
}

TEST(BuildDbPool, TakingWaitsForAFreeConnectionThenTimesOut) {
    TempDir dir;
    DbPoolOptions options = quick_options();
    options.pool.max_size = 2;
    options.pool.connection_timeout = std::chrono::milliseconds(300);
    auto pool = build_db_pool(dir.file("data.db"), options);
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    auto a = pool->get();
    auto b = pool->get();
    ASSERT_TRUE(a.ok() && b.ok());
    auto c = pool->get();
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().chain().find("timed out waiting for connection"), std::string::npos);

    // Given back while the next taker waits: the wait ends with it.
    std::thread giver([&] {
        for (int i = 0; i < 10000 && pool->waiting() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(pool->waiting(), 1u);
        PooledConnection done = std::move(*a);
    });
    auto d = pool->get();
    giver.join();
    EXPECT_TRUE(d.ok());
}

TEST(BuildDbPool, AShortCheckoutWaitDoesNotBoundOpeningThePool) {
    TempDir dir;
    DbPoolOptions options = quick_options();
    options.pool.max_size = 10;
    // No checkout wait at all: opening ten connections (and migrating) still takes time,
    // which only the creation wait bounds.
    options.pool.connection_timeout = std::chrono::milliseconds(0);
    auto pool = build_db_pool(dir.file("data.db"), options);
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    EXPECT_EQ(pool->size(), 10u);
}

// The reads of a listing while a scan writes: every connection of the pool taken, one in a
// write transaction not yet committed. A reader is still handed out at once, reads what was
// committed, refuses to write, and is kept for the next reader rather than opened again.
TEST(ConnectionPool, ReadersNeverWaitForTheWritersConnectionsNorTheirTransaction) {
    TempDir dir;
    DbPoolOptions options = quick_options();
    options.pool.max_size = 1;
    options.pool.max_readers = 2;
    options.pool.connection_timeout = std::chrono::milliseconds(300);
    auto pool = build_db_pool(dir.file("data.db"), options);
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    auto writer = pool->get();
    ASSERT_TRUE(writer.ok()) << writer.error().chain();
    exec(**writer, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);");
    exec(**writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2);");
    EXPECT_FALSE(pool->get().ok()) << "a writer's connection was free";

    {
        const ReadersOnly reading;
        EXPECT_TRUE(ReadersOnly::active());
        auto reader = pool->get();
        ASSERT_TRUE(reader.ok()) << reader.error().chain();
        EXPECT_EQ(integer(**reader, "SELECT COUNT(*) FROM t"), 1);
        expect_embeddings_attached(**reader);
        EXPECT_FALSE((*reader)->exec("INSERT INTO t VALUES (3);").ok());
        // Two at once, then no more: the third waits, and times out.
        auto second = pool->get();
        ASSERT_TRUE(second.ok()) << second.error().chain();
        EXPECT_EQ(pool->readers(), 2u);
        auto third = pool->get();
        ASSERT_FALSE(third.ok());
        EXPECT_NE(third.error().chain().find("timed out waiting for a database reader"),
                  std::string::npos)
            << third.error().chain();
    }
    EXPECT_FALSE(ReadersOnly::active());
    exec(**writer, "COMMIT;");
    {
        const ReadersOnly reading;
        auto reader = pool->get();
        ASSERT_TRUE(reader.ok()) << reader.error().chain();
        EXPECT_EQ(integer(**reader, "SELECT COUNT(*) FROM t"), 2);
    }
    EXPECT_EQ(pool->readers(), 2u) << "a reader was opened again rather than kept";
    // Outside the scope a reader is had by asking for one.
    auto asked = pool->get_reader();
    ASSERT_TRUE(asked.ok()) << asked.error().chain();
    EXPECT_FALSE((*asked)->exec("INSERT INTO t VALUES (3);").ok());
    EXPECT_EQ(pool->readers(), 2u);
    EXPECT_EQ(pool->size(), 1u);
}

// A pool of a database in memory has no file for readers to open: its own connections read.
TEST(ConnectionPool, ReadersOfADatabaseInMemoryAreItsOwnConnections) {
    auto pool = build_db_pool(":memory:", quick_options());
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    {
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok());
        exec(**conn, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7);");
    }
    const ReadersOnly reading;
    auto conn = pool->get();
    ASSERT_TRUE(conn.ok()) << conn.error().chain();
    EXPECT_EQ(integer(**conn, "SELECT v FROM t"), 7);
    EXPECT_EQ(pool->readers(), 0u);
}

TEST(BuildDbPool, TryGetHandsOutAnIdleConnectionOrNothingWithoutWaiting) {
    TempDir dir;
    DbPoolOptions options = quick_options();
    options.pool.max_size = 2;
    options.pool.connection_timeout = std::chrono::seconds(30);
    auto pool = build_db_pool(dir.file("data.db"), options);
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    auto a = pool->try_get();
    auto b = pool->try_get();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(integer(**a, "SELECT 7"), 7);
    // Both taken: nothing, at once, where get() would wait the whole time-out.
    EXPECT_FALSE(pool->try_get().has_value());
    b.reset();
    auto c = pool->try_get();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(pool->idle(), 0u);
}

TEST(BuildDbPool, EmbeddingsSurviveAReopenAndWritersShareThePool) {
    TempDir dir;
    {
        auto pool = build_db_pool(dir.file("data.db"), quick_options());
        ASSERT_TRUE(pool.ok());
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < 25; ++i) {
                    auto conn = pool->get();
                    if (!conn.ok()) {
                        ++failures;
                        continue;
                    }
                    const int key = w * 100 + i;
                    auto stmt = (*conn)->prepare(
                        "INSERT INTO embeddings.embedded_faces (id, data) VALUES (?, x'01')");
                    if (!stmt.ok() || !stmt->bind_int(1, key).ok() || !stmt->step().ok())
                        ++failures;
                }
            });
        }
        for (auto& t : writers) t.join();
        EXPECT_EQ(failures, 0);
    }
    auto pool = build_db_pool(dir.file("data.db"), quick_options());
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    auto conn = pool->get();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(integer(**conn, "SELECT COUNT(*) FROM embeddings.embedded_faces"), 100);
}

void make_legacy_aux_db_with_wal(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    int off = 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE embedded_faces (id BLOB PRIMARY KEY NOT NULL, data BLOB "
                           "NOT NULL); INSERT INTO embedded_faces VALUES (x'aa', x'0102');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST(BuildDbPool, LegacyEmbeddingsFileIsRenamedWithItsLogFoldedIn) {
    TempDir dir;
    make_legacy_aux_db_with_wal(dir.file("embedded_faces.db"));
    ASSERT_TRUE(fs::exists(dir.file("embedded_faces.db-wal")));
    ScopedCapture cap;
    auto pool = build_db_pool(dir.file("data.db"), quick_options());
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    EXPECT_TRUE(cap->contains(Level::Info, "Renamed legacy aux DB " +
                                               dir.file("embedded_faces.db") + " -> " +
                                               dir.file("embeddings.db")));
    EXPECT_FALSE(fs::exists(dir.file("embedded_faces.db")));
    EXPECT_FALSE(fs::exists(dir.file("embedded_faces.db-wal")));
    auto conn = pool->get();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(text(**conn, "SELECT hex(data) FROM embeddings.embedded_faces"), "0102");
}

// The legacy log is folded into its database before anything moves, so a log that could
// not follow it (something stands where it would go) holds nothing the database lacks.
TEST(BuildDbPool, TheLegacyLogIsFoldedInBeforeTheRename) {
    TempDir dir;
    make_legacy_aux_db_with_wal(dir.file("embedded_faces.db"));
    ASSERT_GT(fs::file_size(dir.file("embedded_faces.db-wal")), 0u);
    fs::create_directories(dir.file("embeddings.db-wal/in-the-way"));
    ScopedCapture cap;
    rename_legacy_aux_db(dir.file("data.db"));
    EXPECT_TRUE(cap->contains(Level::Info, "Renamed legacy aux DB"));
    EXPECT_FALSE(fs::exists(dir.file("embedded_faces.db")));
    EXPECT_FALSE(fs::exists(dir.file("embedded_faces.db-wal")));
    fs::remove_all(dir.file("embeddings.db-wal"));
    auto conn = Connection::open(dir.file("embeddings.db"), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(text(*conn, "SELECT hex(data) FROM embedded_faces"), "0102");
}

TEST(BuildDbPool, LegacyFileStaysWhenTheNewOneExists) {
    TempDir dir;
    make_legacy_aux_db_with_wal(dir.file("embedded_faces.db"));
    {
        auto conn = Connection::open(dir.file("embeddings.db"));
        exec(*conn,
             "CREATE TABLE embedded_faces (id BLOB PRIMARY KEY NOT NULL, data BLOB NOT "
             "NULL); INSERT INTO embedded_faces VALUES (x'bb', x'03');");
    }
    ScopedCapture cap;
    auto pool = build_db_pool(dir.file("data.db"), quick_options());
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    EXPECT_FALSE(cap->contains("legacy aux DB"));
    EXPECT_TRUE(fs::exists(dir.file("embedded_faces.db")));
    auto conn = pool->get();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(text(**conn, "SELECT hex(id) FROM embeddings.embedded_faces"), "BB");
}

TEST(BuildDbPool, GarbageEmbeddingsFileFailsAfterTheWaitAndIsKept) {
    TempDir dir;
    testing::write_file(dir.file("embeddings.db"), std::string(1024, 'e'));
    DbPoolOptions options = quick_options();
    options.pool.creation_timeout = std::chrono::milliseconds(400);
    ScopedCapture cap;
    auto pool = build_db_pool(dir.file("data.db"), options);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().message(), "Failed to build database connection pool");
    // The attached file is named, so that nobody suspects data.db.
    EXPECT_NE(pool.error().chain().find("Failed to attach " + dir.file("embeddings.db") +
                                        " as `embeddings`: file is not a database"),
              std::string::npos)
        << pool.error().chain();
    EXPECT_TRUE(cap->contains(Level::Warn,
                              "Failed to create SQLite connection, error: Failed to "
                              "attach " +
                                  dir.file("embeddings.db")));
    EXPECT_GE(cap->count(Level::Warn), 2u);  // one per attempt
    EXPECT_EQ(testing::read_file(dir.file("embeddings.db")), std::string(1024, 'e'));
}

TEST(BuildDbPool, AFailedSafeMigrationIsReturnedUnchanged) {
    TempDir dir;
    testing::write_file(dir.file("data.db"), std::string(1024, 'x'));
    auto pool = build_db_pool(dir.file("data.db"), quick_options());
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().message(), "No backup database available to restore from.");
}

TEST(ConnectionPool, OldConnectionsAreRetiredAndReplaced) {
    TempDir dir;
    DbPoolOptions options = quick_options();
    options.pool.max_size = 3;
    options.pool.max_lifetime = std::chrono::milliseconds(300);
    options.pool.sweep_period = std::chrono::milliseconds(50);
    auto pool = build_db_pool(dir.file("data.db"), options);
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    {
        // Mark every connection; a temporary table lives and dies with its connection.
        std::vector<PooledConnection> all;
        for (int i = 0; i < 3; ++i) all.push_back(std::move(*pool->get()));
        for (auto& c : all) exec(*c, "CREATE TEMP TABLE marker (x)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::vector<PooledConnection> all;
    for (int i = 0; i < 3; ++i) {
        auto c = pool->get();
        ASSERT_TRUE(c.ok()) << c.error().chain();
        EXPECT_EQ(integer(**c, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'"), 0);
        all.push_back(std::move(*c));
    }
}

TEST(ConnectionPool, ReleasingMemoryEmptiesTheIdleConnectionsPageCachesOnly) {
    TempDir dir;
    DbPoolOptions options = quick_options();
    options.pool.max_size = 3;
    auto pool = build_db_pool(dir.file("data.db"), options);
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    const auto cache_used = [](PooledConnection& conn) {
        int current = 0, highest = 0;
        EXPECT_EQ(
            ::sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0),
            SQLITE_OK);
        return current;
    };
    {
        auto writer = pool->get();
        ASSERT_TRUE(writer.ok());
        exec(**writer, "CREATE TABLE filler (x BLOB)");
        exec(**writer,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
             "INSERT INTO filler SELECT randomblob(1000) FROM n");
    }
    // Every connection reads the whole table into its cache; one of them stays taken.
    std::vector<PooledConnection> all;
    for (int i = 0; i < 3; ++i) {
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok());
        EXPECT_EQ(integer(**conn, "SELECT SUM(LENGTH(x)) FROM filler"), 2'000'000);
        all.push_back(std::move(*conn));
    }
    PooledConnection taken = std::move(all.back());
    all.pop_back();
    const int filled = cache_used(taken);
    EXPECT_GT(filled, 2'000'000);
    all.clear();

    pool->release_memory();
    for (int i = 0; i < 2; ++i) {
        auto conn = pool->try_get();
        ASSERT_TRUE(conn.has_value());
        EXPECT_LT(cache_used(*conn), filled / 4);
        // The rows are still there, read again from the file.
        EXPECT_EQ(integer(**conn, "SELECT COUNT(*) FROM filler"), 2000);
        all.push_back(std::move(*conn));
    }
    EXPECT_EQ(cache_used(taken), filled);
}

TEST(ConnectionPool, AConnectionOutlivesItsPoolHandle) {
    TempDir dir;
    std::optional<PooledConnection> kept;
    {
        auto pool = build_db_pool(dir.file("data.db"), quick_options());
        ASSERT_TRUE(pool.ok());
        kept.emplace(std::move(*pool->get()));
    }
    EXPECT_EQ(integer(**kept, "SELECT COUNT(*) FROM projects"), 0);
    kept.reset();
}

TEST(SqliteConnectionConfiguration, DebugFormAndEquality) {
    AuxiliaryDatabaseConfiguration a{"/x/embeddings.db", "embeddings", "S"};
    AuxiliaryDatabaseConfiguration b = a;
    EXPECT_EQ(a, b);
    b.schema = "T";
    EXPECT_FALSE(a == b);
    SqliteConnectionConfiguration config{true, std::chrono::seconds(30),
                                         std::vector<AuxiliaryDatabaseConfiguration>{a}};
    EXPECT_EQ(config.debug_string(),
              "SqliteConnectionConfiguration { enable_write_ahead_log: true, busy_timeout: "
              "Some(30000ms), auxiliary_databases: Some({AuxiliaryDatabaseConfiguration { path: "
              "\"/x/embeddings.db\", schema_name: \"embeddings\", schema: \"S\" }}) }");
    EXPECT_NE(EMBEDDINGS_SCHEMA.find("CREATE TABLE IF NOT EXISTS {schema_name}.embedded_faces"),
              std::string_view::npos);
}

TEST(BuildDbPool, InMemoryPathNeedsNoFiles) {
    TempDir dir;
    const auto old_cwd = fs::current_path();
    fs::current_path(dir.path());
    {
        auto pool = build_db_pool(":memory:", quick_options());
        ASSERT_TRUE(pool.ok()) << pool.error().chain();
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok());
        EXPECT_EQ(integer(**conn, "SELECT COUNT(*) FROM embeddings.embedded_faces"), 0);
    }
    fs::current_path(old_cwd);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The photos a project's commits changed, as the listing of changes asks for them: each
// commit names the photos whose rows (or rows hanging off them) it wrote, whether they moved
// and whether the duplicate groups changed; another project's photos, rolled back writes
// and a second project are kept apart, and a commit no project can be told for makes
// everything before it unknown.
TEST(ListedChanges, NameThePhotosEachCommitChangedSinceACount) {
    TempDir dir;
    auto pool = build_db_pool(dir.file("data.db"), quick_options());
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    auto conn = pool->get();
    ASSERT_TRUE(conn.ok()) << conn.error().chain();
    auto& db = **conn;
    const auto project = base::Uuid::new_v4();
    const auto other = base::Uuid::new_v4();
    auto blob = [](const base::Uuid& id) { return "x'" + id.to_simple() + "'"; };
    const base::Uuid a1 = base::Uuid::new_v4(), a2 = base::Uuid::new_v4(),
                     b1 = base::Uuid::new_v4(), face = base::Uuid::new_v4();
    for (const auto& [id, name] : {std::pair{project, "P"}, std::pair{other, "Q"}})
        exec(db,
             "INSERT INTO projects (id, created_at, name, path, status, generate_previews) "
             "VALUES (" +
                 blob(id) + ", '2024-01-01 10:00:00', '" + name + "', '/s', 367, 0)");
    for (const auto& [id, owner, path] :
         {std::tuple{a1, project, "/s/1"}, std::tuple{a2, project, "/s/2"},
          std::tuple{b1, other, "/t/1"}})
        exec(db, "INSERT INTO assets (id, project_id, status, path) VALUES (" + blob(id) + ", " +
                     blob(owner) + ", 7, '" + path + "')");

    auto named = [&](std::uint64_t since) {
        const auto changes = listed_changes_since(project, since);
        std::set<std::string> ids;
        for (const auto& id : changes.assets) ids.insert(id == a1 ? "a1" : id == a2 ? "a2" : "?");
        std::string out = changes.complete ? "complete" : "";
        for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
        if (changes.order) out += " order";
        if (changes.groups) out += " groups";
        return out;
    };
    // Not followed before: what changed until now is not known.
    const std::uint64_t start = project_generation(project);
    EXPECT_EQ(named(start - 1), "complete");
    EXPECT_EQ(named(start), "");

    exec(db, "UPDATE assets SET rating = 3 WHERE id = " + blob(a1));
    const std::uint64_t rated = project_generation(project);
    EXPECT_GT(rated, start);
    exec(db, "INSERT INTO scenes (asset_id, scene_id, distill_result, distill_rank) VALUES (" +
                 blob(a2) + ", 1, 0, 1)");
    const std::uint64_t scened = project_generation(project);
    exec(db, "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) VALUES (" +
                 blob(face) + ", " + blob(a1) + ", 0.1, 0.3, 0.1, 0.3, 0.9, 1)");
    const std::uint64_t faced = project_generation(project);
    exec(db, "INSERT INTO eye_assessments VALUES (x'" + base::Uuid::new_v4().to_simple() + "', " +
                 blob(face) + ", 0.1, 0.1, 0.1, 0.5, 0.1, 0.05, 0.02, 0.01, 0.02)");
    const std::uint64_t eyed = project_generation(project);
    // Another project's photo, and a write rolled back.
    exec(db, "UPDATE assets SET rating = 1 WHERE id = " + blob(b1));
    exec(db, "BEGIN; UPDATE assets SET rating = 5 WHERE id = " + blob(a2) + "; ROLLBACK;");
    EXPECT_EQ(project_generation(project), eyed);

    const struct {
        std::uint64_t since;
        const char* named;
    } cases[] = {
        {start, "a1 a2"}, {rated, "a1 a2"}, {scened, "a1"}, {faced, "a1"}, {eyed, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(named(c.since), c.named) << c.since - start;

    exec(db, "UPDATE assets SET path = '/s/0' WHERE id = " + blob(a2));
    EXPECT_EQ(named(eyed), "a2 order");
    const std::uint64_t moved = project_generation(project);
    exec(db,
         "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
         "is_primary) VALUES (x'" +
             base::Uuid::new_v4().to_simple() + "', " + blob(project) + ", " + blob(a1) + ", 1)");
    EXPECT_EQ(named(moved), "a1 groups");
    const std::uint64_t grouped = project_generation(project);
    exec(db, "DELETE FROM assets WHERE id = " + blob(a1));
    EXPECT_EQ(named(grouped), "a1 order groups");
    EXPECT_EQ(named(project_generation(project) + 1), "complete");  // a count never given

    // A connection opened later on the same library, as the pool opens one when it grows
    // or replaces an old one: its set-up (the page cache, the log mode, the attached
    // embeddings and their tables, the watching triggers) changes no listed row, and the
    // changes followed until then stay known one by one.
    const std::uint64_t before_open = project_generation(project);
    {
        auto opened = Connection::open(dir.file("data.db"));
        ASSERT_TRUE(opened.ok()) << opened.error().chain();
        std::string schema(EMBEDDINGS_SCHEMA);
        for (auto at = schema.find("{schema_name}"); at != std::string::npos;
             at = schema.find("{schema_name}"))
            schema.replace(at, std::string_view("{schema_name}").size(), "embeddings");
        SqliteConnectionConfiguration config;
        config.busy_timeout = std::chrono::seconds(5);
        config.enable_write_ahead_log = true;
        config.page_cache_kib = 1024;
        config.auxiliary_databases = std::vector<AuxiliaryDatabaseConfiguration>{
            {aux_db_path(dir.file("data.db"), "embeddings.db"), "embeddings", schema}};
        config.watch_listed_rows = true;
        auto applied = config.apply(*opened);
        ASSERT_TRUE(applied.ok()) << applied.error().chain();
        exec(*opened, "UPDATE assets SET rating = 2 WHERE id = " + blob(a2));
    }
    EXPECT_EQ(named(before_open), "a2");
    // A file no listing reads, written beside it (the library's backup being made): nothing
    // of what it commits is any project's.
    {
        auto backup = Connection::open(dir.file("data.bak.db"));
        ASSERT_TRUE(backup.ok()) << backup.error().chain();
        exec(*backup, "CREATE TABLE copied (x INTEGER); INSERT INTO copied VALUES (1)");
    }
    EXPECT_EQ(named(before_open), "a2");

    // A schema change is no project's: whatever came before it is unknown.
    const std::uint64_t before = project_generation(project);
    exec(db, "CREATE TABLE main.scratch (x INTEGER)");
    EXPECT_EQ(named(before), "complete");
    EXPECT_EQ(named(project_generation(project)), "");
}

}  // namespace
}  // namespace tavo::db
