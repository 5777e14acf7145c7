// What a start must never do to a library that has a good backup: replace the backup with
// an empty or damaged copy, leave it without a readable database, or start on a file it
// cannot write.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/migrations.hpp"
#include "db/report_error.hpp"
#include "db/safe_migrate.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::db {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using base::log::ScopedCapture;
using testing::exec;
using testing::id;
using testing::integer;
using testing::TempDir;

// A migrated library with `rows` projects named "<prefix>-<n>".
void make_library(const std::string& path, int rows, const std::string& prefix) {
    auto conn = open_migration_connection(path);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(run_migrations(*conn).ok());
    exec(*conn, "BEGIN");
    for (int i = 0; i < rows; ++i)
        exec(*conn, fmt::format("INSERT INTO projects (id, status, created_at, name, path) VALUES "
                                "(randomblob(16), 0, '2024-01-01 00:00:00', '{}-{}', '/p')",
                                prefix, i));
    exec(*conn, "COMMIT");
}

// "<count> <first name>" of the projects in `path`, or "unreadable".
std::string library(const std::string& path) {
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn.ok()) return "unreadable";
    auto count = conn->query_int("SELECT COUNT(*) FROM projects");
    auto first = conn->query_text("SELECT COALESCE(MIN(name), '') FROM projects");
    if (!count.ok() || !first.ok()) return "unreadable";
    return fmt::format("{} {}", *count, *first);
}

std::size_t files_containing(const TempDir& dir, std::string_view part) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().find(part) != std::string::npos) ++n;
    return n;
}

struct Reports {
    Reports() {
        set_error_reporter([this](const base::Error& e) { chains.push_back(e.chain()); });
    }
    ~Reports() { set_error_reporter(nullptr); }
    std::vector<std::string> chains;
};

// Overwrites the page `which_page` names (a query over dbstat) with garbage.
void overwrite_page(const std::string& path, const std::string& which_page) {
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    {
        auto conn = Connection::open(path);
        ASSERT_TRUE(conn.ok());
        page_size = integer(*conn, "PRAGMA page_size");
        page = integer(*conn, which_page);
    }
    ASSERT_GT(page, 1);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xa5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// Overwrites one leaf page of the projects table in the middle of the file; the start-up
// check never reads it.
void damage_a_page(const std::string& path) {
    overwrite_page(path,
                   "SELECT pageno FROM dbstat WHERE name = 'projects' AND pagetype = 'leaf' "
                   "ORDER BY pageno LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM dbstat WHERE "
                   "name = 'projects' AND pagetype = 'leaf')");
}

// Overwrites one leaf page of an index of the photos table: every row is still on its
// table's pages.
void damage_an_index_page(const std::string& path) {
    overwrite_page(path,
                   "SELECT pageno FROM dbstat WHERE pagetype = 'leaf' AND name IN (SELECT name "
                   "FROM sqlite_master WHERE type = 'index' AND tbl_name = 'assets') ORDER BY "
                   "pageno LIMIT 1");
}

// A start that finds no usable data.db restores the backup instead of beginning an empty
// library over it; the leftovers of an interrupted restore are cleared.
TEST(StartSafety, ALibraryWithoutItsFileComesBackFromTheBackup) {
    enum class Db { Missing, Empty, FreshSchema, DamagedPage };
    struct Case {
        const char* label;
        Db db;
        bool leftovers;       // a half-written data.db.tmp and an older damaged copy
        std::size_t damaged;  // copies kept aside afterwards
    };
    const Case cases[] = {
        {"missing file", Db::Missing, false, 0},
        {"missing file after an interrupted restore", Db::Missing, true, 1},
        {"file cut to 0 bytes", Db::Empty, false, 1},
        {"file holding an empty database, with its log and index", Db::FreshSchema, false, 3},
        {"damaged data page, good backup", Db::DamagedPage, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string db = dir.file("data.db");
        make_library(db, 2000, "wed");
        ASSERT_TRUE(safely_migrate_db_file(db).ok());  // the backup of a good start
        ASSERT_EQ(library(dir.file("data.bakv2.db")), "2000 wed-0");
        if (c.db != Db::DamagedPage) fs::remove(db);
        switch (c.db) {
            case Db::Missing:
                break;
            case Db::DamagedPage:
                damage_a_page(db);
                break;
            case Db::Empty:
                testing::write_file(db, "");
                break;
            case Db::FreshSchema: {
                auto conn = Connection::open(db);
                exec(*conn, "PRAGMA journal_mode=WAL");
                break;
            }
        }
        if (c.leftovers) {
            const std::string backup = testing::read_file(dir.file("data.bakv2.db"));
            testing::write_file(dir.file("data.db.tmp"), backup.substr(0, backup.size() / 3));
            testing::write_file(dir.file("data.db.tmp-journal"), "journal");
            testing::write_file(dir.file("data.db.damaged-20240101T000000Z"), "x");
        }

        ScopedCapture cap;
        auto r = safely_migrate_db_file(db);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(library(db), "2000 wed-0");
        EXPECT_EQ(library(dir.file("data.bakv2.db")), "2000 wed-0");
        // A damaged page of projects: the salvage gives back every project the backup holds.
        EXPECT_EQ(cap->contains(Level::Warn, "Trying to restore database from backup."),
                  c.db != Db::DamagedPage);
        EXPECT_EQ(cap->contains(Level::Warn, "rows of projects that the damaged pages of " + db),
                  c.db == Db::DamagedPage);
        EXPECT_EQ(files_containing(dir, ".tmp"), 0u);
        EXPECT_EQ(files_containing(dir, ".damaged-"), c.damaged);
        auto restored = Connection::open(db);
        EXPECT_EQ(testing::text(*restored, "PRAGMA quick_check"), "ok");
    }
}

// The restore copy cannot be written (a folder stands where its temporary file goes):
// every pass fails with the backup untouched, and once the way is clear the library is
// back whole.
TEST(StartSafety, AFailedRestoreCopyNeverCostsTheBackup) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    make_library(db, 500, "lib");
    ASSERT_TRUE(safely_migrate_db_file(db).ok());
    testing::write_file(db, std::string(4096, 'x'));  // damaged
    fs::create_directories(dir.file("data.db.tmp/in-the-way"));

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        auto r = safely_migrate_db_file(db);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Failed to restore database from backup");
        EXPECT_EQ(library(dir.file("data.bakv2.db")), "500 lib-0");
        EXPECT_FALSE(fs::exists(db));
    }
    fs::remove_all(dir.file("data.db.tmp"));
    auto r = safely_migrate_db_file(db);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(library(db), "500 lib-0");
    EXPECT_EQ(library(dir.file("data.bakv2.db")), "500 lib-0");
}

// A damaged page and no good backup (the backup is gone): the library is served as it is,
// as before, with the check's message in the log and a copy of the damaged file kept
// aside; its copy never becomes the backup. Damaged copies kept aside, each with its side
// files, are pruned to the newest two.
TEST(StartSafety, ADamagedPageWithoutAGoodBackupIsSalvagedAndKeptAside) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    make_library(db, 3000, "good");
    damage_a_page(db);
    {
        auto conn = Connection::open(db);
        ASSERT_NE(testing::text(*conn, "PRAGMA quick_check"), "ok");
    }
    Reports reports;
    ScopedCapture cap;
    auto r = safely_migrate_db_file(db);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_TRUE(
        cap->contains(Level::Warn, "Database file " + db + " failed its integrity check: "));
    EXPECT_TRUE(cap->contains(Level::Warn, "Recovered the damaged database " + db));
    // Only the rows of the one damaged page are gone; the copy is whole and backed up.
    auto conn = Connection::open(db);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(testing::text(*conn, "PRAGMA integrity_check"), "ok");
    const auto kept = testing::integer(*conn, "SELECT COUNT(*) FROM projects");
    EXPECT_GT(kept, 2900);
    EXPECT_LT(kept, 3000);
    EXPECT_EQ(testing::integer(*conn, "SELECT COUNT(*) FROM __schema_migrations"),
              static_cast<std::int64_t>(embedded_migrations().size()));
    EXPECT_EQ(library(dir.file("data.bakv2.db")), library(db));
    EXPECT_TRUE(reports.chains.empty());
    EXPECT_EQ(files_containing(dir, ".tmp"), 0u);
    EXPECT_EQ(files_containing(dir, ".recovered"), 0u);
    EXPECT_EQ(files_containing(dir, ".damaged-"), 1u);

    // Older copies from earlier starts, one with its log: only the newest two stay.
    testing::write_file(dir.file("data.db.damaged-20240101T000000Z"), "old");
    testing::write_file(dir.file("data.db.damaged-20240101T000000Z-wal"), "old log");
    testing::write_file(dir.file("data.db.damaged-20240202T000000Z"), "older");
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        auto again = safely_migrate_db_file(db);
        ASSERT_TRUE(again.ok()) << again.error().chain();
        EXPECT_EQ(files_containing(dir, ".damaged-"), 2u) << [&] {
            std::string names;
            for (const auto& e : fs::directory_iterator(dir.path()))
                names += e.path().filename().string() + " ";
            return names;
        }();
    }
    EXPECT_FALSE(fs::exists(dir.file("data.db.damaged-20240101T000000Z")));
    EXPECT_FALSE(fs::exists(dir.file("data.db.damaged-20240101T000000Z-wal")));
    EXPECT_TRUE(fs::exists(dir.file("data.db.damaged-20240202T000000Z")));
}

// A library built after the last start (its backup holds a fraction of it) gets a damaged
// page: the next start salvages it instead of going back to the older backup, so every
// project and photo of the session is still there; the log says what was used.
TEST(StartSafety, ALibraryBuiltSinceTheLastStartSurvivesADamagedPage) {
    struct Case {
        const char* label;
        void (*damage)(const std::string&);
        bool every_row;
    };
    const Case cases[] = {
        {"index page", damage_an_index_page, true},
        {"table page", damage_a_page, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string db = dir.file("data.db");
        make_library(db, 10, "old");
        ASSERT_TRUE(safely_migrate_db_file(db).ok());
        ASSERT_EQ(library(dir.file("data.bakv2.db")), "10 old-0");
        {
            // The session's work: 2,000 projects and 6,000 photos.
            auto conn = Connection::open(db);
            ASSERT_TRUE(conn.ok());
            exec(*conn, "BEGIN");
            for (int p = 0; p < 2000; ++p) {
                const std::string project = fmt::format("x'{:032x}'", 500000 + p);
                exec(*conn, "INSERT INTO projects (id, status, created_at, name, path) VALUES (" +
                                project + ", 0, '2026-12-01 00:00:00', 'wed-" + std::to_string(p) +
                                "', '/p')");
                for (int a = 0; a < 3; ++a) {
                    const std::string asset = fmt::format("x'{:032x}'", 10 * p + a + 1);
                    exec(*conn, "INSERT INTO assets (id, project_id, status, path) VALUES (" +
                                    asset + ", " + project + ", 0, '/p/IMG_" +
                                    std::to_string(10 * p + a) + "')");
                }
            }
            exec(*conn, "COMMIT");
        }
        c.damage(db);

        ScopedCapture cap;
        auto r = safely_migrate_db_file(db);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        auto conn = Connection::open(db);
        ASSERT_TRUE(conn.ok());
        EXPECT_EQ(testing::text(*conn, "PRAGMA integrity_check"), "ok");
        const auto projects = testing::integer(*conn, "SELECT COUNT(*) FROM projects");
        const auto photos = testing::integer(*conn, "SELECT COUNT(*) FROM assets");
        if (c.every_row) {
            EXPECT_EQ(projects, 2010);
            EXPECT_EQ(photos, 6000);
        } else {
            // One page of projects is lost, far fewer than the backup would lose.
            EXPECT_GT(projects, 1900);
            EXPECT_LT(projects, 2010);
            EXPECT_EQ(photos, 6000);
        }
        EXPECT_TRUE(cap->contains(Level::Warn, "Recovered the damaged database " + db +
                                                   " by salvaging its readable rows: the copy "
                                                   "holds " +
                                                   std::to_string(projects) + " projects"));
        EXPECT_TRUE(cap->contains(Level::Warn, "the backup 10 projects"));
        EXPECT_FALSE(cap->contains(Level::Warn, "Trying to restore database from backup."));
        EXPECT_EQ(library(dir.file("data.bakv2.db")), library(db));
        EXPECT_EQ(files_containing(dir, ".damaged-"), 1u);
    }
}

// The literal id of photo n.
std::string photo_id(int n) { return fmt::format("x'{:032x}'", 7000000 + n); }

std::int64_t photos_in(const std::string& path) {
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn.ok()) return -1;
    if (testing::text(*conn, "PRAGMA integrity_check") != "ok") return -1;
    return testing::integer(*conn, "SELECT COUNT(*) FROM assets");
}

std::vector<std::string> kept_backups(const TempDir& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("data.bakv2.db.before-recovery-"))
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A library of 3,000 photos with what hangs off them (a face each, the faces' people and
// their names, pairs of duplicates with their primaries, scenes), backed up. Every 40th
// rowid of the photos is left free in the backup; after it, a photo is added at each of
// those rowids, with a face. Then a page of photos in the middle is damaged.
std::string face_of(int n) { return fmt::format("x'{:032x}'", 8000000 + n); }

void make_shoot_library(const std::string& path) {
    make_library(path, 0, "");
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn.ok());
    exec(*conn, "BEGIN");
    for (int p = 0; p < 10; ++p)
        exec(*conn, fmt::format("INSERT INTO projects (id, status, created_at, name, path) VALUES "
                                "(x'{:032x}', 0, '2026-12-01 00:00:00', 'wed-{}', '/p')",
                                p + 1, p));
    for (int k = 0; k < 30; ++k)
        exec(*conn, fmt::format("INSERT INTO people (id, name, display_face_id) VALUES "
                                "(x'{:032x}', 'Guest {}', {})",
                                900 + k, k, face_of(k)));
    for (int a = 0; a < 3000; ++a) {
        if (a % 40 == 20) continue;  // left free until after the backup
        exec(*conn, fmt::format("INSERT INTO assets (rowid, id, project_id, status, path) VALUES "
                                "({}, {}, x'{:032x}', 0, '/p/IMG_{:05}.CR3')",
                                a + 1, photo_id(a), a % 10 + 1, a));
        exec(*conn, fmt::format("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, "
                                "class, person_id) VALUES ({}, {}, 0.1, 0.2, 0.1, 0.2, 0.9, 1, "
                                "x'{:032x}')",
                                face_of(a), photo_id(a), 900 + a % 30));
        exec(*conn, fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result) VALUES "
                                "({}, {}, 0)",
                                photo_id(a), a / 12));
        exec(*conn, fmt::format("INSERT INTO duplicate_group_assets (duplicate_group_id, "
                                "project_id, asset_id, is_primary) VALUES (x'{:032x}', "
                                "x'{:032x}', {}, {})",
                                a / 2, a % 10 + 1, photo_id(a), a % 2 == 0 ? 1 : 0));
    }
    exec(*conn, "COMMIT");
}

// What hangs off each photo, one text per photo id: its face, the face's person and name,
// its scene and its duplicate group with the primary mark.
std::map<std::string, std::string> shoot_of(const std::string& path) {
    std::map<std::string, std::string> out;
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn.ok()) return out;
    auto rows = conn->prepare(
        "SELECT hex(a.id), a.path || ' face ' || COALESCE(hex(f.id), '-') || ' ' || "
        "COALESCE(p.name, '-') || ' scene ' || COALESCE(s.scene_id, '-') || ' group ' || "
        "COALESCE(hex(d.duplicate_group_id), '-') || ' primary ' || COALESCE(d.is_primary, '-') "
        "FROM assets a LEFT JOIN faces f ON f.asset_id = a.id LEFT JOIN people p ON p.id = "
        "f.person_id LEFT JOIN scenes s ON s.asset_id = a.id LEFT JOIN duplicate_group_assets d "
        "ON d.asset_id = a.id");
    if (!rows.ok()) return out;
    for (;;) {
        auto row = rows->step();
        if (!row.ok() || !*row) break;
        out[rows->column_text(0)] = rows->column_text(1);
    }
    return out;
}

// The salvage of a damaged page of photos gives back, from the backup, every photo the
// page held under its own id, so the faces, names, scenes and primaries that hang off it
// hang off it again; the photos added since the backup that stood on that page are lost,
// and the start names each by the face that still names it. The backup the salvage was
// compared with is kept beside the library through the next starts and clean stops, whole
// and readable, and the backup after the next completed scan removes it.
TEST(StartSafety, ASalvageGivesBackWhatTheBackupHoldsUnderItsOwnIds) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    make_shoot_library(db);
    ASSERT_TRUE(safely_migrate_db_file(db).ok());
    const auto backed_up = shoot_of(dir.file("data.bakv2.db"));
    ASSERT_EQ(backed_up.size(), 2925u);
    {
        auto conn = Connection::open(db);
        exec(*conn, "BEGIN");
        for (int a = 20; a < 3000; a += 40) {
            exec(*conn, fmt::format("INSERT INTO assets (rowid, id, project_id, status, path) "
                                    "VALUES ({}, {}, x'{:032x}', 0, '/p/NEW_{:05}.CR3')",
                                    a + 1, photo_id(a), a % 10 + 1, a));
            exec(*conn, fmt::format("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, "
                                    "objness, class) VALUES ({}, {}, 0.1, 0.2, 0.1, 0.2, 0.9, 1)",
                                    face_of(a), photo_id(a)));
        }
        exec(*conn, "COMMIT");
    }
    const auto before = shoot_of(db);
    ASSERT_EQ(before.size(), 3000u);
    overwrite_page(db,
                   "SELECT pageno FROM dbstat WHERE name = 'assets' AND pagetype = 'leaf' "
                   "ORDER BY pageno LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM dbstat WHERE "
                   "name = 'assets' AND pagetype = 'leaf')");

    std::vector<std::string> kept;
    {
        ScopedCapture cap;
        auto r = safely_migrate_db_file(db);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        ASSERT_TRUE(cap->contains(Level::Warn, "Recovered the damaged database " + db +
                                                   " by salvaging its readable rows"));
        EXPECT_TRUE(cap->contains(
            Level::Warn, "rows of assets that the damaged pages of " + db + " lost (rowids "));
        const auto after = shoot_of(db);
        std::vector<std::string> lost;
        for (const auto& [id, held] : before) {
            const auto now = after.find(id);
            if (backed_up.contains(id)) {
                // In the backup: back, with everything that hangs off it.
                ASSERT_NE(now, after.end()) << id;
                EXPECT_EQ(now->second, held) << id;
            } else if (now == after.end()) {
                lost.push_back(id);
            } else {
                EXPECT_EQ(now->second, held) << id;
            }
        }
        // The photos the backup lacks too that stood on the damaged page: named.
        ASSERT_FALSE(lost.empty());
        EXPECT_LT(lost.size(), 5u);
        for (const auto& id : lost)
            EXPECT_TRUE(cap->contains(Level::Warn, "assets id=X'" + id + "' (named by faces)"))
                << id;
        EXPECT_TRUE(cap->contains(Level::Warn, "Rows of " + db +
                                                   " lost with its damaged pages that its backup "
                                                   "lacks too: "));
        EXPECT_EQ(after.size(), 3000 - lost.size());
        EXPECT_EQ(photos_in(dir.file("data.bakv2.db")), static_cast<std::int64_t>(after.size()));
        kept = kept_backups(dir);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(shoot_of(kept[0]), backed_up);
        EXPECT_TRUE(cap->contains(Level::Warn,
                                  "Kept the backup the recovered copy was compared "
                                  "with as " +
                                      kept[0] + ": it holds 10 projects"));
    }

    // The next starts, with no scan between: the kept backup stays, and holds nothing the
    // library lacks.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ScopedCapture cap;
        ASSERT_TRUE(safely_migrate_db_file(db).ok());
        EXPECT_FALSE(cap->contains(Level::Warn, "The backup kept from before a recovery"));
        EXPECT_EQ(kept_backups(dir), kept);
        back_up(db);  // a clean stop
        EXPECT_EQ(kept_backups(dir), kept);
    }

    ScopedCapture cap;
    back_up_after_scan(db);
    EXPECT_TRUE(kept_backups(dir).empty());
    EXPECT_TRUE(
        cap->contains(Level::Info, "Removed the backup kept from before a recovery " + kept[0]));
}

// Rows given back follow what was deleted since the backup: a damaged page of faces comes
// back from the backup, except the faces of photos deleted since, and the faces of a
// person deleted since come back unnamed, as the delete left them.
TEST(StartSafety, RowsGivenBackFollowWhatWasDeletedSinceTheBackup) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    make_shoot_library(db);
    ASSERT_TRUE(safely_migrate_db_file(db).ok());
    const auto faces = [&](const std::string& path) {
        auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
        return testing::text(*conn,
                             "SELECT group_concat(f, ',') FROM (SELECT hex(f.id) || '=' || "
                             "COALESCE(p.name, '-') AS f FROM faces f LEFT JOIN people p ON p.id "
                             "= f.person_id ORDER BY f.id)");
    };
    {
        auto conn = Connection::open(db);
        exec(*conn, "PRAGMA foreign_keys = ON");
        exec(*conn, "DELETE FROM people WHERE name = 'Guest 3'");
        exec(*conn, fmt::format("DELETE FROM assets WHERE project_id = x'{:032x}'", 2));
    }
    const std::string before = faces(db);
    overwrite_page(db,
                   "SELECT pageno FROM dbstat WHERE name = 'faces' AND pagetype = 'leaf' "
                   "ORDER BY pageno LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM dbstat WHERE "
                   "name = 'faces' AND pagetype = 'leaf')");

    ScopedCapture cap;
    ASSERT_TRUE(safely_migrate_db_file(db).ok());
    EXPECT_TRUE(cap->contains(Level::Warn, "rows of faces that the damaged pages of " + db));
    EXPECT_EQ(faces(db), before);
    auto conn = Connection::open(db, SQLITE_OPEN_READONLY);
    EXPECT_EQ(testing::integer(*conn, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// What removes a kept backup and what does not: only a backup after a completed scan that
// was written. A half-written copy of a kept backup is cleared at the start.
TEST(StartSafety, OnlyAWrittenBackupAfterAScanRemovesAKeptBackup) {
    struct Case {
        const char* label;
        bool after_scan;
        bool backup_blocked;  // a folder stands where the backup's temporary copy goes
        bool removed;
    };
    const Case cases[] = {
        {"backup at a start or a clean stop", false, false, false},
        {"backup after a scan that cannot be written", true, true, false},
        {"backup after a completed scan", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string db = dir.file("data.db");
        make_library(db, 5, "now");
        const std::string kept = dir.file("data.bakv2.db.before-recovery-20261201T000000Z");
        make_library(kept, 8, "then");
        testing::write_file(kept + "-2.tmp", "half a copy");
        {
            ScopedCapture cap;
            ASSERT_TRUE(safely_migrate_db_file(db).ok());
            EXPECT_FALSE(fs::exists(kept + "-2.tmp"));
            // Projects of random ids: none of the kept ones is in the library.
            EXPECT_TRUE(cap->contains(Level::Warn, "holds 8 rows of projects that the library " +
                                                       db +
                                                       " lacks (8 rows there, 5 in the "
                                                       "library): id=X'"));
            EXPECT_FALSE(cap->contains(Level::Warn, "rows of __schema_migrations"));
        }
        if (c.backup_blocked) fs::create_directories(dir.file("data.bakv2.db.tmp/in-the-way"));
        Reports reports;
        if (c.after_scan)
            back_up_after_scan(db);
        else
            back_up(db);
        EXPECT_EQ(fs::exists(kept), !c.removed);
        EXPECT_EQ(library(kept), c.removed ? "unreadable" : "8 then-0");
        EXPECT_EQ(reports.chains.size(), c.backup_blocked ? 1u : 0u);
    }
}

// A damaged copy that still reads more rows than the library in use is never pruned,
// however many newer copies there are.
TEST(StartSafety, ADamagedCopyHoldingMoreThanTheLibraryIsNeverPruned) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    make_library(db, 5, "now");
    make_library(dir.file("data.db.damaged-20240101T000000Z"), 500, "then");
    testing::write_file(dir.file("data.db.damaged-20250101T000000Z"), "x");
    testing::write_file(dir.file("data.db.damaged-20250202T000000Z"), "y");
    testing::write_file(dir.file("data.db.damaged-20240303T000000Z"), "z");
    ScopedCapture cap;
    ASSERT_TRUE(safely_migrate_db_file(db).ok());
    EXPECT_TRUE(fs::exists(dir.file("data.db.damaged-20240101T000000Z")));
    EXPECT_FALSE(fs::exists(dir.file("data.db.damaged-20240303T000000Z")));
    EXPECT_EQ(files_containing(dir, ".damaged-"), 3u);
    EXPECT_TRUE(cap->contains(Level::Warn, "Keeping the old damaged copy"));
}

// A damaged page with a good backup: the backup is restored, the damaged file kept aside,
// and the next backup is a copy of a whole library again.
TEST(StartSafety, ADamagedPageWithAGoodBackupIsRestored) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    make_library(db, 3000, "good");
    ASSERT_TRUE(safely_migrate_db_file(db).ok());
    damage_a_page(db);
    ScopedCapture cap;
    auto r = safely_migrate_db_file(db);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_TRUE(cap->contains(Level::Warn, "failed its integrity check"));
    EXPECT_TRUE(
        cap->contains(Level::Warn, "Keeping the unreadable database as " + db + ".damaged-"));
    EXPECT_EQ(library(db), "3000 good-0");
    auto restored = Connection::open(db);
    EXPECT_EQ(testing::text(*restored, "PRAGMA quick_check"), "ok");
    auto backup = Connection::open(dir.file("data.bakv2.db"));
    EXPECT_EQ(testing::text(*backup, "PRAGMA quick_check"), "ok");
    EXPECT_EQ(files_containing(dir, ".damaged-"), 1u);
    EXPECT_FALSE(cap->contains(Level::Error, "Failed to backup database"));
}

// Runs `body` in a child process and returns its exit status (or -signal).
template <typename Body>
int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int code = body();
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The disk fills half-way through the copy (the file-size limit of the child stands in
// for a full disk): the backup keeps its previous content, whole and readable.
TEST(StartSafety, ABackupCopyThatFailsMidWayLeavesThePreviousBackup) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    make_library(db, 4000, "old");
    ASSERT_TRUE(safely_migrate_db_file(db).ok());
    {
        auto conn = open_migration_connection(db);
        exec(*conn, "UPDATE projects SET name = 'new' || substr(name, 4)");
    }
    const auto size = fs::file_size(db);
    const int status = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{size / 2, size / 2};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        back_up(db);  // fails, and says so in the log
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(library(dir.file("data.bakv2.db")), "4000 old-0");
    auto backup = Connection::open(dir.file("data.bakv2.db"));
    EXPECT_EQ(testing::text(*backup, "PRAGMA quick_check"), "ok");
    EXPECT_EQ(files_containing(dir, ".tmp"), 0u);
}

// A database the engine cannot write stops the start with an error naming the file,
// before any copy is made. The child drops root, which writes anything.
TEST(StartSafety, ADatabaseThatCannotBeWrittenStopsTheStart) {
    struct Case {
        const char* label;
        bool file_writable;
        bool folder_writable;
        const char* says;
    };
    const Case cases[] = {
        {"read-only file", false, true, "is read-only; the engine needs to write to it"},
        {"read-only folder", true, false, "cannot be written"},
    };
    constexpr uid_t kNobody = 65534;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string db = dir.file("data.db");
        make_library(db, 10, "ro");
        const std::string report = dir.file("report.txt");
        ::chmod(dir.path().c_str(), 0777);
        testing::write_file(report, "");
        ::chmod(report.c_str(), 0666);
        const bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown(db.c_str(), c.file_writable ? kNobody : 0, 0), 0);
            ::chmod(db.c_str(), 0644);
        } else {
            ::chmod(db.c_str(), c.file_writable ? 0644 : 0444);
        }
        ::chmod(dir.path().c_str(), c.folder_writable ? 0777 : 0755);
        const int status = in_child([&] {
            if (root && ::setuid(kNobody) != 0) return 3;
            auto r = safely_migrate_db_file(db);
            std::ofstream(report) << (r.ok() ? std::string("ok") : r.error().chain());
            return 0;
        });
        ::chmod(dir.path().c_str(), 0700);
        ASSERT_EQ(status, 0);
        const std::string said = testing::read_file(report);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_NE(said.find(db), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(dir.file("data.bakv2.db")));
        EXPECT_EQ(library(db), "10 ro-0");
    }
}

TEST(ReportError, EveryMessageOfTheChainLosesTheHomeFolder) {
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home != nullptr ? old_home : "";
    setenv("HOME", "/home/ann", 1);
    Reports reports;
    report_error(base::Error("cannot open /home/ann/lib/data.db", 500)
                     .context("Failed to backup database to /home/ann/lib/data.bakv2.db"));
    const base::Error redacted = redact_home(base::Error("at /home/ann/x", 409));
    if (old_home != nullptr) setenv("HOME", saved.c_str(), 1);
    ASSERT_EQ(reports.chains.size(), 1u);
    EXPECT_EQ(reports.chains[0],
              "Failed to backup database to ~/lib/data.bakv2.db: cannot open ~/lib/data.db");
    EXPECT_EQ(redacted.message(), "at ~/x");
    EXPECT_EQ(redacted.status(), 409);
}

}  // namespace
}  // namespace tavo::db
