/*
 * Exercises opening a package: its project, asset, face and person ids are gathered into one set,
 * checked against the main database and then routed to the package's pool. Tests build a main and
 * a package database from small numeric ids and look at the resulting routes, the log line with
 * the id count, or the refusal. A refused or failed opening must leave the set of packages as it
 * was.
 */
#include "engine/db/package_database.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::db::package_database_test {
namespace {

using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

// A database holding a project, an asset of it, a face of the asset and a person, with the
// given ids (0 leaves the row out).
std::unique_ptr<TestDb> database(int project, int asset, int face, int person) {
    auto db = std::make_unique<TestDb>();
    // The table is created in every database but left empty. A test that tells databases apart has
    // to insert the row into its package itself.
    db->exec("CREATE TABLE marker (name TEXT)");
    // An asset needs a nonzero project and a face a nonzero asset, since each names its parent's
    // id.
    if (project != 0) db->project(project);
    if (asset != 0) db->asset(asset, project);
    if (face != 0)
        db->exec(
            fmt::format("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) "
                        "VALUES ({}, {}, 0, 1, 0, 1, 1, 1)",
                        lit(face), lit(asset)));
    if (person != 0)
        db->exec(fmt::format("INSERT INTO people (id, name) VALUES ({}, 'Anna')", lit(person)));
    return db;
}

// One marker row means the package and none means the main database. A failed connection gives a
// third text that equals neither, so it cannot pass for a route.
std::string reached(EngineDatabase& engine, int id) {
    auto conn = db_conn_for_project(engine, uid(id));
    if (!conn.ok()) return "<error>";
    return ::tavo::db::testing::text(**conn, "SELECT COUNT(*) FROM marker") == "1" ? "package"
                                                                                   : "main";
}

TEST(OpenPackageDatabase, RoutesEveryIdOfThePackage) {
    auto main = database(1, 2, 3, 4);
    auto package = database(10, 11, 12, 13);
    package->exec("INSERT INTO marker VALUES ('package')");
    EngineDatabase engine(main->pool());
    // The capture has to exist before the opening, because the id count is logged during it.
    base::log::ScopedCapture capture;
    auto opened = open_package_database(engine, uid(10), package->pool());
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  fmt::format("Routing 4 IDs to package {}", uid(10))));
    for (int id : {10, 11, 12, 13}) EXPECT_EQ(reached(engine, id), "package") << id;
    for (int id : {1, 2, 3, 4, 99}) EXPECT_EQ(reached(engine, id), "main") << id;

    // The package's ids are still absent from the main database, so this refusal is about the open
    // route and not about a collision.
    auto again = open_package_database(engine, uid(10), package->pool());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), fmt::format("Project {} is already open", uid(10)));
    EXPECT_EQ(engine.packages.size(), 1U);
}

TEST(OpenPackageDatabase, AnEmptyPackageIsRoutedWithNoIds) {
    auto main = database(1, 2, 3, 4);
    auto package = database(0, 0, 0, 0);
    EngineDatabase engine(main->pool());
    base::log::ScopedCapture capture;
    // Id 10 has no row in this package. The count of 0 shows that ids come from the tables alone
    // and that the id given by the caller is not added to them.
    ASSERT_TRUE(open_package_database(engine, uid(10), package->pool()).ok());
    EXPECT_TRUE(capture->contains(fmt::format("Routing 0 IDs to package {}", uid(10))));
    EXPECT_EQ(engine.packages.size(), 1U);
}

TEST(OpenPackageDatabase, RefusesIdsTheMainDatabaseAlreadyHolds) {
    // The colliding id sits in each of the four tables of the main database in turn.
    struct Case {
        int project, asset, face, person;
    };
    // The first four cases collide on 10, 11, 12 and 13 in turn; the last collides on three ids at
    // once and must still give a single refusal.
    for (const Case& c : {Case{10, 2, 3, 4}, Case{1, 11, 3, 4}, Case{1, 2, 12, 4},
                          Case{1, 2, 3, 13}, Case{1, 11, 12, 13}}) {
        auto main = database(c.project, c.asset, c.face, c.person);
        auto package = database(10, 11, 12, 13);
        EngineDatabase engine(main->pool());
        auto opened = open_package_database(engine, uid(10), package->pool());
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().status(), 409);
        // The text stops before the id itself, because with several collisions the test does not
        // fix which one is named.
        const std::string prefix = fmt::format(
            "Project {} is already in the local library, so opening its package "
            "would answer for it (ID ",
            uid(10).to_hyphenated());
        // Finding the prefix at position 0 means that the message starts with it.
        EXPECT_EQ(opened.error().message().rfind(prefix, 0), 0U) << opened.error().message();
        EXPECT_EQ(engine.packages.size(), 0U);
    }
}

TEST(OpenPackageDatabase, ChecksEveryChunkOfIds) {
    // 250 asset ids (two chunks) plus the project, face and person: the only collision is
    // an id that lands wherever the set's order puts it.
    auto main = database(1, 2, 3, 4);
    auto package = database(10, 11, 12, 13);
    // The number is written as 32 hex digits, a 16-byte id: i = 249 gives 1249, which ends in
    // 04e1. The ids 1000 to 1249 stay clear of the four rows above.
    for (int i = 0; i < 250; ++i)
        package->exec(fmt::format(
            "INSERT INTO assets (id, project_id, status, path) VALUES (x'{:032x}', {}, 0, 'p{}')",
            1000 + i, lit(10), i));
    EngineDatabase engine(main->pool());
    ASSERT_TRUE(open_package_database(engine, uid(10), package->pool()).ok());
    // 250 added assets plus the project, asset, face and person make 254.
    EXPECT_EQ(engine.packages.read().routes().front().ids.size(), 254U);

    auto main2 = database(1, 2, 3, 4);
    // The shared id is an asset in the package but a project here, so the check has to compare ids
    // across tables, not table by table.
    main2->exec(fmt::format(
        "INSERT INTO projects (id, status, created_at, name, path) VALUES (x'{:032x}', 0, "
        "'2024-01-01 10:00:00', 'x', '/x')",
        1000 + 249));
    // A separate engine has its own packages, so the route opened above does not get in the way.
    EngineDatabase engine2(main2->pool());
    auto opened = open_package_database(engine2, uid(10), package->pool());
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message().find(fmt::format("(ID 00000000-0000-0000-0000-{:012x} "
                                                        "is in both)",
                                                        1000 + 249)),
              std::string::npos)
        << opened.error().message();
}

TEST(OpenPackageDatabase, AnIdInTwoPackageTablesCountsOnce) {
    auto main = database(1, 2, 3, 4);
    auto package = database(10, 11, 12, 10);  // the person reuses the project's id
    EngineDatabase engine(main->pool());
    base::log::ScopedCapture capture;
    ASSERT_TRUE(open_package_database(engine, uid(10), package->pool()).ok());
    // The four rows carry the ids 10, 11, 12 and 10, which leaves three distinct ones.
    EXPECT_TRUE(capture->contains(fmt::format("Routing 3 IDs to package {}", uid(10))));
}

TEST(OpenPackageDatabase, ABrokenPackageDatabaseIsNotRouted) {
    auto main = database(1, 2, 3, 4);
    auto package = database(10, 11, 12, 13);
    package->exec("PRAGMA foreign_keys=OFF; DROP TABLE people");
    EngineDatabase engine(main->pool());
    auto opened = open_package_database(engine, uid(10), package->pool());
    ASSERT_FALSE(opened.ok());
    // With the people table gone the ids cannot be read completely. The opening fails as a whole,
    // since a route with part of the ids would send the rest to the main database.
    EXPECT_EQ(opened.error().message(), "Failed to index the package database");
    EXPECT_EQ(engine.packages.size(), 0U);
}

}  // namespace
}  // namespace tavo::engine::db::package_database_test
