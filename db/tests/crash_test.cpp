// A start killed at any step of opening the database (the backup, the restore, a
// migration) loses no row of a library that had a good backup: the next start finds the
// whole library. Each case runs the start in a child process that kills itself, with
// SIGKILL, exactly when it passes the named step.

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "db/migrations.hpp"
#include "db/safe_migrate.hpp"
#include "db/tests/test_support.hpp"

extern char** environ;

namespace tavo::db {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::id;
using testing::TempDir;

constexpr int kProjects = 3;
constexpr int kAssetsPerProject = 400;

// Runs the child on `db`, stopping at `step` (none: run to the end); returns the exit
// status, or minus the signal that ended it.
int run_child(const std::string& db, const std::string& step) {
    std::vector<std::string> args{TAVO_DB_CRASH_CHILD, db};
    if (!step.empty()) args.push_back(step);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1000;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A library as an older version left it: the first `migrations` migrations, with projects
// and their photos and files.
void make_old_library(const std::string& path, std::size_t migrations) {
    auto conn = open_migration_connection(path);
    ASSERT_TRUE(conn.ok());
    testing::migrate_to(*conn, migrations);
    exec(*conn, "BEGIN");
    int n = 1;
    for (int p = 0; p < kProjects; ++p) {
        const std::string project = id(200 + p);
        exec(*conn, "INSERT INTO projects (id, status, created_at, name, path) VALUES (" + project +
                        ", 0, '2021-01-01 00:00:00', 'wedding', '/p')");
        for (int a = 0; a < kAssetsPerProject; ++a, ++n) {
            const std::string asset = fmt::format("x'{:032x}'", n);
            exec(*conn, "INSERT INTO assets (id, status, path) VALUES (" + asset + ", 0, '/p/IMG_" +
                            std::to_string(n) + "');" +
                            "INSERT INTO projects_assets (project_id, asset_id) VALUES (" +
                            project + ", " + asset + ");" +
                            "INSERT INTO files (id, asset_id, path, type) VALUES (" +
                            fmt::format("x'{:032x}'", 100000 + n) + ", " + asset + ", '/p/IMG_" +
                            std::to_string(n) + ".CR2', 1);");
        }
    }
    exec(*conn, "COMMIT");
}

// "<photos> <files> <versions>", or "unreadable".
std::string contents(const std::string& path) {
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn.ok()) return "unreadable";
    auto assets = conn->query_int("SELECT COUNT(*) FROM assets");
    auto files = conn->query_int("SELECT COUNT(*) FROM files");
    auto versions = conn->query_int("SELECT COUNT(*) FROM __schema_migrations");
    if (!assets.ok() || !files.ok() || !versions.ok()) return "unreadable";
    return fmt::format("{} {} {}", *assets, *files, *versions);
}

std::string version_of(std::size_t one_based) {
    return embedded_migrations()[one_based - 1].version();
}

TEST(KilledStart, NoStepLosesARowOfALibraryWithAGoodBackup) {
    enum class Start { Pending, Damaged, Emptied };
    struct Case {
        Start start;
        std::string step;
    };
    const std::vector<Case> cases = {
        {Start::Pending, "check:done"},
        {Start::Pending, "backup:copied"},
        {Start::Pending, "backup:installed"},
        {Start::Pending, "migration:" + version_of(53) + ":committed"},
        {Start::Pending, "migration:" + version_of(56) + ":committed"},
        {Start::Pending, "migration:" + version_of(56) + ":applied"},
        {Start::Pending, "migration:" + version_of(96) + ":applied"},
        {Start::Damaged, "restore:moved-aside"},
        {Start::Damaged, "restore:copied"},
        {Start::Damaged, "restore:installed"},
        {Start::Emptied, "restore:moved-aside"},
        {Start::Emptied, "restore:copied"},
    };
    const std::string whole = fmt::format("{0} {0} 96", kProjects * kAssetsPerProject);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("start {} killed at {}", static_cast<int>(c.start), c.step));
        TempDir dir;
        const std::string db = dir.file("data.db");
        make_old_library(db, 52);
        if (c.start == Start::Pending) {
            back_up(db);  // the backup an older version left
        } else {
            ASSERT_EQ(run_child(db, ""), 0);  // a good start: migrated and backed up
            ASSERT_EQ(contents(dir.file("data.bakv2.db")), whole);
            testing::write_file(db, c.start == Start::Damaged ? std::string(8192, 'x') : "");
            fs::remove(db + "-wal");
            fs::remove(db + "-shm");
        }

        ASSERT_EQ(run_child(db, c.step), -SIGKILL) << "the step was never reached";
        ASSERT_EQ(run_child(db, ""), 0) << "the start after the kill failed";
        EXPECT_EQ(contents(db), whole);
        EXPECT_EQ(contents(dir.file("data.bakv2.db")), whole);
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

// Overwrites one leaf page of the photos table in the middle of the file with garbage.
void damage_a_photo_page(const std::string& path) {
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    {
        auto conn = Connection::open(path);
        ASSERT_TRUE(conn.ok());
        page_size = testing::integer(*conn, "PRAGMA page_size");
        page = testing::integer(
            *conn,
            "SELECT pageno FROM dbstat WHERE name = 'assets' AND pagetype = 'leaf' ORDER BY "
            "pageno LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM dbstat WHERE name = 'assets' AND "
            "pagetype = 'leaf')");
    }
    ASSERT_GT(page, 1);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xa5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// A start that salvages a damaged page of photos, killed at any step of keeping the backup
// it compares with and of backing up the salvaged copy: after the next start, a readable
// file still holds every photo.
TEST(KilledStart, NoStepOfASalvageLeavesAPhotoOnlyInTheDamagedFile) {
    const std::string whole = fmt::format("{0} {0} 96", kProjects * kAssetsPerProject);
    for (const char* step :
         {"keep-backup:copied", "keep-backup:installed", "backup:copied", "backup:installed"}) {
        SCOPED_TRACE(step);
        TempDir dir;
        const std::string db = dir.file("data.db");
        make_old_library(db, 52);
        ASSERT_EQ(run_child(db, ""), 0);  // a good start: migrated and backed up
        ASSERT_EQ(contents(dir.file("data.bakv2.db")), whole);
        damage_a_photo_page(db);

        ASSERT_EQ(run_child(db, step), -SIGKILL) << "the step was never reached";
        ASSERT_EQ(run_child(db, ""), 0) << "the start after the kill failed";
        std::vector<std::string> whole_in;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
            if (name.find(".damaged-") != std::string::npos || name.ends_with("-wal") ||
                name.ends_with("-shm") || name.ends_with("-journal"))
                continue;
            auto conn = Connection::open(e.path().string(), SQLITE_OPEN_READONLY);
            if (conn.ok() && testing::text(*conn, "PRAGMA integrity_check") == "ok" &&
                contents(e.path().string()) == whole)
                whole_in.push_back(name);
        }
        EXPECT_FALSE(whole_in.empty());
    }
}

}  // namespace
}  // namespace tavo::db
