/*
 * Checks the embedded migrations against in-memory SQLite databases: how versions derive from
 * names, which migrations count as pending, and what a run leaves behind on success and on
 * failure. The record table __schema_migrations links these steps: listing creates it, applying
 * adds a row per completed migration, and a later listing leaves recorded versions out. Tests
 * refer to migrations by one-based position in the embedded list, which is not quite the order
 * they run in, since that follows the version string. Failure cases plant a clashing table or an
 * orphan row first, then look at recorded rows, table columns and foreign key enforcement.
 */
#include "db/migrations.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/report_error.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::db {
namespace {

using testing::exec;
using testing::integer;

std::vector<std::string> versions_of(const std::vector<const SchemaMigration*>& list) {
    std::vector<std::string> out;
    for (const auto* m : list) out.push_back(m->version());
    return out;
}

// Positions run from 1 to 96, so position 54 reads element 53. Passing 0 would wrap around to a
// huge index, because std::size_t is unsigned.
const SchemaMigration& by_index(std::size_t one_based) {
    return embedded_migrations()[one_based - 1];
}

TEST(EmbeddedMigrations, NinetySixWithDistinctVersionsAndBothScripts) {
    const auto all = embedded_migrations();
    ASSERT_EQ(all.size(), 96u);
    EXPECT_EQ(all.front().name, "2020-03-05-222227_create_projects");
    EXPECT_EQ(all.back().name, "2026-12-30-000000_add_cloud_image_registrations");
    // The set merges equal versions, so its size reaches 96 only if no two migrations share one. A
    // shared version would make two migrations indistinguishable in the record table.
    std::set<std::string> versions;
    for (const auto& m : all) {
        versions.insert(m.version());
        EXPECT_FALSE(m.up.empty()) << m.name;
        EXPECT_FALSE(m.down.empty()) << m.name;
        // This holds even for migration 56, whose script issues a COMMIT of its own part way
        // through.
        EXPECT_TRUE(m.run_in_transaction) << m.name;
    }
    EXPECT_EQ(versions.size(), 96u);
}

TEST(EmbeddedMigrations, VersionIsTheNameUpToTheFirstUnderscoreWithoutHyphens) {
    struct Case {
        const char* name;
        const char* version;
    };
    // Dates are not padded or checked: a one-digit day gives 13 digits instead of 14, and a date
    // without a time gives 8. Hyphens after the first underscore go with the rest of the name, and
    // a name with no underscore is used whole, minus its hyphens.
    const Case cases[] = {
        {"2020-03-05-222227_create_projects", "20200305222227"},
        {"2022-01-13_incremental_ml_asset_status", "20220113"},
        {"2022-07-1-133469_add_crop_to_asset", "2022071133469"},
        {"2022-11-16_image_context", "20221116"},
        {"2022-12-20_sharper_focus", "20221220"},
        {"2021-12-19-220304_sev1-warbler-mitigation-rescan", "20211219220304"},
        {"nounderscore-1", "nounderscore1"},
    };
    for (const auto& c : cases) EXPECT_EQ(migration_version(c.name), c.version) << c.name;
}

TEST(PendingMigrations, NewDatabaseGetsTheRecordTableAndAllMigrationsInVersionOrder) {
    auto conn = Connection::open(":memory:");
    ASSERT_TRUE(conn.ok());
    auto pending = list_pending_migrations(*conn);
    ASSERT_TRUE(pending.ok()) << pending.error().chain();
    ASSERT_EQ(pending->size(), 96u);
    const auto versions = versions_of(*pending);
    EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()));

    // 62 ("2022-07-1-…") sorts after 63 ("2022-07-10-…") and before 64.
    const auto pos = [&](const std::string& v) {
        // A version that is not in the list yields versions.size(), one past the last valid
        // position.
        return std::find(versions.begin(), versions.end(), v) - versions.begin();
    };
    // Versions compare as text, not as numbers. "20220710221846" and "2022071133469" agree on
    // "2022071", then '0' sorts before '1', so 63 comes first. As numbers the 13-digit version
    // would be the smaller one and the order would flip.
    EXPECT_LT(pos(by_index(63).version()), pos(by_index(62).version()));
    EXPECT_LT(pos(by_index(62).version()), pos(by_index(64).version()));
    EXPECT_EQ(pos("20220710221846") + 1, pos("2022071133469"));

    // Listing creates the record table but records nothing; rows appear only once migrations are
    // applied.
    EXPECT_EQ(integer(*conn, "SELECT COUNT(*) FROM __schema_migrations"), 0);
    // notnull is quoted because it is an SQLite keyword. The rows arrive in column order, so the
    // first step is version and the second run_on.
    auto cols = conn->prepare(
        "SELECT name, type, \"notnull\", dflt_value, pk "
        "FROM pragma_table_info('__schema_migrations')");
    ASSERT_TRUE(cols.ok());
    ASSERT_TRUE(*cols->step());
    EXPECT_EQ(cols->column_text(0), "version");
    EXPECT_EQ(cols->column_text(1), "VARCHAR(50)");
    EXPECT_EQ(cols->column_int(2), 1);
    EXPECT_EQ(cols->column_int(4), 1);
    ASSERT_TRUE(*cols->step());
    EXPECT_EQ(cols->column_text(0), "run_on");
    EXPECT_EQ(cols->column_text(1), "TIMESTAMP");
    EXPECT_EQ(cols->column_int(2), 1);
    EXPECT_EQ(cols->column_text(3), "CURRENT_TIMESTAMP");
}

// A recorded set of versions and what is left to run.
TEST(PendingMigrations, OnlyUnrecordedVersionsOfThisBuildArePending) {
    struct Case {
        const char* label;
        std::vector<std::size_t> missing;  // list positions not recorded
        bool with_future_version;
        // In the order they should run, which can differ from list order.
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {"all recorded", {}, false, {}},
        {"all but 54", {54}, false, {54}},
        {"all but 62, with 63 recorded", {62}, false, {62}},
        {"62 and 63 missing run 63 first", {62, 63}, false, {63, 62}},
        {"newer build's version ignored", {96}, true, {96}},
    };
    for (const auto& c : cases) {
        auto conn = Connection::open(":memory:");
        ASSERT_TRUE(conn.ok());
        // Called for its side effect: the inserts below need the record table it creates.
        ASSERT_TRUE(list_pending_migrations(*conn).ok());
        for (std::size_t i = 1; i <= 96; ++i) {
            if (std::find(c.missing.begin(), c.missing.end(), i) != c.missing.end()) continue;
            exec(*conn, "INSERT INTO __schema_migrations (version) VALUES ('" +
                            by_index(i).version() + "')");
        }
        // This version sorts after all 96 embedded ones. Migration 96 must still be pending, so
        // comparing with the highest recorded version is not enough; each version has to be looked
        // up.
        if (c.with_future_version)
            exec(*conn, "INSERT INTO __schema_migrations (version) VALUES ('20991231000000')");
        auto pending = list_pending_migrations(*conn);
        ASSERT_TRUE(pending.ok());
        std::vector<std::string> expected;
        for (auto i : c.expected) expected.push_back(by_index(i).version());
        // Vector equality also checks the order, which is what tells {63, 62} from {62, 63}.
        EXPECT_EQ(versions_of(*pending), expected) << c.label;
    }
}

TEST(RunMigrations, EmptyFileRunsAllOnceAndRecordsEach) {
    auto conn = open_migration_connection(":memory:");
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(integer(*conn, "PRAGMA foreign_keys"), 1);

    auto applied = run_migrations(*conn);
    ASSERT_TRUE(applied.ok()) << applied.error().chain();
    ASSERT_EQ(applied->size(), 96u);
    EXPECT_TRUE(std::is_sorted(applied->begin(), applied->end()));
    EXPECT_EQ(integer(*conn, "SELECT COUNT(*) FROM __schema_migrations"), 96);
    EXPECT_EQ(integer(*conn, "SELECT COUNT(*) FROM __schema_migrations WHERE run_on IS NULL"), 0);
    // Migrations that switch enforcement off switch it back on.
    EXPECT_EQ(integer(*conn, "PRAGMA foreign_keys"), 1);
    auto check = conn->prepare("PRAGMA foreign_key_check");
    ASSERT_TRUE(check.ok());
    EXPECT_FALSE(*check->step());

    // With all 96 versions recorded, a second run succeeds with an empty list rather than an
    // error.
    auto again = run_migrations(*conn);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
}

TEST(RunMigrations, ForeignTableClashFailsThatMigrationOnlyAndKeepsEarlierOnes) {
    auto conn = open_migration_connection(":memory:");
    ASSERT_TRUE(conn.ok());
    // A foreign database that already has a table the file split creates.
    exec(*conn, "CREATE TABLE files (x INTEGER)");
    auto applied = run_migrations(*conn);
    ASSERT_FALSE(applied.ok());
    EXPECT_NE(applied.error().chain().find("2020-08-06-220949_asset_file_split"), std::string::npos)
        << applied.error().chain();
    EXPECT_NE(applied.error().chain().find("table files already exists"), std::string::npos);
    // The 21 migrations before the file split stay recorded; the failed one and those after it are
    // not.
    EXPECT_EQ(integer(*conn, "SELECT COUNT(*) FROM __schema_migrations"), 21);
    // The failed migration left nothing behind: the ingest photos were not rebuilt.
    EXPECT_EQ(integer(*conn,
                      "SELECT COUNT(*) FROM pragma_table_info('assets_to_ingest') "
                      "WHERE name = 'filename'"),
              1);
    EXPECT_EQ(integer(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'files_to_ingest'"),
              0);
    EXPECT_EQ(integer(*conn, "PRAGMA foreign_keys"), 1);
}

TEST(RunMigrations, WorkBeforeTheInnerCommitOfOneProjectPerAssetStaysAfterAFailure) {
    auto conn = open_migration_connection(":memory:");
    ASSERT_TRUE(conn.ok());
    // Stops just before migration 56, so the rows below go into the old schema, where
    // projects_assets links photos to projects.
    testing::migrate_to(*conn, 55);
    // Photo 2 is linked to the project and photo 3 is not, which makes 3 the orphan. The scenes
    // table is the obstacle that makes the migration fail after its inner COMMIT.
    exec(*conn, "INSERT INTO projects (id, status, created_at, name, path) VALUES (" +
                    testing::id(1) +
                    ", 0, '2021-01-01 00:00:00', 'p', '/p');"
                    "INSERT INTO assets (id, status, path) VALUES (" +
                    testing::id(2) + ", 0, '/p/linked'), (" + testing::id(3) +
                    ", 0, '/p/orphan');"
                    "INSERT INTO projects_assets (project_id, asset_id) VALUES (" +
                    testing::id(1) + ", " + testing::id(2) +
                    ");"
                    "CREATE TABLE scenes (x INTEGER);");
    auto applied = run_migrations(*conn);
    ASSERT_FALSE(applied.ok());
    EXPECT_NE(applied.error().chain().find("one_project_per_asset"), std::string::npos);
    // The orphan was deleted before the migration's own COMMIT; the rest rolled back.
    EXPECT_EQ(integer(*conn, "SELECT COUNT(*) FROM assets"), 1);
    // The project_id column belongs to the part after the inner COMMIT, so the rollback removes
    // it.
    EXPECT_EQ(integer(*conn,
                      "SELECT COUNT(*) FROM pragma_table_info('assets') "
                      "WHERE name = 'project_id'"),
              0);
    // Migration 56 stays unrecorded although part of its work was kept, so it is still pending for
    // the next run.
    EXPECT_EQ(integer(*conn, "SELECT COUNT(*) FROM __schema_migrations"), 55);
    EXPECT_EQ(integer(*conn, "PRAGMA foreign_keys"), 1);
}

// The two migrations that rebuild tables with foreign keys off check them afterwards; the
// rows the check finds are logged and reported, and the migration still completes.
TEST(RunMigrations, ForeignKeyChecksOfTheRebuildsReportWhatTheyFind) {
    struct Case {
        const char* label;
        std::size_t migration;  // one-based
        bool orphan;            // a file whose photo is gone
    };
    const Case cases[] = {
        {"allow_duplicate_paths with an orphan", 53, true},
        {"one_project_per_asset with an orphan", 56, true},
        {"allow_duplicate_paths, clean", 53, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto conn = open_migration_connection(":memory:");
        ASSERT_TRUE(conn.ok());
        // Brings the schema to the state right before the migration under test, which is then
        // applied alone.
        testing::migrate_to(*conn, c.migration - 1);
        // File 7 points at photo 8, which does not exist. Enforcement has to be off for the insert
        // to be accepted, and is switched on again so that the migration starts from the usual
        // state.
        if (c.orphan)
            exec(*conn,
                 "PRAGMA foreign_keys=OFF; INSERT INTO files (id, asset_id, path, type) "
                 "VALUES (" +
                     testing::id(7) + ", " + testing::id(8) +
                     ", '/gone.CR2', 1); PRAGMA foreign_keys=ON;");
        std::vector<std::string> reported;
        set_error_reporter([&](const base::Error& e) { reported.push_back(e.chain()); });
        base::log::ScopedCapture cap;
        auto applied = apply_migration(*conn, by_index(c.migration));
        // The reporter holds a reference to reported, which dies with this iteration. It is
        // cleared before the ASSERT below, which would leave the function on failure.
        set_error_reporter(nullptr);
        ASSERT_TRUE(applied.ok()) << applied.error().chain();
        // The migration is recorded as done even when the check found orphans.
        EXPECT_EQ(integer(*conn, "SELECT COUNT(*) FROM __schema_migrations WHERE version = '" +
                                     by_index(c.migration).version() + "'"),
                  1);
        EXPECT_EQ(integer(*conn, "PRAGMA foreign_keys"), 1);
        if (!c.orphan) {
            EXPECT_TRUE(reported.empty());
            continue;
        }
        // One report covers the whole check, and its text carries the row count.
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_NE(reported[0].find(std::string(by_index(c.migration).name)), std::string::npos)
            << reported[0];
        EXPECT_NE(reported[0].find("1 rows break a foreign key: files row "), std::string::npos)
            << reported[0];
        EXPECT_NE(reported[0].find("refers to a missing assets row"), std::string::npos)
            << reported[0];
        EXPECT_TRUE(cap->contains(base::log::Level::Error, "left rows whose foreign keys"));
    }
}

}  // namespace
}  // namespace tavo::db
