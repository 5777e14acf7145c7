#include "engine/lib/startup_db.hpp"

#include <unistd.h>
#include <map>

#include <gtest/gtest.h>

#include "base/uuid.hpp"

namespace tavo::engine::lib {
namespace {
namespace fs = std::filesystem;

using Value = std::variant<std::int64_t, std::string, std::vector<std::uint8_t>>;

std::vector<std::uint8_t> blob(const base::Uuid& id) {
    return {id.bytes().begin(), id.bytes().end()};
}

// Inserts a row, filling every other required column with a neutral value of its type,
// so the test does not restate the whole schema.
void insert(db::Connection& conn, const std::string& table, std::map<std::string, Value> values) {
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
        if (auto* n = std::get_if<std::int64_t>(&v)) ASSERT_TRUE(stmt->bind_int(i, *n).ok());
        if (auto* s = std::get_if<std::string>(&v)) ASSERT_TRUE(stmt->bind_text(i, *s).ok());
        if (auto* b = std::get_if<std::vector<std::uint8_t>>(&v))
            ASSERT_TRUE(stmt->bind_blob(i, *b).ok());
        ++i;
    }
    auto done = stmt->step();
    ASSERT_TRUE(done.ok()) << table << ": " << done.error().chain();
}

std::int64_t count(db::Connection& conn, const std::string& sql) { return *conn.query_int(sql); }

class StartupDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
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
        auto pool = cleanup_database(dir_ / "data.db");
        ASSERT_TRUE(pool.ok()) << pool.error().chain();
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok());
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
    EXPECT_EQ(count(**conn, "SELECT length(data) FROM embeddings.asset_semantic_embeddings"), 3076);
}

TEST_F(StartupDbTest, UnopenableDatabaseIsFatal) {
    fs::create_directories(dir_ / "data.db");  // a folder where the file should be
    db::DbPoolOptions options;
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
    EXPECT_EQ(*mark_interrupted_ingestions(**conn), 3u);
    EXPECT_EQ(count(**conn, "SELECT count(*) FROM ingestions WHERE status = -1"), 4);
    EXPECT_EQ(count(**conn, "SELECT count(*) FROM ingestions WHERE status = 2"), 1);
    EXPECT_EQ(*mark_interrupted_ingestions(**conn), 0u);
}

}  // namespace
}  // namespace tavo::engine::lib
