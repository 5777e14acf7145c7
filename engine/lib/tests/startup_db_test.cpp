/*
 * Checks what opening the database at start-up does to data left by an earlier session.
 * cleanup_database() is called on a file in a scratch folder, and its effect is read back through
 * a connection from the pool it returns. The tests cover the removal of unusable embeddings, the
 * reporting of failed backups and the error for a file that cannot be opened. Marking interrupted
 * ingestions is a separate call on an open connection.
 */
#include "engine/lib/startup_db.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "db/report_error.hpp"
#include "engine/lib/tests/db_rows.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "engine/sentry_util/tests/recording_client.hpp"

namespace tavo::engine::lib {
namespace {
namespace fs = std::filesystem;

class StartupDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together give each test a folder of its own, also when several
        // processes run the suite at once.
        dir_ = fs::temp_directory_path() /
               ("tavo-startdb-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(StartupDbTest, DropsMisSizedAndOrphanedEmbeddings) {
    const auto project = base::Uuid::new_v4();
    const auto asset = base::Uuid::new_v4();
    const auto asset2 = base::Uuid::new_v4();
    const auto face = base::Uuid::new_v4();
    {
        // The first call creates the tables that the inserts need. The enclosing block then gives
        // back the connection and closes the pool, so the second call opens the file afresh, as a
        // restart would.
        auto pool = cleanup_database(dir_ / "data.db");
        ASSERT_TRUE(pool.ok()) << pool.error().chain();
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok());
        // Parents go in before the rows that refer to them: project, then assets, then the face.
        insert(**conn, "projects", {{"id", blob(project)}});
        insert(**conn, "assets", {{"id", blob(asset)}, {"project_id", blob(project)}});
        insert(**conn, "assets", {{"id", blob(asset2)}, {"project_id", blob(project)}});
        insert(**conn, "faces", {{"id", blob(face)}, {"asset_id", blob(asset)}});
        auto add_face_embedding = [&](const base::Uuid& id, std::size_t bytes) {
            insert(**conn, "embeddings.embedded_faces",
                   {{"id", blob(id)}, {"data", std::vector<std::uint8_t>(bytes, 1)}});
        };
        add_face_embedding(face, 2052);                  // kept
        add_face_embedding(base::Uuid::new_v4(), 2052);  // its face is gone
        add_face_embedding(base::Uuid::new_v4(), 2048);  // wrong size
        auto add_semantic = [&](const base::Uuid& id, std::size_t bytes) {
            insert(**conn, "embeddings.asset_semantic_embeddings",
                   {{"asset_id", blob(id)}, {"data", std::vector<std::uint8_t>(bytes, 2)}});
        };
        add_semantic(asset, 3076);                 // kept
        add_semantic(asset2, 3072);                // wrong size
        add_semantic(base::Uuid::new_v4(), 3076);  // its photo is gone
    }
    auto pool = cleanup_database(dir_ / "data.db");
    ASSERT_TRUE(pool.ok());
    auto conn = pool->get();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(count(**conn, "SELECT count(*) FROM embeddings.embedded_faces"), 1);
    EXPECT_EQ(count(**conn, "SELECT count(*) FROM embeddings.asset_semantic_embeddings"), 1);
    // With one row left, its length tells which one survived: 3076 is the well-sized row of
    // `asset`, whereas the row of `asset2` had 3072 bytes.
    EXPECT_EQ(count(**conn, "SELECT length(data) FROM embeddings.asset_semantic_embeddings"), 3076);
}

using sentry_util::testing::RecordingClient;

// A backup that cannot be written at start-up reaches the crash-report service, without
// the user's home folder.
TEST_F(StartupDbTest, DatabaseErrorsReachCrashReporting) {
    // A folder that is not empty can neither be replaced by renaming a file over it nor removed by
    // a plain rmdir(), so the backup cannot take its final name. The reports therefore name the
    // temporary file.
    fs::create_directories(dir_ / "data.bakv2.db" / "in-the-way");
    auto client = std::make_shared<RecordingClient>();
    const auto previous = sentry_util::set_crash_report_client(client);
    const char* old_home = std::getenv("HOME");
    // Copied because setenv() may invalidate the pointer that getenv() returned.
    const std::string saved_home = old_home != nullptr ? old_home : "";
    // With the scratch folder as home, the database path lies below the home folder and must show
    // up as "~/..." in the reports.
    setenv("HOME", dir_.c_str(), 1);
    connect_database_error_reporting();
    auto pool = cleanup_database(dir_ / "data.db");
    ::tavo::db::set_error_reporter(nullptr);
    if (old_home != nullptr) setenv("HOME", saved_home.c_str(), 1);
    // Reporter and client are process-wide, so they are put back before the first ASSERT, which
    // would leave the test on failure.
    sentry_util::set_crash_report_client(previous);

    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    ASSERT_EQ(client->reports().size(), 2u);  // before and after the migrations
    for (const auto& report : client->reports()) {
        EXPECT_EQ(report.rfind("Failed to backup database: ", 0), 0u) << report;
        EXPECT_NE(report.find("~/data.bakv2.db.tmp"), std::string::npos) << report;
        EXPECT_EQ(report.find(dir_.string()), std::string::npos) << report;
    }
}

TEST_F(StartupDbTest, UnopenableDatabaseIsFatal) {
    fs::create_directories(dir_ / "data.db");  // a folder where the file should be
    ::tavo::db::DbPoolOptions options;
    // Shortens the wait for a connection that can never be made, so that the test fails over to
    // its error quickly.
    options.pool.connection_timeout = std::chrono::milliseconds(500);
    auto pool = cleanup_database(dir_ / "data.db", options);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().message(), "Failed to initialise database");
}

TEST_F(StartupDbTest, MarksCopyingAndUndefinedIngestionsInterrupted) {
    auto pool = cleanup_database(dir_ / "data.db");
    ASSERT_TRUE(pool.ok());
    auto conn = pool->get();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(*mark_interrupted_ingestions(**conn), 0u);  // empty table
    const auto project = base::Uuid::new_v4();
    insert(**conn, "projects", {{"id", blob(project)}});
    for (std::int64_t status : {-1, 0, 1, 1, 2}) {
        insert(**conn, "ingestions",
               {{"id", blob(base::Uuid::new_v4())},
                {"status", status},
                {"project_id", blob(project)}});
    }
    // The count covers rows that change: 0, 1 and 1 make 3. The row already at -1 is not counted
    // and the one at 2 is left alone, so four rows end at -1. A repeated call finds nothing to do
    // and returns 0.
    EXPECT_EQ(*mark_interrupted_ingestions(**conn), 3u);
    EXPECT_EQ(count(**conn, "SELECT count(*) FROM ingestions WHERE status = -1"), 4);
    EXPECT_EQ(count(**conn, "SELECT count(*) FROM ingestions WHERE status = 2"), 1);
    EXPECT_EQ(*mark_interrupted_ingestions(**conn), 0u);
}

}  // namespace
}  // namespace tavo::engine::lib
