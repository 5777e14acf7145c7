// The assets operator on temporary databases: which database each call reads, the
// lookups and their errors, the write guards, the pause of the scan engine and the file
// row updates; and the faces operator's reads of faces and assessments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "engine/scan/scanner/tests/paused_scanner.hpp"
#include "query/faces.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::operators::assets_operator_test {
namespace {

using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using http::testing::run_sync;

using scan::scanner::testing::scanner_with_pause;

// Drives the assets and faces operators against two temporary databases that share one
// EngineDatabase registry. The main database holds project 1 with photo 10, the package holds
// project 30 with photo 31, and the first id of a call settles which of the two answers. The
// constructor fills both and registers the package, so each test starts from the same rows. Tests
// provoke read errors by renaming a table and rename it back where later steps need it. The pause
// test watches the receiving end of the channel that the operator's scanner sends into.
struct AssetsOperatorTest : ::testing::Test {
    AssetsOperatorTest() : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())) {
        // The receiver has to outlive the constructor: it moves into pause_rx, where a test can
        // take a sent barrier or drop the receiver to close the channel.
        auto [tx, rx] = base::mpsc::bounded<std::shared_ptr<scan::PauseBarrier>>(1);
        pause_rx.emplace(std::move(rx));
        // Only the sending half of this channel is kept. Its receiver goes with the temporary
        // pair, so no test can look at the requests sent there.
        op = std::make_shared<AssetsOperator>(
            registry, scanner_with_pause(std::move(tx)), nullptr,
            base::mpsc::unbounded<scan::scanner::AssetsRequest>().first);
        faces = std::make_shared<FacesOperator>(registry);
        main.project(1);
        main.asset(10, 1, "/main/IMG_10");
        package.project(30, ", project_type", ", 2");
        package.asset(31, 30, "/package/IMG_31");
        package.exec("INSERT INTO files (id, asset_id, path, type) VALUES (" + lit(70) + ", " +
                     lit(31) + ", '/package/IMG_31.CR3', 1)");
        main.exec("INSERT INTO files (id, asset_id, path, type) VALUES (" + lit(71) + ", " +
                  lit(10) + ", '/main/IMG_10.CR3', 1)");
        // The project id and the photo id are both registered, because tests reach the package by
        // either one: photo 31 in the lookups, project 30 in the write guard.
        EXPECT_TRUE(registry->packages.add(uid(30), package.pool(), {uid(30), uid(31)}).ok());
    }
    // Must stay declared before registry: members are built in declaration order, and the registry
    // is built from main.pool().
    TestDb main;
    TestDb package;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    // Optional so that a test can destroy the receiver while the operator lives on, which is how a
    // stopped scan engine is played.
    std::optional<base::mpsc::Receiver<std::shared_ptr<scan::PauseBarrier>>> pause_rx;
    std::shared_ptr<AssetsOperator> op;
    std::shared_ptr<FacesOperator> faces;
};

TEST_F(AssetsOperatorTest, EachCallReadsTheDatabaseOfItsFirstId) {
    // Photo 31 exists in the package alone and photo 10 in the main database alone, so a lookup
    // sent to the wrong database would find nothing.
    EXPECT_EQ(op->asset(uid(31))->path, "/package/IMG_31");
    EXPECT_EQ(op->asset(uid(10))->path, "/main/IMG_10");
    EXPECT_EQ(op->files_for_asset(uid(31))->size(), 1u);

    struct Case {
        std::vector<base::Uuid> ids;
        std::vector<base::Uuid> found;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{uid(31), uid(10)}, {uid(31)}},  // the package decides; photo 10 is not in it
        {{uid(10), uid(31)}, {uid(10)}},
    };
    for (const auto& c : cases) {
        // The empty list has no first id to choose a database by; it must still succeed, with an
        // empty result.
        auto assets = op->assets_by_ids(c.ids);
        ASSERT_TRUE(assets.ok()) << assets.error().chain();
        std::vector<base::Uuid> got;
        for (const auto& a : *assets) got.push_back(a.id);
        EXPECT_EQ(got, c.found);
        auto files = op->files_for_assets(c.ids);
        ASSERT_TRUE(files.ok()) << files.error().chain();
        // Each photo has one file row (70 for photo 31, 71 for photo 10), so the number of files
        // equals the number of photos found.
        EXPECT_EQ(files->size(), c.found.size());
    }
}

TEST_F(AssetsOperatorTest, LongListsAreReadInRunsAndJoined) {
    main.asset(11, 1, "/main/IMG_11");
    main.asset(12, 1, "/main/IMG_12");
    // 201 ids leave a single id for the second run; 450 ids make runs of 200, 200 and 50.
    for (const std::size_t n : {201u, 450u}) {
        std::vector<base::Uuid> ids;
        for (std::size_t i = 0; i < n; ++i) {
            // Filler ids that match no photo. The index goes into the last two bytes to keep them
            // distinct: i = 300 is 0x012c, so b[14] is 0x01 and b[15] is 0x2c.
            base::Uuid::Bytes b{};
            b[0] = 0xee;
            b[14] = static_cast<std::uint8_t>(i >> 8);
            b[15] = static_cast<std::uint8_t>(i);
            ids.emplace_back(b);
        }
        // The first and the last id of the first run of 200, and the last id of all (in a
        // later run).
        ids[0] = uid(10);
        ids[199] = uid(11);
        // For n = 201 this is index 200, the only id of the second run, so a lost short last run
        // would show up as a missing photo 12.
        ids[n - 1] = uid(12);
        auto assets = op->assets_by_ids(ids);
        ASSERT_TRUE(assets.ok()) << assets.error().chain();
        std::vector<base::Uuid> got;
        for (const auto& a : *assets) got.push_back(a.id);
        // The order across runs is left open, but a photo returned twice would fail as surely as a
        // missing one.
        EXPECT_THAT(got, UnorderedElementsAre(uid(10), uid(11), uid(12))) << n;
    }
}

TEST_F(AssetsOperatorTest, LookupErrors) {
    auto missing = op->asset(uid(99));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().status(), 404);
    EXPECT_EQ(missing.error().message(),
              "Failed to fetch data for asset " + uid(99).to_hyphenated());

    // A database that cannot be read is no 404.
    main.exec("ALTER TABLE assets RENAME TO assets_gone");
    auto broken = op->asset(uid(10));
    ASSERT_FALSE(broken.ok());
    EXPECT_FALSE(broken.error().status().has_value());
    EXPECT_EQ(broken.error().message(),
              "Failed to fetch data for asset " + uid(10).to_hyphenated());
    // The message counts the ids asked for, not the rows: 11 and 12 were never inserted, yet it
    // says 3.
    auto many = op->assets_by_ids(std::vector{uid(10), uid(11), uid(12)});
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().message(), "Couldn't fetch 3 assets by id");
    main.exec("ALTER TABLE assets_gone RENAME TO assets");

    main.exec("ALTER TABLE files RENAME TO files_gone");
    EXPECT_EQ(op->files_for_asset(uid(10)).error().message(),
              "Couldn't fetch files for asset " + uid(10).to_hyphenated());
    EXPECT_EQ(op->files_for_assets(std::vector{uid(10)}).error().message(),
              "Couldn't fetch files for assets");
    main.exec("ALTER TABLE files_gone RENAME TO files");

    for (const auto& [table, text] : std::vector<std::pair<std::string, std::string>>{
             {"objects", "Couldn't fetch objects for asset "},
             {"animals", "Couldn't fetch animals for asset "},
             {"bodies", "Couldn't fetch bodies for asset "},
             {"duplicate_assessments", "Couldn't fetch duplicate assessments for asset "}}) {
        // Every round uses the same spare name, so the table has to be renamed back at the end of
        // the round or the next rename would collide.
        main.exec("ALTER TABLE " + table + " RENAME TO gone");
        // A placeholder: exactly one of the four branches below fits the table of this round and
        // replaces it.
        base::Error error("");
        if (table == "objects") error = op->objects(uid(10)).error();
        if (table == "animals") error = op->animals(uid(10)).error();
        if (table == "bodies") error = op->bodies(uid(10)).error();
        if (table == "duplicate_assessments") error = op->duplicate_assessments(uid(10)).error();
        EXPECT_EQ(error.message(), text + uid(10).to_hyphenated());
        main.exec("ALTER TABLE gone RENAME TO " + table);
    }
}

TEST_F(AssetsOperatorTest, WriteGuards) {
    EXPECT_TRUE(op->check_project_writable(uid(1)).ok());
    // No project 77 exists. The guard refuses read-only packages and does not check that the
    // project is there.
    EXPECT_TRUE(op->check_project_writable(uid(77)).ok());
    auto refused = op->check_project_writable(uid(30));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status(), 409);

    {
        auto conn = op->conn_for(uid(31));
        ASSERT_TRUE(conn.ok());
        // The guard reads through the connection it is given, so that one must belong to the
        // photo's own database. The first star unwraps the Result, the second the connection
        // handle.
        auto guarded = AssetsOperator::ensure_asset_project_writable(**conn, uid(31));
        ASSERT_FALSE(guarded.ok());
        EXPECT_EQ(guarded.error().status(), 409);
        EXPECT_THAT(guarded.error().message(), HasSubstr("is a read-only package"));
    }
    auto conn = op->conn_for(uid(10));
    ASSERT_TRUE(conn.ok());
    EXPECT_TRUE(AssetsOperator::ensure_asset_project_writable(**conn, uid(10)).ok());
    // A photo without a row passes too; only a failed read or a read-only package is refused.
    EXPECT_TRUE(AssetsOperator::ensure_asset_project_writable(**conn, uid(99)).ok());
    ASSERT_TRUE((**conn).exec("ALTER TABLE assets RENAME TO assets_gone").ok());
    auto unreadable = AssetsOperator::ensure_asset_project_writable(**conn, uid(10));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "Couldn't fetch asset " + uid(10).to_hyphenated());
    // No status here, unlike the 409 of a refusal, so callers can tell a broken database from a
    // read-only package.
    EXPECT_FALSE(unreadable.error().status().has_value());
    ASSERT_TRUE((**conn).exec("ALTER TABLE assets_gone RENAME TO assets").ok());
}

TEST_F(AssetsOperatorTest, PauseHoldsTheScanEngineUntilTheGuardGoes) {
    {
        auto guard = run_sync(op->pause_scanning());
        ASSERT_TRUE(guard.ok()) << guard.error().chain();
        // The barrier is already in the channel when pause_scanning returns, so try_recv finds it
        // without waiting.
        auto sent = pause_rx->try_recv();
        ASSERT_TRUE(sent.ok());
        EXPECT_NE(*sent, nullptr);
    }
    pause_rx.reset();  // the scan engine stops listening
    auto refused = run_sync(op->pause_scanning());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "failed to send the scan engine pause signal");
}

TEST_F(AssetsOperatorTest, FileChangesetsRunInOrderAndStopAtTheFirstFailure) {
    // Row 72 starts with a time, so the NULL found later can only come from the change.
    main.exec("INSERT INTO files (id, asset_id, path, type, modified) VALUES (" + lit(72) + ", " +
              lit(10) + ", '/main/IMG_10.JPG', 2, '2024-01-01 00:00:00')");
    auto conn = op->conn_for(uid(10));
    ASSERT_TRUE(conn.ok());
    // An empty list of changes succeeds, whereas a single change with no fields set is an error.
    EXPECT_TRUE(AssetsOperator::apply_file_changesets(**conn, {}).ok());

    const auto time = base::parse_timestamp("2024-05-01 12:30:45.5");
    ASSERT_TRUE(time.ok());
    // The last field has three states: nullopt leaves the time alone, an optional holding a time
    // writes it, and an empty inner optional writes NULL.
    const std::vector<FileChangeset> changes = {
        {uid(71), std::string("/moved/IMG_10.CR3"), std::optional<base::Timestamp>(*time)},
        {uid(72), std::nullopt, std::optional<base::Timestamp>()},
    };
    ASSERT_TRUE(AssetsOperator::apply_file_changesets(**conn, changes).ok());
    EXPECT_EQ(main.text("SELECT path || '|' || modified FROM files WHERE id = " + lit(71)),
              "/moved/IMG_10.CR3|2024-05-01 12:30:45.500");
    EXPECT_EQ(main.integer("SELECT modified IS NULL FROM files WHERE id = " + lit(72)), 1);
    EXPECT_EQ(main.text("SELECT path FROM files WHERE id = " + lit(72)), "/main/IMG_10.JPG");

    // An empty change fails before any SQL; the ones after a failure are not run.
    const std::vector<FileChangeset> stop = {
        {uid(71), std::string("/a.CR3"), std::nullopt},
        {uid(72), std::nullopt, std::nullopt},
        {uid(71), std::string("/b.CR3"), std::nullopt},
    };
    auto failed = AssetsOperator::apply_file_changesets(**conn, stop);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "There are no changes to save. This query cannot be built");
    // The first change stays in place: it is neither rolled back by the failure of the second nor
    // overwritten by the third.
    EXPECT_EQ(main.text("SELECT path FROM files WHERE id = " + lit(71)), "/a.CR3");
}

TEST_F(AssetsOperatorTest, TheLivePreviewSlotKeepsTheLastPhoto) {
    EXPECT_FALSE(op->live_preview().has_value());
    op->mark_live_preview(uid(10));
    op->mark_live_preview(uid(31));
    // Reading the slot does not empty it; the next line reads it again.
    ASSERT_TRUE(op->live_preview().has_value());
    EXPECT_EQ(op->live_preview()->asset_id, uid(31));
}

TEST_F(AssetsOperatorTest, FacesOperatorReadsFacesAndTheRowsThatExist) {
    data::Face a;
    a.id = uid(90);
    a.asset_id = uid(10);
    // Copied from a so that both faces belong to photo 10; only the id differs.
    data::Face b = a;
    b.id = uid(91);
    ASSERT_TRUE(query::faces::insert_faces(*main.conn(), std::vector{a, b}).ok());
    data::EyeAssessment eye{uid(92), uid(90)};
    ASSERT_TRUE(query::faces::insert_eye_assessments(*main.conn(), std::vector{eye}).ok());

    auto got = faces->faces(uid(10));
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(got->size(), 2u);
    EXPECT_TRUE(faces->faces(uid(99))->empty());

    // Face b has no eye assessment: only a's row comes back, no error.
    auto eyes = faces->eye_assessments(*got);
    ASSERT_TRUE(eyes.ok()) << eyes.error().chain();
    ASSERT_EQ(eyes->size(), 1u);
    EXPECT_EQ(eyes->front(), eye);
    EXPECT_TRUE(faces->looking_down_assessments({})->empty());

    main.exec("ALTER TABLE mouth_assessments RENAME TO gone");
    auto mouths = faces->mouth_assessments(std::vector{a});
    ASSERT_FALSE(mouths.ok());
    // The faces are named in their debug form; the failed read is answered 404.
    EXPECT_EQ(mouths.error().message(),
              "Could not retrieve mouth assessment for faces [Face { id: Uuid { wrapped: " +
                  uid(90).to_hyphenated() +
                  " }, asset_id: Uuid { wrapped: " + uid(10).to_hyphenated() +
                  " }, xmin: 0.0, xmax: 0.0, ymin: 0.0, ymax: 0.0, objness: 0.0, class: 0.0, "
                  "background: false, tracking_id: None, body_id: None, context: None, "
                  "description: None, eye_icon: None, eye_icon_color: None, assessment_rating: "
                  "None, person_id: None, area_px: None }]");
    // Unlike the photo lookup above, where a broken table leaves the status unset, this read
    // answers 404 even though the cause in the chain is a missing table.
    EXPECT_EQ(mouths.error().status(), 404);
    EXPECT_THAT(mouths.error().chain(), ::testing::HasSubstr("no such table"));
    main.exec("ALTER TABLE faces RENAME TO faces_gone");
    EXPECT_EQ(faces->faces(uid(10)).error().message(),
              "Couldn't fetch faces for asset " + uid(10).to_hyphenated());
}

}  // namespace
}  // namespace tavo::engine::operators::assets_operator_test
