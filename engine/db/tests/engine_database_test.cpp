/*
 * Exercises the choice of a database by row id: an engine over one main pool, plus packages
 * registered with a pool and the set of ids they answer for. Every test database stores its own
 * name, so a test asks for a connection by id and compares the name it reads back. The cases cover
 * precedence between packages, removal, exhausted pools and the listing that joins all databases.
 * A package counts only once a test has added it; creating its database is not enough.
 */
#include "engine/db/engine_database.hpp"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/tests/test_db.hpp"

namespace tavo::engine::db {
namespace {

using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// Which database a connection reaches: the name each test database keeps in `marker`.
std::string reached(::tavo::db::PooledConnection& conn) {
    return ::tavo::db::testing::text(*conn, "SELECT name FROM marker");
}

// A database with a marker naming it, and rows whose ids are the given numbers: a project,
// an asset of it, a face of the asset and a person.
std::unique_ptr<TestDb> database(const std::string& name, int project, int asset, int face,
                                 int person,
                                 ::tavo::db::DbPoolOptions options = TestDb::small_pool()) {
    auto db = std::make_unique<TestDb>(options);
    db->exec("CREATE TABLE marker (name TEXT); INSERT INTO marker VALUES ('" + name + "')");
    // Parents go in before children: the asset names the project and the face names the asset.
    db->project(project);
    db->asset(asset, project);
    db->exec(
        fmt::format("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) "
                    "VALUES ({}, {}, 0, 1, 0, 1, 1, 1)",
                    lit(face), lit(asset)));
    db->exec(fmt::format("INSERT INTO people (id, name) VALUES ({}, 'Anna')", lit(person)));
    return db;
}

class RoutingTest : public ::testing::Test {
  protected:
    // Person 4 is in both databases on purpose, so that one id can be claimed by either. The
    // package is built here but left unregistered; each test adds it with the ids it needs.
    RoutingTest()
        : main(database("main", 1, 2, 3, 4)),
          package_a(database("a", 10, 11, 12, 4)),
          engine(main->pool()) {}

    // Uses EXPECT because an ASSERT cannot return from a function that yields a string. On failure
    // the returned text matches no marker, so the caller's comparison fails too.
    std::string route(int id) {
        auto conn = db_conn_for_project(engine, uid(id));
        EXPECT_TRUE(conn.ok()) << conn.error().chain();
        return conn.ok() ? reached(*conn) : "<error>";
    }

    // Members are initialised in this order and destroyed in reverse: the engine takes the main
    // pool in its constructor, so it has to stay below the databases.
    std::unique_ptr<TestDb> main;
    std::unique_ptr<TestDb> package_a;
    EngineDatabase engine;
};

TEST_F(RoutingTest, WithoutPackagesEveryIdReachesTheMainDatabase) {
    EXPECT_EQ(route(1), "main");
    // Id 11 has a row in the package database, but an unregistered package is not consulted. Id 99
    // has no row anywhere and still gets the main database, so routing is no proof that a row
    // exists.
    EXPECT_EQ(route(11), "main");
    EXPECT_EQ(route(99), "main");
}

TEST_F(RoutingTest, EveryRowIdOfAnOpenPackageReachesIt) {
    // The person id 4 is also a person of the main database: the package answers for it.
    ASSERT_TRUE(
        engine.packages.add(uid(10), package_a->pool(), {uid(10), uid(11), uid(12), uid(4)}).ok());
    for (int id : {10, 11, 12, 4}) EXPECT_EQ(route(id), "a") << id;
    EXPECT_EQ(route(1), "main");
    EXPECT_EQ(route(99), "main");
}

TEST_F(RoutingTest, APackageWithoutIdsNeverAnswers) {
    auto empty = database("empty", 20, 21, 22, 23);
    // The project id passed first only names the package. With an empty id set even that id, 20,
    // is not routed to it.
    ASSERT_TRUE(engine.packages.add(uid(20), empty->pool(), {}).ok());
    EXPECT_EQ(engine.packages.size(), 1u);
    EXPECT_EQ(route(20), "main");
}

TEST_F(RoutingTest, AnIdTwoPackagesHoldIsAnsweredByTheOneRegisteredFirst) {
    // Asset 11 exists in both packages, while the other ids passed below belong to one of them.
    auto package_b = database("b", 30, 11, 32, 33);
    ASSERT_TRUE(engine.packages.add(uid(10), package_a->pool(), {uid(10), uid(11), uid(12)}).ok());
    ASSERT_TRUE(engine.packages.add(uid(30), package_b->pool(), {uid(30), uid(11), uid(32)}).ok());
    EXPECT_EQ(engine.packages.size(), 2u);
    EXPECT_EQ(route(11), "a");
    EXPECT_EQ(route(30), "b");
    EXPECT_EQ(route(32), "b");
    engine.packages.remove(uid(10));
    // The second claim on 11 was hidden, not dropped: removing the first package brings it to
    // light.
    EXPECT_EQ(route(11), "b");
}

TEST_F(RoutingTest, TheSameProjectCannotBeOpenedTwice) {
    ASSERT_TRUE(engine.packages.add(uid(10), package_a->pool(), {uid(10)}).ok());
    auto again = engine.packages.add(uid(10), package_a->pool(), {uid(10), uid(11)});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().status(), 409);
    EXPECT_EQ(again.error().message(), fmt::format("Project {} is already open", uid(10)));
    // The refused call also offered id 11. It still reaches the main database, so a refusal adds
    // no ids to the route already open.
    EXPECT_EQ(route(11), "main");
}

TEST_F(RoutingTest, RemovingAPackageKeepsTheOthersInOrderAndOldConnectionsWork) {
    auto package_b = database("b", 30, 31, 32, 33);
    auto package_c = database("c", 40, 41, 42, 43);
    ASSERT_TRUE(engine.packages.add(uid(10), package_a->pool(), {uid(10)}).ok());
    ASSERT_TRUE(engine.packages.add(uid(30), package_b->pool(), {uid(30), uid(31)}).ok());
    ASSERT_TRUE(engine.packages.add(uid(40), package_c->pool(), {uid(40)}).ok());

    // Taken before the removal and kept across it, to show that removing a route leaves a
    // connection already handed out usable.
    auto held = db_conn_for_project(engine, uid(31));
    ASSERT_TRUE(held.ok());
    engine.packages.remove(uid(30));
    engine.packages.remove(uid(99));  // not open: nothing happens

    EXPECT_EQ(route(31), "main");
    EXPECT_EQ(reached(*held), "b");
    const auto guard = engine.packages.read();
    ASSERT_EQ(guard.routes().size(), 2u);
    EXPECT_EQ(guard.routes()[0].project_id, uid(10));
    EXPECT_EQ(guard.routes()[1].project_id, uid(40));
}

TEST_F(RoutingTest, AnExhaustedPackagePoolDoesNotFallBackToTheMainDatabase) {
    ::tavo::db::DbPoolOptions one = TestDb::small_pool();
    one.pool.max_size = 1;
    // Long enough for the fixture to open its one connection on a busy machine.
    one.pool.connection_timeout = std::chrono::seconds(1);
    auto small = database("small", 50, 51, 52, 53, one);
    ASSERT_TRUE(engine.packages.add(uid(50), small->pool(), {uid(50), uid(51)}).ok());
    // The fixture holds the package's only connection.
    auto conn = db_conn_for_project(engine, uid(51));
    // The id belongs to the package, so its failure is reported; a connection to the main database
    // would give answers from the wrong data.
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "Failed to get a package DB connection");
    // The pool's own error stays below the routing message as its cause.
    ASSERT_NE(conn.error().cause(), nullptr);
    // Other ids are still served.
    EXPECT_EQ(route(1), "main");
}

// Builds its own main database because the fixture's is created with the default small pool.
TEST(Routing, AnExhaustedMainPoolFailsWithItsOwnMessage) {
    ::tavo::db::DbPoolOptions one = TestDb::small_pool();
    one.pool.max_size = 1;
    // Long enough for the fixture to open its one connection on a busy machine.
    one.pool.connection_timeout = std::chrono::seconds(1);
    TestDb main(one);
    EngineDatabase engine(main.pool());
    auto conn = db_conn_for_project(engine, uid(1));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "Failed to get a DB connection");
}

TEST_F(RoutingTest, TheListingHasTheMainProjectsThenEachPackages) {
    auto package_b = database("b", 30, 31, 32, 33);
    // Registered as 30 and then 10, so the expected order 1, 30, 10 can come only from
    // registration, not from sorting ids.
    ASSERT_TRUE(engine.packages.add(uid(30), package_b->pool(), {uid(30)}).ok());
    ASSERT_TRUE(engine.packages.add(uid(10), package_a->pool(), {uid(10)}).ok());
    auto projects = list_all_projects(engine);
    ASSERT_TRUE(projects.ok()) << projects.error().chain();
    ASSERT_EQ(projects->size(), 3u);
    EXPECT_EQ((*projects)[0].id, uid(1));
    EXPECT_EQ((*projects)[1].id, uid(30));
    EXPECT_EQ((*projects)[2].id, uid(10));
    for (const auto& p : *projects) EXPECT_EQ(p.asset_count, 1);

    // One unreadable row in one package fails the whole listing; the package is not silently
    // skipped.
    package_a->exec("UPDATE projects SET project_type = 7");
    auto broken = list_all_projects(engine);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().chain(),
              "Failed to load projects from database: Unknown ProjectType value 7");
}

}  // namespace
}  // namespace tavo::engine::db
