// The catalog editor's import queues counted in generated catalogs, and the reship stop.

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "engine/operators/edit/queue_count.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::engine::operators::queue_count_test {
namespace {

namespace fs = std::filesystem;
using rurerizivo::testing::run_sql;

fs::path queue_catalog(const fs::path& path) {
    run_sql(path,
            "CREATE TABLE AgHarvestedMetadataWorklist (id_local INTEGER PRIMARY KEY, "
            "taskStatus TEXT);"
            "CREATE TABLE AgLibraryImageXMPUpdater (id_local INTEGER PRIMARY KEY, "
            "taskID INTEGER);");
    return path;
}

TEST(LightroomImportQueue, CountsBothTablesInOrder) {
    base::testing::TempDir dir;
    // A '?' or '#' in a catalog's name is part of the name, never an open flag.
    for (const char* name : {"plain.lrcat", "odd?mode=rw#x.lrcat"}) {
        const auto catalog = queue_catalog(dir.path() / name);
        auto empty = edit::count_lightroom_import_queue(catalog);
        ASSERT_TRUE(empty.ok()) << empty.error().chain();
        EXPECT_EQ(*empty, (edit::LightroomImportQueueCounts{0, 0}));

        run_sql(catalog,
                "INSERT INTO AgHarvestedMetadataWorklist (taskStatus) VALUES ('a'),('b'),('c');"
                "INSERT INTO AgLibraryImageXMPUpdater (taskID) VALUES (1),(2);");
        auto queued = edit::count_lightroom_import_queue(catalog);
        ASSERT_TRUE(queued.ok()) << queued.error().chain();
        EXPECT_EQ(*queued, (edit::LightroomImportQueueCounts{3, 2}));
        // Only read: nothing about the catalog changed.
        EXPECT_EQ(*edit::count_lightroom_import_queue(catalog),
                  (edit::LightroomImportQueueCounts{3, 2}));
    }
}

TEST(LightroomImportQueue, FilesThatAreNoCatalogFailWithoutCounts) {
    base::testing::TempDir dir;
    auto missing = edit::count_lightroom_import_queue(dir.path() / "absent.lrcat");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "Failed to establish connection to Lightroom catalog for queue counts");

    // An SQLite database without the queue tables.
    const auto other = dir.path() / "other.lrcat";
    run_sql(other, "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY);");
    auto no_tables = edit::count_lightroom_import_queue(other);
    ASSERT_FALSE(no_tables.ok());
    EXPECT_EQ(no_tables.error().message(), "Failed to get Lightroom import queue counts");

    // Not a database at all: one of the two errors, never counts.
    const auto text = dir.path() / "notes.lrcat";
    std::ofstream(text) << "these are not the tables you are looking for\n";
    auto garbage = edit::count_lightroom_import_queue(text);
    ASSERT_FALSE(garbage.ok());
    EXPECT_TRUE(garbage.error().message() == "Failed to get Lightroom import queue counts" ||
                garbage.error().message() ==
                    "Failed to establish connection to Lightroom catalog for queue counts")
        << garbage.error().chain();
}

// The editor in the middle of a write: in WAL mode the counts are what it committed (its
// -wal is read); in rollback mode, where the writer's lock keeps every reader out, the read
// waits for it and then says the catalog is being written, never counting rows the editor
// has not committed. Neither leaves a file beside the catalog.
TEST(LightroomImportQueue, ACatalogBeingWrittenGivesWhatTheEditorCommitted) {
    base::testing::TempDir dir;
    for (const bool wal : {true, false}) {
        const auto catalog = queue_catalog(dir.path() / (wal ? "wal.lrcat" : "rollback.lrcat"));
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open(catalog.c_str(), &writer), SQLITE_OK);
        const auto exec = [&](const char* sql) {
            return sqlite3_exec(writer, sql, nullptr, nullptr, nullptr);
        };
        if (wal) {
            ASSERT_EQ(exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"), SQLITE_OK);
        }
        ASSERT_EQ(exec("INSERT INTO AgHarvestedMetadataWorklist (taskStatus) VALUES ('a');"),
                  SQLITE_OK);
        ASSERT_EQ(exec("BEGIN EXCLUSIVE; INSERT INTO AgLibraryImageXMPUpdater (taskID) "
                       "VALUES (1);"),
                  SQLITE_OK);
        std::vector<std::string> before;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            before.push_back(entry.path().filename().string());
        }
        auto counted = edit::count_lightroom_import_queue(catalog);
        std::vector<std::string> after;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            after.push_back(entry.path().filename().string());
        }
        exec("ROLLBACK");
        sqlite3_close(writer);
        if (wal) {
            ASSERT_TRUE(counted.ok()) << counted.error().chain();
            EXPECT_EQ(*counted, (edit::LightroomImportQueueCounts{1, 0}));
        } else {
            ASSERT_FALSE(counted.ok());
            EXPECT_NE(counted.error().chain().find("catalog is being written"), std::string::npos)
                << counted.error().chain();
        }
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << wal;
    }
}

}  // namespace
}  // namespace tavo::engine::operators::queue_count_test
