// The people operator over a main database and a mounted package: which database each
// call reads, the statuses of its errors, and that a rename without a name writes nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/operators/operator_bundle.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::operators {
namespace {

using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

// Main: project 1 with photo 10, person 50 (faces 40, 41 on photo 10). Package: project 2
// with photo 20, person 60 (face 42 on photo 20).
class PeopleOperatorTest : public ::testing::Test {
  protected:
    // The expected counts follow from these rows: person 50 has two faces (40 and 41) and person
    // 60 has one (42). The ids differ between the two databases, so an answer shows which one was
    // read.
    void SetUp() override {
        main.project(1);
        main.asset(10, 1);
        main.exec("INSERT INTO people (id, name) VALUES (" + lit(50) + ", 'Anna')");
        add_face(main, 40, 10, 50);
        add_face(main, 41, 10, 50);
        package.project(2, ", project_type", ", 2");
        package.asset(20, 2);
        package.exec("INSERT INTO people (id, name) VALUES (" + lit(60) + ", 'Bao')");
        add_face(package, 42, 20, 60);
        // The last argument lists the ids the package answers for. Photo 20 must be among them,
        // since people_for_asset() is given a photo and no project. A fatal failure here keeps the
        // test body from running.
        ASSERT_TRUE(registry->packages.add(uid(2), package.pool(), {uid(2), uid(20)}).ok());
    }
    // Each face gets the same box and class, because the tests compare ids and counts and not
    // positions.
    static void add_face(TestDb& db, int n, int asset, int person) {
        db.exec(fmt::format(
            "INSERT INTO faces (id, asset_id, person_id, xmin, xmax, ymin, ymax, objness, class) "
            "VALUES ({}, {}, {}, 0.25, 0.5, 0.25, 0.75, 1, 1)",
            lit(n), lit(asset), lit(person)));
    }

    // main comes before registry and registry before op, as each is built from the one above it.
    TestDb main;
    TestDb package;
    std::shared_ptr<engine::db::EngineDatabase> registry =
        std::make_shared<engine::db::EngineDatabase>(main.pool());
    PeopleOperator op{registry};
};

TEST_F(PeopleOperatorTest, ReadsComeFromTheDatabaseThatHoldsTheId) {
    auto main_people = op.all_with_counts(uid(1));
    ASSERT_TRUE(main_people.ok()) << main_people.error().chain();
    ASSERT_EQ(main_people->size(), 1u);
    EXPECT_EQ(main_people->at(0).person.id, uid(50));
    EXPECT_EQ(main_people->at(0).count, 2);

    auto packaged = op.get_with_count(uid(2), uid(60));
    ASSERT_TRUE(packaged.ok()) << packaged.error().chain();
    EXPECT_EQ(packaged->person.name, "Bao");
    EXPECT_EQ(packaged->count, 1);

    // No project is passed here, so the database has to be found through the photo's own id.
    auto on_photo = op.people_for_asset(uid(20));
    ASSERT_TRUE(on_photo.ok()) << on_photo.error().chain();
    ASSERT_EQ(on_photo->size(), 1u);
    EXPECT_EQ(on_photo->at(0).person.id, uid(60));

    auto faces = op.faces_for_person(uid(2), uid(60));
    ASSERT_TRUE(faces.ok());
    ASSERT_EQ(faces->size(), 1u);
    EXPECT_EQ(faces->at(0).id, uid(42));
    // A person of another project has no faces here, and that is no error.
    auto none = op.faces_for_person(uid(1), uid(60));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST_F(PeopleOperatorTest, MissingPersonsAre404WithTheLookupAsCause) {
    // Person 60 does exist, but in the package. Asked for under project 1 the lookup goes to the
    // main database and misses, and the three calls must report that miss alike.
    const std::string message = "Could not find person with id " + uid(60).to_hyphenated();
    auto error_of = [](const auto& result) {
        EXPECT_FALSE(result.ok());
        return result.ok() ? base::Error("no error") : result.error();
    };
    const base::Error errors[] = {
        error_of(op.get(uid(1), uid(60))),
        error_of(op.get_with_count(uid(1), uid(60))),
        error_of(op.update(uid(1), data::PersonUpdate{uid(60), std::string("X")})),
    };
    for (const auto& e : errors) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.status(), 404);
        // The lookup's own error stays attached below the message, so the log can show why the
        // person was not found.
        EXPECT_NE(e.cause(), nullptr);
    }
}

TEST_F(PeopleOperatorTest, AnUnreadableDatabaseIsNoMissingPerson) {
    // Person 50 is in the database, but queries on the table now fail. The message is the same as
    // for a missing person; what sets the two apart is the status, which must be empty and not
    // 404, as the client asked for nothing wrong.
    main.exec("ALTER TABLE people RENAME TO people_gone");
    const std::string message = "Could not find person with id " + uid(50).to_hyphenated();
    auto error_of = [](const auto& result) {
        EXPECT_FALSE(result.ok());
        return result.ok() ? base::Error("no error") : result.error();
    };
    const base::Error errors[] = {
        error_of(op.get(uid(1), uid(50))),
        error_of(op.get_with_count(uid(1), uid(50))),
        error_of(op.update(uid(1), data::PersonUpdate{uid(50), std::string("X")})),
    };
    for (const auto& e : errors) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.status(), std::nullopt) << e.chain();
        ASSERT_NE(e.cause(), nullptr);
    }
    // The list call words its error differently, and it too carries no status.
    const auto all = op.all_with_counts(uid(1));
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().message(), "Couldn't fetch people");
    EXPECT_EQ(all.error().status(), std::nullopt);
}

TEST_F(PeopleOperatorTest, UpdateRenamesOnlyWhenANameIsGivenAndRefusesPackages) {
    // An update without a name still answers with the stored person.
    auto same = op.update(uid(1), data::PersonUpdate{uid(50), std::nullopt});
    ASSERT_TRUE(same.ok()) << same.error().chain();
    EXPECT_EQ(same->name, "Anna");
    // Read back from the table, since the returned person alone would not show what was written.
    EXPECT_EQ(main.text("SELECT name FROM people WHERE id = " + lit(50)), "Anna");

    auto renamed = op.update(uid(1), data::PersonUpdate{uid(50), std::string("Anne")});
    ASSERT_TRUE(renamed.ok()) << renamed.error().chain();
    EXPECT_EQ(renamed->name, "Anne");
    EXPECT_EQ(main.text("SELECT name FROM people WHERE id = " + lit(50)), "Anne");

    // The package refuses with 409 even though person 60 exists there, and the last check shows
    // that its row kept the old name.
    auto packaged = op.update(uid(2), data::PersonUpdate{uid(60), std::string("X")});
    ASSERT_FALSE(packaged.ok());
    EXPECT_EQ(packaged.error().message(),
              "Project " + uid(2).to_hyphenated() + " is a read-only package");
    EXPECT_EQ(packaged.error().status(), 409);
    EXPECT_EQ(package.text("SELECT name FROM people WHERE id = " + lit(60)), "Bao");
}

}  // namespace
}  // namespace tavo::engine::operators
