#include "engine/lib/unclean_start.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/lib/startup_db.hpp"
#include "engine/lib/tests/db_rows.hpp"

namespace tavo::engine::lib {
namespace {
namespace fs = std::filesystem;

class UncleanStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tavo-unclean-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "db");
        fs::create_directories(dir_ / "shoot");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string sidecar_with(int rating, const std::string& label) {
    return fmt::format(
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
        R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="{}" xmp:Label="{}"/>)"
        R"(</rdf:RDF></x:xmpmeta>)",
        rating, label);
}

// A photo's row's rating and label ("" for none).
std::pair<int, std::string> rating_of(::tavo::db::Connection& conn, const base::Uuid& id) {
    auto stmt = conn.prepare("SELECT rating, color FROM assets WHERE id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_blob(1, blob(id)).ok());
    EXPECT_TRUE(*stmt->step());
    return {stmt->column_int(0), stmt->column_is_null(1) ? std::string() : stmt->column_text(1)};
}

// A process id that no process has: that of a child once it has been collected.
pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(UncleanStartTest, TheMarkSaysWhetherTheLastRunStoppedCleanly) {
    const fs::path database = dir_ / "db" / "data.db";
    EXPECT_FALSE(mark_running(database));
    EXPECT_TRUE(mark_running(database));  // never cleared: that run did not stop cleanly
    clear_running_mark(database);
    EXPECT_FALSE(mark_running(database));
    EXPECT_FALSE(mark_running(":memory:"));
}

TEST_F(UncleanStartTest, FilesNewerThanTheirRowsAreReadAgainAndCutWritesGo) {
    auto pool = cleanup_database(dir_ / "db" / "data.db");
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    const auto project = base::Uuid::new_v4();
    const fs::path shoot = dir_ / "shoot";
    struct Photo {
        std::string stem;
        base::Uuid id = base::Uuid::new_v4();
        const char* row_modified;  // the sidecar's time as the library last saw it
        int file_rating;
        const char* file_label;
    };
    Photo photos[] = {
        // Written after the library last saw it: its file is the newer word.
        {"IMG_0001", base::Uuid::new_v4(), "2001-01-01 00:00:00", 4, "Red"},
        // Seen by the library after its last change: the row stands.
        {"IMG_0002", base::Uuid::new_v4(), "2199-01-01 00:00:00", 5, "Green"},
    };
    {
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok());
        insert(**conn, "projects", {{"id", blob(project)}, {"path", shoot.string()}});
        for (const auto& p : photos) {
            write_text(shoot / (p.stem + ".xmp"), sidecar_with(p.file_rating, p.file_label));
            insert(**conn, "assets",
                   {{"id", blob(p.id)},
                    {"project_id", blob(project)},
                    {"path", (shoot / p.stem).string()},
                    {"rating", std::int64_t{1}}});
            insert(**conn, "files",
                   {{"id", blob(base::Uuid::new_v4())},
                    {"asset_id", blob(p.id)},
                    {"path", (shoot / (p.stem + ".CR2")).string()},
                    {"type", std::int64_t{1}},
                    {"modified", std::string(p.row_modified)}});
            insert(**conn, "files",
                   {{"id", blob(base::Uuid::new_v4())},
                    {"asset_id", blob(p.id)},
                    {"path", (shoot / (p.stem + ".xmp")).string()},
                    {"type", std::int64_t{3}},
                    {"modified", std::string(p.row_modified)}});
        }
    }
    // Temporaries of writes: this process's id (an earlier run that had it), one of a process
    // that has ended, and one of a process that runs (pid 1), which may still be writing.
    const fs::path own = shoot / fmt::format(".IMG_0001.JPG.tmp-{}-a1b2c3", ::getpid());
    const fs::path ended = shoot / fmt::format(".IMG_0002.JPG.tmp-{}-d4e5f6", ended_pid());
    const fs::path running = shoot / ".IMG_0002.JPG.tmp-1-a7b8c9";
    for (const auto& t : {own, ended, running}) write_text(t, "half");

    const auto repaired = repair_after_unclean_stop(*pool);
    EXPECT_EQ(repaired.photos_read_again, 1u);
    EXPECT_EQ(repaired.temporaries_removed, 2u);
    EXPECT_FALSE(fs::exists(own));
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(running));

    auto conn = pool->get();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(rating_of(**conn, photos[0].id), std::pair(4, std::string("Red")));
    EXPECT_EQ(rating_of(**conn, photos[1].id).first, 1);
}

// A RAW the library lists without a sidecar is given its first `<stem>.xmp` while the engine
// is down (the window's first rating of it); a card import's copy into the backup is cut
// in a folder of the backup that holds no listed photo. The start reads the new sidecar,
// records it, and removes the cut copy.
TEST_F(UncleanStartTest, ARawsFirstSidecarIsReadAndCutBackupCopiesGo) {
    auto pool = cleanup_database(dir_ / "db" / "data.db");
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    const auto project = base::Uuid::new_v4();
    const auto photo = base::Uuid::new_v4();
    const fs::path shoot = dir_ / "shoot";
    const fs::path backup = dir_ / "backup";
    fs::create_directories(backup / "Day 2");
    {
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok());
        insert(**conn, "projects", {{"id", blob(project)}, {"path", shoot.string()}});
        insert(**conn, "assets",
               {{"id", blob(photo)},
                {"project_id", blob(project)},
                {"path", (shoot / "DSC_0001").string()},
                {"rating", std::int64_t{0}}});
        insert(**conn, "files",
               {{"id", blob(base::Uuid::new_v4())},
                {"asset_id", blob(photo)},
                {"path", (shoot / "DSC_0001.DNG").string()},
                {"type", std::int64_t{1}},
                {"modified", std::string("2199-01-01 00:00:00")}});
        insert(**conn, "ingestions",
               {{"id", blob(base::Uuid::new_v4())},
                {"project_id", blob(project)},
                {"status", std::int64_t{1}},
                {"copy_duplicates", std::int64_t{0}},
                {"flatten", std::int64_t{0}},
                {"source", std::string("/media/card")},
                {"destination", std::string("Day 2")},
                {"backup_destinations", nlohmann::json::array({backup.string()}).dump()}});
    }
    write_text(shoot / "DSC_0001.xmp", sidecar_with(4, "Yellow"));
    fs::create_directories(shoot / "Day 2");
    const pid_t gone = ended_pid();
    const fs::path cut_backup =
        backup / "Day 2" / fmt::format(".IMG_0007.CR3.part-{}-0123456789ab", gone);
    const fs::path cut_import =
        shoot / "Day 2" / fmt::format(".IMG_0007.CR3.part-{}-ba9876543210", gone);
    const fs::path kept = backup / "Day 2" / "IMG_0006.CR3";
    for (const auto& t : {cut_backup, cut_import, kept}) write_text(t, "bytes");

    const auto repaired = repair_after_unclean_stop(*pool);
    EXPECT_EQ(repaired.photos_read_again, 1u);
    EXPECT_EQ(repaired.temporaries_removed, 2u);
    EXPECT_FALSE(fs::exists(cut_backup));
    EXPECT_FALSE(fs::exists(cut_import));
    EXPECT_TRUE(fs::exists(kept));

    auto conn = pool->get();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(rating_of(**conn, photo), std::pair(4, std::string("Yellow")));
    // Recorded as the photo's sidecar: the next unclean start does not read it again.
    auto sidecars = (*conn)->prepare("SELECT path FROM files WHERE asset_id = ?1 AND type = 3");
    ASSERT_TRUE(sidecars.ok());
    ASSERT_TRUE(sidecars->bind_blob(1, blob(photo)).ok());
    ASSERT_TRUE(*sidecars->step());
    EXPECT_EQ(sidecars->column_text(0), (shoot / "DSC_0001.xmp").string());
    EXPECT_EQ(repair_after_unclean_stop(*pool).photos_read_again, 0u);
}

}  // namespace
}  // namespace tavo::engine::lib
