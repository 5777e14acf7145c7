/*
 * Runs start-up migration of SQLite files against real files in temporary folders, then checks the
 * database, its backup, the files moved aside, the log and the returned error. Most tests put a
 * folder into a known state, make one pass with safely_migrate_db_file and read the result back
 * through small helpers that open connections of their own. A ScopedCapture has to exist before
 * the pass whose messages it checks. Some tests change state shared by the whole process, namely
 * HOME, the working directory and the error reporter, and put it back after the call under test.
 */
#include "db/safe_migrate.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/migrations.hpp"
#include "db/report_error.hpp"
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

// Only the last extension of the file name gives way to .bakv2.db, so a.b.db becomes a.b.bakv2.db.
// A dot in a folder name does not count, and .db alone is a name without an extension, hence
// .db.bakv2.db. The side file names append to the full name because SQLite looks for them there.
TEST(SafeMigrationPaths, BackupReplacesTheExtensionAndSideFilesAppend) {
    struct Case {
        const char* path;
        const char* backup;
    };
    for (const Case& c :
         {Case{"/lib/data.db", "/lib/data.bakv2.db"}, Case{"/m/package.db", "/m/package.bakv2.db"},
          Case{"/lib/data", "/lib/data.bakv2.db"}, Case{"/lib.v2/data", "/lib.v2/data.bakv2.db"},
          Case{"/lib/.db", "/lib/.db.bakv2.db"}, Case{"/lib/a.b.db", "/lib/a.b.bakv2.db"},
          Case{"data.db", "data.bakv2.db"}})
        EXPECT_EQ(backup_path(c.path), c.backup) << c.path;
    EXPECT_EQ(journal_path("/lib/data.sqlite"), "/lib/data.sqlite-journal");
    EXPECT_EQ(wal_path("/lib/data.sqlite"), "/lib/data.sqlite-wal");
    EXPECT_EQ(wal_index_path("/lib/data.sqlite"), "/lib/data.sqlite-shm");
}

// What a database file holds that the schema is made of: its schema entries (their SQL
// with blanks folded), the recorded migration versions, its header settings and the rows
// of every table the migrations fill.
std::vector<std::string> schema_of(const std::string& path) {
    // Opened read-only, so that looking at a file can neither create a missing one nor change it.
    // A failed open is recorded with EXPECT and an empty list returned, since ASSERT cannot be
    // used in a function that returns a value.
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return {};
    std::vector<std::string> out;
    // Turns each result row into one line, every cell followed by a bar: a row with version 7 and
    // a null gives 7|NULL|. Results of different queries thus end up in one flat list that two
    // files can be compared by.
    auto rows = [&](const std::string& sql) {
        auto stmt = conn->prepare(sql);
        EXPECT_TRUE(stmt.ok()) << sql;
        if (!stmt.ok()) return;
        while (*stmt->step()) {
            std::string line;
            for (int i = 0; i < stmt->column_count(); ++i) {
                std::string cell = stmt->column_is_null(i) ? "NULL" : stmt->column_text(i);
                std::string folded;
                // Drops leading blanks and shrinks each later run to one space, so a statement
                // wrapped over several lines equals the same one on a single line. At most one
                // trailing space can remain, and it is removed after the loop.
                for (const char c : cell) {
                    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
                    if (blank && (folded.empty() || folded.back() == ' ')) continue;
                    folded.push_back(blank ? ' ' : c);
                }
                if (!folded.empty() && folded.back() == ' ') folded.pop_back();
                line += folded + "|";
            }
            out.push_back(line);
        }
    };
    // Sorted by type and name, so the order in which entries were created does not matter. The
    // root page is not selected because it depends on how the file was laid out, not on the
    // schema.
    rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    rows("SELECT version FROM __schema_migrations ORDER BY version");
    // The last two are checks rather than settings: foreign_key_check yields a row only for a
    // violation, and integrity_check yields a single ok for a sound file.
    for (const char* pragma : {"user_version", "application_id", "page_size", "auto_vacuum",
                               "encoding", "foreign_key_check", "integrity_check"})
        rows(std::string("PRAGMA ") + pragma);
    std::vector<std::string> tables;
    {
        // The migrations table is left out here because its versions are already listed above;
        // anything else it records takes no part in the comparison.
        auto stmt = conn->prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> "
            "'__schema_migrations' ORDER BY name");
        EXPECT_TRUE(stmt.ok());
        while (stmt.ok() && *stmt->step()) tables.push_back(stmt->column_text(0));
    }
    for (const auto& table : tables) {
        // The heading keeps equal rows of two tables apart, and it shows an empty table as
        // present.
        out.push_back("rows of " + table);
        rows("SELECT * FROM \"" + table + "\" ORDER BY 1");
    }
    return out;
}

// A new library gets its schema in one step; it must be exactly what the migrations, run
// one by one on the file, make of an empty one. Both are made from the same migrations, so
// one added later cannot make them part; this checks that writing the result whole loses
// nothing of it.
TEST(OneStepSchema, ANewFileHoldsWhatTheOrderedMigrationsMake) {
    TempDir dir;
    const std::string ordered = dir.file("ordered.db");
    {
        auto conn = open_migration_connection(ordered);
        ASSERT_TRUE(conn.ok());
        auto applied = run_migrations(*conn);
        ASSERT_TRUE(applied.ok()) << applied.error().chain();
    }
    const auto expected = schema_of(ordered);
    // Guards against a hollow match: if reading failed, both sides could be empty lists and still
    // compare equal. A good list has one line for each recorded version plus the schema entries,
    // so it must be longer than the list of migrations.
    ASSERT_GT(expected.size(), embedded_migrations().size());

    const std::string direct = dir.file("direct.db");
    auto applied = create_migrated_db_file(direct);
    ASSERT_TRUE(applied.ok()) << applied.error().chain();
    EXPECT_EQ(applied->size(), embedded_migrations().size());
    EXPECT_EQ(schema_of(direct), expected);
    EXPECT_FALSE(fs::exists(direct + ".tmp"));

    // The start-up of a fresh folder, and of a file that opening alone left empty.
    for (const char* name : {"started.db", "empty.db"}) {
        const std::string started = dir.file(name);
        // A file of zero bytes is a valid empty database to SQLite, so it has to take the same
        // path as a missing one.
        if (std::string(name) == "empty.db") testing::write_file(started, "");
        ScopedCapture cap;
        ASSERT_TRUE(safely_migrate_db_file(started).ok()) << name;
        EXPECT_EQ(schema_of(started), expected) << name;
        // The text runs on into the first version, which pins that the list starts right under the
        // heading with the oldest migration.
        EXPECT_TRUE(cap->contains(Level::Info, "Ran migrations:\n20200305222227\n")) << name;
        // The backup holds the full schema too, so it was written after the migrations and not
        // from the empty start.
        EXPECT_EQ(schema_of(backup_path(started)), expected) << name;
        // Nothing is left to migrate.
        auto needs = has_migrations_table(started);
        // The value answers whether migrations remain to be run: it is false here although
        // schema_of has just read the migrations table from this very file.
        ASSERT_TRUE(needs.ok());
        EXPECT_FALSE(*needs) << name;
    }
}

// Writes a project row so that a test can see which content a file holds.
void add_project(const std::string& path, int n, const std::string& name) {
    // Needs a file whose projects table already exists. The name goes into the SQL as it is, so it
    // must not contain a single quote.
    auto conn = open_migration_connection(path);
    ASSERT_TRUE(conn.ok());
    exec(*conn, "INSERT INTO projects (id, status, created_at, name, path) VALUES (" + id(n) +
                    ", 0, '2024-01-01 00:00:00', '" + name + "', '/p')");
}

std::string project_names(const std::string& path) {
    auto conn = open_migration_connection(path);
    EXPECT_TRUE(conn.ok());
    // The inner query sorts the names first, so several projects give a stable list. group_concat
    // over no rows is NULL, which COALESCE turns into an empty string; a migrated file without
    // projects therefore reads as "".
    return testing::text(*conn,
                         "SELECT COALESCE(group_concat(name, ','), '') FROM "
                         "(SELECT name FROM projects ORDER BY name)");
}

std::int64_t recorded_versions(const std::string& path) {
    // This is the same call the tests use to create new databases, so whether a file is absent has
    // to be checked with fs::exists and not by reading it through here.
    auto conn = open_migration_connection(path);
    EXPECT_TRUE(conn.ok());
    return integer(*conn, "SELECT COUNT(*) FROM __schema_migrations");
}

std::vector<std::string> damaged_copies(const TempDir& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.find(".damaged-") != std::string::npos) out.push_back(name);
    }
    // Directory order is unspecified. Sorting puts the database before its side files, because a
    // name sorts ahead of the same name with a suffix; callers rely on that when they take element
    // 0 as the database.
    std::sort(out.begin(), out.end());
    return out;
}

// What lies on disk before the pass. Pending has part of the migrations applied; the two damaged
// states share the same unreadable database and differ only in whether a good backup is beside it.
enum class Start { Missing, Current, Pending, DamagedWithBackup, DamagedWithoutBackup };

// Each start also with its backup handed over: only a sound file that needs no migration
// leaves its backup to the caller, and running the job it was handed takes that backup.
TEST(SafeMigration, EveryStartStateEndsAsTheTableSays) {
    struct Case {
        const char* label;
        Start start;
        bool ok;
        const char* error;      // top message when it fails
        bool ran_migrations;    // "Ran migrations:" logged
        const char* projects;   // content of data.db afterwards
        const char* backed_up;  // content of the backup afterwards, nullptr when none
        std::size_t damaged;    // files kept aside
        bool unchanged;         // its backup is handed over when asked
    };
    // An empty string means a migrated file without projects, while nullptr means no such file is
    // expected. With a backup to restore, ran_migrations is false because the backup already
    // records every version, so nothing is left to run after the copy.
    const Case cases[] = {
        {"missing file", Start::Missing, true, "", true, "", "", 0, false},
        {"readable, nothing pending", Start::Current, true, "", false, "cur", "cur", 0, true},
        {"readable, pending", Start::Pending, true, "", true, "old", "old", 0, false},
        {"unreadable with a backup", Start::DamagedWithBackup, true, "", false, "saved", "saved", 1,
         false},
        {"unreadable without a backup", Start::DamagedWithoutBackup, false,
         "No backup database available to restore from.", false, nullptr, nullptr, 1, false},
    };
    for (const auto& c : cases)
        for (const bool postpone : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", c.label, postpone ? ", backup handed over" : ""));
            TempDir dir;
            const std::string db = dir.file("data.db");
            switch (c.start) {
                case Start::Missing:
                    break;
                case Start::Current: {
                    auto conn = open_migration_connection(db);
                    ASSERT_TRUE(run_migrations(*conn).ok());
                    // Closed first, because add_project opens its own connection to the same file.
                    conn->close();
                    add_project(db, 1, "cur");
                    break;
                }
                case Start::Pending: {
                    auto conn = open_migration_connection(db);
                    // Stops at 60, while a finished file records 96 versions, so the pass still
                    // has migrations to run over an existing project row.
                    testing::migrate_to(*conn, 60);
                    conn->close();
                    add_project(db, 1, "old");
                    break;
                }
                case Start::DamagedWithBackup: {
                    auto conn = open_migration_connection(dir.file("data.bakv2.db"));
                    ASSERT_TRUE(run_migrations(*conn).ok());
                    conn->close();
                    add_project(dir.file("data.bakv2.db"), 1, "saved");
                    // With the backup prepared, the database itself is damaged in the same way as
                    // in the next case.
                    [[fallthrough]];
                }
                case Start::DamagedWithoutBackup:
                    // These bytes lack the SQLite header, so the file opens but cannot be read as
                    // a database. The known content lets the end of the test check that the copy
                    // kept aside is unaltered.
                    testing::write_file(db, std::string(1024, 'x'));
                    break;
            }

            // Starts after the setup, so that messages from the migrations run above cannot
            // satisfy the checks below.
            ScopedCapture cap;
            SafeMigrationOptions options;
            std::vector<std::function<void()>> handed;
            if (postpone)
                options.postpone_unchanged_backup = [&](std::function<void()> job) {
                    handed.push_back(std::move(job));
                };
            auto r = safely_migrate_db_file(db, options);
            ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().chain());
            // Of the ten runs only the one with a current file and the option set hands over a
            // job; in the others the pass deals with the backup itself.
            ASSERT_EQ(handed.size(), postpone && c.unchanged ? 1u : 0u);
            if (!handed.empty()) {
                // Nothing had been backed up before; the job takes the backup of the file as
                // this start left it.
                EXPECT_FALSE(fs::exists(dir.file("data.bakv2.db")));
                handed[0]();
            }
            // Logged on every pass, even one that fails or finds nothing to do, unlike the message
            // listing the migrations that ran.
            EXPECT_TRUE(cap->contains(Level::Info, "Running migrations"));
            EXPECT_EQ(cap->contains(Level::Info, "Ran migrations:"), c.ran_migrations);
            EXPECT_EQ(cap->contains(Level::Info, "Completed migrations in "), c.ok);
            if (!c.ok) {
                EXPECT_EQ(r.error().message(), c.error);
            } else {
                EXPECT_EQ(project_names(db), c.projects);
                // The count is written out here and in other tests, so adding a migration means
                // raising it in each of them.
                EXPECT_EQ(recorded_versions(db), 96);
            }
            if (c.backed_up == nullptr) {
                EXPECT_FALSE(fs::exists(dir.file("data.bakv2.db")));
            } else {
                EXPECT_EQ(project_names(dir.file("data.bakv2.db")), c.backed_up);
                // For the pending start this shows that the backup ends up with the migrated
                // state, not the one at 60.
                EXPECT_EQ(recorded_versions(dir.file("data.bakv2.db")), 96);
            }
            EXPECT_FALSE(fs::exists(dir.file("data.bakv2.db.tmp")));
            const auto aside = damaged_copies(dir);
            EXPECT_EQ(aside.size(), c.damaged);
            if (c.damaged > 0) {
                // The unreadable file keeps its bytes, its side files renamed along with it.
                EXPECT_EQ(testing::read_file(dir.file(aside[0])), std::string(1024, 'x'));
                EXPECT_TRUE(cap->contains(Level::Warn, "Database file is invalid: "));
                EXPECT_TRUE(cap->contains(Level::Warn, "file is not a database"));
            }
            // The message belongs to an actual restore attempt; without a backup the pass gives up
            // before logging it.
            EXPECT_EQ(cap->contains(Level::Warn, "Trying to restore database from backup."),
                      c.start == Start::DamagedWithBackup);
        }
}

TEST(RestoreFromBackup, SideFilesMoveAsideWithTheDatabaseAndTheBackupIsCopiedIn) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    {
        auto conn = open_migration_connection(dir.file("data.bakv2.db"));
        ASSERT_TRUE(run_migrations(*conn).ok());
    }
    add_project(dir.file("data.bakv2.db"), 1, "saved");
    // Each file gets its own content, so a mix-up in the renaming would show.
    testing::write_file(db, "damaged");
    testing::write_file(db + "-journal", "journal");
    testing::write_file(db + "-wal", "wal");
    testing::write_file(db + "-shm", "shm");
    ScopedCapture cap;
    auto r = restore_from_backup(db);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto aside = damaged_copies(dir);
    // The database and its three side files.
    ASSERT_EQ(aside.size(), 4u);
    EXPECT_EQ(testing::read_file(dir.file(aside[0])), "damaged");
    // The suffix stays at the very end of the new name, so the set moved aside still fits together
    // as a database with its own journal and WAL.
    EXPECT_EQ(testing::read_file(dir.file(aside[0] + "-journal")), "journal");
    EXPECT_EQ(testing::read_file(dir.file(aside[0] + "-wal")), "wal");
    EXPECT_EQ(testing::read_file(dir.file(aside[0] + "-shm")), "shm");
    EXPECT_TRUE(cap->contains(Level::Info, "Journal file exists; moving it to "));
    EXPECT_TRUE(cap->contains(Level::Info, "database WAL file exists; moving it to "));
    EXPECT_TRUE(cap->contains(Level::Info, "database WAL index file exists; moving it to "));
    EXPECT_TRUE(cap->contains(Level::Warn, "Trying to restore database from backup."));
    EXPECT_EQ(project_names(db), "saved");
    EXPECT_EQ(project_names(dir.file("data.bakv2.db")), "saved");
    // Side files left in place would belong to the old database, and SQLite could try to apply
    // them to the restored one.
    EXPECT_FALSE(fs::exists(db + "-wal"));
}

TEST(SafeMigration, AfterAFailedRestoreWithoutBackupTheNextPassStartsEmpty) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    testing::write_file(db, std::string(1024, 'x'));
    // The first pass moves the unreadable file aside before it fails for want of a backup. The
    // second then finds no file and creates a new database, and the count of one below shows that
    // it set nothing more aside.
    ASSERT_FALSE(safely_migrate_db_file(db).ok());
    auto second = safely_migrate_db_file(db);
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_EQ(recorded_versions(db), 96);
    EXPECT_EQ(damaged_copies(dir).size(), 1u);
}

TEST(SafeMigration, SecondPassRunsNothingAndRefreshesTheBackup) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    ASSERT_TRUE(safely_migrate_db_file(db).ok());
    // Added after the first pass wrote its backup, so the name can only appear there if the second
    // pass replaces it.
    add_project(db, 1, "later");
    ScopedCapture cap;
    ASSERT_TRUE(safely_migrate_db_file(db).ok());
    EXPECT_FALSE(cap->contains("Ran migrations"));
    EXPECT_TRUE(cap->contains(Level::Info, "Completed migrations in "));
    EXPECT_EQ(project_names(dir.file("data.bakv2.db")), "later");
}

TEST(SafeMigration, AGarbageBackupFailsTheRestoreAndStaysInPlace) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    testing::write_file(db, std::string(1024, 'x'));
    // A different length and fill from the database, so the two files cannot be confused in the
    // checks.
    testing::write_file(dir.file("data.bakv2.db"), std::string(2048, 'b'));
    auto r = safely_migrate_db_file(db);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to restore database from backup");
    EXPECT_EQ(testing::read_file(dir.file("data.bakv2.db")), std::string(2048, 'b'));
    EXPECT_EQ(damaged_copies(dir).size(), 1u);
    // The database was moved aside and nothing was copied in, so neither garbage nor an empty file
    // takes its place.
    EXPECT_FALSE(fs::exists(db));
}

TEST(SafeMigration, FolderThatDoesNotExistFailsWithoutTouchingAnything) {
    TempDir dir;
    // SQLite creates a missing file but not a missing folder, so the open itself fails.
    auto r = safely_migrate_db_file(dir.file("gone/data.db"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Failed to open database connection to check if migrations need to be run");
    EXPECT_FALSE(fs::exists(dir.file("gone")));
}

// A lock held by another program is not damage: the start fails and no file moves.
TEST(SafeMigration, ALockedFileIsNeverTreatedAsDamaged) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    ASSERT_TRUE(safely_migrate_db_file(db).ok());
    add_project(db, 1, "kept");
    auto holder = Connection::open(db);
    ASSERT_TRUE(holder.ok());
    // The exclusive transaction stays open during the pass and keeps other connections from
    // reading. The changed name would show up at the end if the rollback did not undo it.
    exec(*holder, "BEGIN EXCLUSIVE; UPDATE projects SET name = 'pending';");

    SafeMigrationOptions options;
    // Keeps the wait for the lock short, since it is not released until the pass has returned.
    options.check_busy_timeout = std::chrono::milliseconds(100);
    auto r = safely_migrate_db_file(db, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to check database for migrations table");
    // The message is only the outermost context; the cause reported by SQLite is further down the
    // chain.
    EXPECT_NE(r.error().chain().find("database is locked"), std::string::npos);
    exec(*holder, "ROLLBACK");
    holder->close();
    EXPECT_TRUE(damaged_copies(dir).empty());
    EXPECT_EQ(project_names(db), "kept");
}

TEST(SafeMigration, FailedMigrationIsReportedAndNotRestored) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    {
        auto conn = open_migration_connection(db);
        exec(*conn, "CREATE TABLE files (x INTEGER)");  // clashes with the file split
    }
    ScopedCapture cap;
    auto r = safely_migrate_db_file(db);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to run migrations");
    EXPECT_FALSE(cap->contains("Trying to restore"));
    EXPECT_FALSE(cap->contains("Completed migrations"));
    // Migrations completed before the clash stay recorded, so a failing one does not undo those
    // that ran ahead of it.
    EXPECT_EQ(recorded_versions(db), 21);
    // The backup holds the state before the run: no migrations table yet.
    auto backup = open_migration_connection(dir.file("data.bakv2.db"));
    EXPECT_EQ(integer(*backup, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'projects'"), 0);
}

TEST(SafeMigration, AFailedBackupIsLoggedReportedWithoutHomeAndTheMigrationsStillRun) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    fs::create_directory(dir.file("data.bakv2.db"));  // the backup cannot be written
    const char* old_home = std::getenv("HOME");
    // Copied, because the pointer from getenv may stop being valid once setenv changes the
    // variable.
    const std::string saved_home = old_home != nullptr ? old_home : "";
    // With the temporary folder as home, the paths in the error lie under it and have to be
    // shortened in the report.
    setenv("HOME", dir.path().c_str(), 1);
    std::vector<std::string> reported;
    set_error_reporter([&](const base::Error& e) { reported.push_back(e.chain()); });

    ScopedCapture cap;
    auto r = safely_migrate_db_file(db);

    // The reporter refers to a local vector, so it is removed before the first ASSERT, which could
    // leave the function early.
    set_error_reporter(nullptr);
    if (old_home != nullptr) setenv("HOME", saved_home.c_str(), 1);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(recorded_versions(db), 96);
    // The local log keeps the full paths; only the reported error has the home folder replaced by
    // a tilde.
    EXPECT_TRUE(cap->contains(Level::Error, "Failed to backup database from " + db + " to " +
                                                dir.file("data.bakv2.db") +
                                                ": Failed to backup database"));
    ASSERT_EQ(reported.size(), 2u);  // before and after the migrations
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reported[0].rfind("Failed to backup database: ", 0), 0u) << reported[0];
    EXPECT_EQ(reported[0].find(dir.path().string()), std::string::npos) << reported[0];
    EXPECT_NE(reported[0].find("~/data.bakv2.db"), std::string::npos) << reported[0];
    EXPECT_TRUE(fs::is_directory(dir.file("data.bakv2.db")));
    EXPECT_FALSE(fs::exists(dir.file("data.bakv2.db.tmp")));
}

TEST(SafeMigration, InMemoryDatabaseLeavesNoBackupFile) {
    TempDir dir;
    const auto old_cwd = fs::current_path();
    // A file name derived from :memory: would be relative and land in the working directory, so an
    // empty folder proves that none was written. The old directory is restored before any
    // assertion can return.
    fs::current_path(dir.path());
    auto r = safely_migrate_db_file(":memory:");
    fs::current_path(old_cwd);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RedactHome, ReplacesTheHomeFolderOnlyAtPathBoundaries) {
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home != nullptr ? old_home : "";
    // The trailing slash must not matter: the path below it and the bare folder at the end of the
    // text are both replaced. /home/anna merely begins with the same letters and stays.
    setenv("HOME", "/home/ann/", 1);
    EXPECT_EQ(redact_home("from /home/ann/Pictures/data.db to /home/ann"),
              "from ~/Pictures/data.db to ~");
    EXPECT_EQ(redact_home("/home/anna/x"), "/home/anna/x");
    // An empty home matches nothing, so the text comes back unchanged.
    setenv("HOME", "", 1);
    EXPECT_EQ(redact_home("/home/ann/x"), "/home/ann/x");
    if (old_home != nullptr) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tavo::db
