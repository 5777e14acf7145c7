/*
 * Exercises the projects operator as a whole: deleting, reading, paging, listing, duplicate
 * groups, covers and the active project. The fixture builds it over a temporary main database and
 * keeps the receiving ends of its watch and styled-render channels, so a test can read what was
 * sent or drop an end to play a stopped service. Some tests mount further databases as packages.
 * Others hold the write lock, occupy connections or commit from a second thread while the operator
 * lists, to check that listings neither wait nor mix two commits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/sqlite.hpp"
#include "db/tests/test_support.hpp"
#include "engine/cache/project_cover.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "engine/util/project_uploads.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

// A scanner handle over channels of the test's own; the test holds the watcher's end.
std::shared_ptr<scan::scanner::Scanner> scanner_with_watcher(
    std::optional<base::mpsc::Receiver<scan::WatchCmd>>& watcher) {
    // One place is enough for the single Unwatch of a delete, and the tests read it afterwards.
    auto [watch_tx, watch_rx] = base::mpsc::bounded<scan::WatchCmd>(1);
    // The receiver goes to the caller, which decides how long the watcher is alive; dropping it
    // later makes the unwatch fail.
    watcher.emplace(std::move(watch_rx));
    return std::make_shared<scan::scanner::Scanner>(scan::scanner::ScannerChannels{
        {},
        base::mpsc::unbounded<scan::ProjectScanRequest>().first,
        std::move(watch_tx),
        base::watch::channel(scan::ScanOrder{}).first,
        base::mpsc::bounded<std::shared_ptr<scan::PauseBarrier>>(1).first,
        std::make_shared<scan::MountedDrives>(),
        base::broadcast::channel<scan::DriveEvent>(8).first});
}

// The order of the members counts. registry is built from main, and scanner_with_watcher() fills
// watcher while scanner is being initialised, so watcher has to be declared, and thus constructed,
// before scanner. op comes last and is destroyed first, as its callback writes to
// pre_edit_removed.
struct ProjectsOperatorFixture : ::testing::Test {
    ProjectsOperatorFixture()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          scanner(scanner_with_watcher(watcher)) {
        auto [tx, rx] = base::mpsc::unbounded<base::Uuid>();
        styled_rx.emplace(std::move(rx));
        // The covers folder is not made here: the operator's constructor makes it, and the tests
        // that write a cover file by hand depend on that.
        op = std::make_shared<ProjectsOperator>(registry, scanner, dir.path() / "covers", nullptr,
                                                std::move(tx), nullptr,
                                                [this](const base::Uuid& id) -> base::Result<void> {
                                                    pre_edit_removed.push_back(id);
                                                    return {};
                                                });
    }
    ::tavo::db::testing::TempDir dir;
    TestDb main;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::optional<base::mpsc::Receiver<scan::WatchCmd>> watcher;
    std::shared_ptr<scan::scanner::Scanner> scanner;
    std::optional<base::mpsc::Receiver<base::Uuid>> styled_rx;
    std::vector<base::Uuid> pre_edit_removed;
    std::shared_ptr<ProjectsOperator> op;
};

TEST_F(ProjectsOperatorFixture, DeletingAProjectClearsItsRowsWatchRendersCoverAndPreEditData) {
    main.project(1);
    main.asset(2, 1);
    const fs::path cover = cache::project_cover_file(dir.path() / "covers", uid(1));
    // Any content will do; the test asks just whether the file is still there after the delete.
    std::ofstream(cover) << "jpeg";

    ASSERT_TRUE(op->delete_project(uid(1)).ok());
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects"), 0);
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 0);
    // The command must already be in the channel when delete_project() returns, since try_recv()
    // does not wait.
    auto unwatch = watcher->try_recv();
    ASSERT_TRUE(unwatch.ok());
    EXPECT_EQ(unwatch.value().kind, scan::WatchCmd::Kind::Unwatch);
    EXPECT_EQ(unwatch.value().project_id, uid(1));
    // The styled-render queue carries project ids, and the deleted project's id is sent there as
    // well.
    auto warm = styled_rx->try_recv();
    ASSERT_TRUE(warm.ok());
    EXPECT_EQ(warm.value(), uid(1));
    EXPECT_FALSE(fs::exists(cover));
    EXPECT_EQ(pre_edit_removed, std::vector<base::Uuid>{uid(1)});

    // Once the row is gone the project is unknown, so a repeated delete answers 404 instead of
    // succeeding quietly.
    auto again = op->delete_project(uid(1));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().status(), 404);
}

// An upload of the project still running (an AI-metadata or ML-preview upload) is stopped
// first: the delete waits until it has ended, and only then do the rows go.
TEST_F(ProjectsOperatorFixture, DeletingAProjectStopsItsUploadsAndWaitsForThemBeforeItsRowsGo) {
    main.project(1);
    main.asset(2, 1);
    auto uploads = std::make_shared<util::ProjectUploads>();
    // The test and the operator share this one register of uploads, which is how the delete can
    // see the claim taken below.
    op->set_ai_metadata_upload(AiMetadataUploadServices{{}, nullptr, nullptr, {}, uploads});
    // Holding the claim stands for a running upload; the upload counts as ended when the claim is
    // released.
    auto claim = uploads->begin(uid(1));
    ASSERT_TRUE(claim);
    // Stays at -1 if the stop never came or no connection could be had, which the final comparison
    // would show.
    std::int64_t projects_when_stopped = -1;
    // Plays the upload. It waits for the stop, counts the projects while still holding the claim,
    // and then lets go. A delete that removed its rows without waiting could make the count 0
    // instead of 1. The stop handle is copied into the lambda, so it does not depend on the claim.
    std::thread upload([&, stop = claim->stop()] {
        const bool stopped = stop.wait_for(std::chrono::seconds(30));
        auto conn = main.pool().get();
        if (stopped && conn.ok())
            projects_when_stopped =
                ::tavo::db::testing::integer(**conn, "SELECT COUNT(*) FROM projects");
        // Must come after the count: from here on the delete is free to remove the rows.
        claim.reset();
    });
    const auto deleted = op->delete_project(uid(1));
    // Joined before the first assertion, because a failed ASSERT returns at once and destroying a
    // thread that is still joinable ends the program. The join also makes the count written by the
    // thread visible here.
    upload.join();
    ASSERT_TRUE(deleted.ok()) << deleted.error().chain();
    EXPECT_EQ(projects_when_stopped, 1);
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects"), 0);
    // A deleted project takes no new uploads: begin() gives no claim for its id any more.
    EXPECT_EQ(uploads->begin(uid(1)), nullptr);
}

TEST_F(ProjectsOperatorFixture, StoppedServicesOnlyLeaveLogLines) {
    main.project(1);
    // Destroying the receivers closes both channels, so the operator's sends fail. The delete must
    // succeed regardless, with a warning for the watcher and a debug line for the render service.
    watcher.reset();    // the project watcher is gone
    styled_rx.reset();  // and so is the styled-render service
    base::log::ScopedCapture capture;
    ASSERT_TRUE(op->delete_project(uid(1)).ok());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Failed to unwatch project: "));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Debug,
                          fmt::format("styled-render service is gone; dropping warm request for {}",
                                      uid(1).to_hyphenated())));
}

TEST_F(ProjectsOperatorFixture, ABuildWithoutPackageSessionsRefusesPackages) {
    // The fixture hands the operator nothing to open packages with, so the call is refused with
    // 422 whatever the path is.
    auto opened = op->create_from_package("/tmp/some.dmg");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().status(), 422);
    EXPECT_EQ(opened.error().message(), "This build cannot open packages");
}

TEST_F(ProjectsOperatorFixture, GetCountsPhotosAndAnswers404ForAnUnknownProject) {
    main.project(1);
    main.asset(10, 1);
    main.asset(11, 1);
    auto project = op->get(uid(1));
    ASSERT_TRUE(project.ok()) << project.error().chain();
    EXPECT_EQ(project->id, uid(1));
    EXPECT_EQ(project->asset_count, 2);

    auto missing = op->get(uid(9));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().status(), 404);
    EXPECT_EQ(missing.error().message(), "Project not found");
    // The lookup's error is kept as the cause below the short message the client sees.
    EXPECT_NE(missing.error().cause(), nullptr);

    // A row that cannot be read is not the client's fault.
    main.exec("UPDATE projects SET project_type = 7");
    // The row exists, but 7 is a project type the operator cannot read. The error has no status,
    // unlike the 404 above, and names the project.
    auto unreadable = op->get(uid(1));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().status(), std::nullopt);
    EXPECT_EQ(unreadable.error().message(),
              fmt::format("Failed to load project {}", uid(1).to_hyphenated()));
}

TEST_F(ProjectsOperatorFixture, PackageProjectsAreReadFromTheirOwnDatabaseAndListedLast) {
    TestDb package_a;
    TestDb package_b;
    package_a.project(20, ", project_type", ", 2");
    package_a.asset(21, 20);
    package_b.project(30, ", project_type", ", 2");
    main.project(1);
    main.project(2, ", project_type", ", 1");
    // Project 30 is mounted before project 20 on purpose: the list keeps the order of mounting,
    // and sorting by id would give the reverse.
    ASSERT_TRUE(registry->packages.add(uid(30), package_b.pool(), {uid(30)}).ok());
    ASSERT_TRUE(registry->packages.add(uid(20), package_a.pool(), {uid(20), uid(21)}).ok());

    auto listed = op->all();
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    std::vector<base::Uuid> ids;
    for (const auto& p : *listed) ids.push_back(p.id);
    // Two projects from the main database and one from each package. The packages fill the last
    // two places; the order of the first two is left open.
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[2], uid(30));
    EXPECT_EQ(ids[3], uid(20));
    // The count comes from the package's own database, as photo 21 is not in the main one.
    EXPECT_EQ((*listed)[3].asset_count, 1);

    auto packaged = op->get(uid(20));
    ASSERT_TRUE(packaged.ok()) << packaged.error().chain();
    EXPECT_EQ(packaged->asset_count, 1);
    EXPECT_TRUE(packaged->read_only());

    // One database that cannot be read fails the whole list.
    package_b.exec("UPDATE projects SET project_type = 7");
    // The other databases could still be read, but a shortened list would look as if a project had
    // vanished, so the call fails instead.
    auto broken = op->all();
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(), "Failed to load projects from database");

    // With the unreadable package unmounted the list works again and holds the two projects of the
    // main database.
    registry->packages.remove(uid(20));
    registry->packages.remove(uid(30));
    auto empty_main = op->all();
    ASSERT_TRUE(empty_main.ok());
    EXPECT_EQ(empty_main->size(), 2u);
}

TEST_F(ProjectsOperatorFixture, AssetPagesPutUndatedPhotosFirstAndCountThemAll) {
    main.project(1);
    main.project(2);
    // The expected order is 12, 13, 11, 10. Photo 12 has no capture time and comes first, 13 is
    // the earliest of the dated ones, and 10 and 11 share a time, so their paths decide: a.CR3
    // before b.CR3. Photo 14 belongs to another project and must not be counted.
    main.asset(10, 1, "/p/b.CR3", ", capture_time", ", '2024-01-01 10:00:02'");
    main.asset(11, 1, "/p/a.CR3", ", capture_time", ", '2024-01-01 10:00:02'");
    main.asset(12, 1, "/p/z.CR3");
    main.asset(13, 1, "/p/c.CR3", ", capture_time", ", '2024-01-01 09:00:00'");
    main.asset(14, 2, "/q/a.CR3");
    // Scenes for photos 13 and 10 alone, so the number of scenes on a page tells whether they were
    // picked for the photos of that page.
    main.exec("INSERT INTO scenes (asset_id, scene_id, distill_result, context_type) VALUES (" +
              query::testing::lit(13) + ", 4, 0, 0), (" + query::testing::lit(10) + ", 5, 0, 0)");

    struct Case {
        std::int64_t offset;
        std::int64_t limit;
        std::vector<int> assets;
        std::size_t scenes;
    };
    // The page from offset 1 with limit 2 holds 13 and 11 and so one scene. An offset at or past
    // the end, 4 or 40, gives an empty page and no error.
    const std::vector<Case> cases = {
        {0, 10, {12, 13, 11, 10}, 2},
        {1, 2, {13, 11}, 1},
        {3, 5, {10}, 1},
        {4, 5, {}, 0},
        {40, 5, {}, 0},
    };
    for (const auto& c : cases) {
        auto page = op->asset_page(uid(1), c.offset, c.limit);
        ASSERT_TRUE(page.ok()) << page.error().chain();
        std::vector<base::Uuid> want;
        for (int n : c.assets) want.push_back(uid(n));
        std::vector<base::Uuid> got;
        for (const auto& a : page->assets) got.push_back(a.id);
        EXPECT_EQ(got, want) << "offset " << c.offset;
        EXPECT_EQ(page->scenes.size(), c.scenes) << "offset " << c.offset;
        // The total is that of the project and not of the page, so it is 4 even where the page is
        // empty.
        EXPECT_EQ(page->total, 4) << "offset " << c.offset;
    }
}

TEST_F(ProjectsOperatorFixture, TouchingStampsTheProjectAndAcceptsAnUnknownOne) {
    main.project(1);
    ASSERT_TRUE(op->touch_last_accessed(uid(1)).ok());
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects WHERE last_accessed IS NOT NULL"), 1);
    // There is no project 9, and the touch reports success all the same.
    EXPECT_TRUE(op->touch_last_accessed(uid(9)).ok());

    // A write the database refuses keeps its cause under the operation's own context (the
    // stamp is old, so the touch writes).
    main.exec("UPDATE projects SET last_accessed = '2020-01-01 00:00:00'");
    // RAISE(ABORT) makes each UPDATE of projects fail with this text, which gives the test a
    // database error it can recognise further down.
    main.exec(
        "CREATE TRIGGER refuse_touch BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, "
        "'database is busy elsewhere'); END");
    auto refused = op->touch_last_accessed(uid(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "setting last_accessed");
    EXPECT_EQ(refused.error().status(), std::nullopt);
    // The message names the operation; the database's own words are found in the chain below it.
    EXPECT_THAT(refused.error().chain(), ::testing::HasSubstr("database is busy elsewhere"));

    // Without its table the query for the groups must fail, and the error names the project.
    main.exec("DROP TABLE duplicate_group_assets");
    auto groups = op->duplicate_groups(uid(1));
    ASSERT_FALSE(groups.ok());
    EXPECT_EQ(
        groups.error().message(),
        fmt::format("Failed to load duplicate groups for project {}", uid(1).to_hyphenated()));
}

// A listing while another connection writes (a scan's commit in progress): its stamp does
// not wait for the writer, nor do its reads wait for a connection the writes hold; the stamp
// is written once the writer is done.
TEST_F(ProjectsOperatorFixture, AListingWaitsNeitherForTheWriterNorForItsConnections) {
    main.project(1);
    for (int n = 10; n < 14; ++n) main.asset(n, 1);
    // Polls for up to ten seconds (1000 tries, 10 ms apart), because the stamp may be written some
    // time after the touch has returned.
    auto stamped = [&] {
        for (int i = 0; i < 1000; ++i) {
            if (main.integer("SELECT last_accessed IS NOT NULL FROM projects") == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // The test's connection writing, the pool's other one taken too: only readers are left.
    main.exec("BEGIN IMMEDIATE; UPDATE assets SET rating = 2 WHERE id = " +
              query::testing::lit(10));
    // Together with the connection main writes on, this takes both that may write, so the touch
    // below finds none free and still has to return.
    auto other = main.pool().get();
    ASSERT_TRUE(other.ok()) << other.error().chain();
    ASSERT_TRUE(op->touch_last_accessed(uid(1)).ok());
    // The calls from here to duplicate_groups() run while the transaction is open. If one of them
    // needed a writing connection, it would be stuck behind this very thread.
    auto begun = op->begin_listing(uid(1), std::nullopt);
    ASSERT_TRUE(begun.ok()) << begun.error().chain();
    auto listed = op->listed_assets(uid(1), std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    EXPECT_EQ(listed->assets.size(), 4u);
    auto groups = op->duplicate_groups(uid(1));
    ASSERT_TRUE(groups.ok()) << groups.error().chain();
    {
        // Moving the connection into this scope hands it back at the closing brace. The write lock
        // is still held until the COMMIT below.
        const auto given_back = std::move(*other);
    }
    main.exec("COMMIT");
    EXPECT_TRUE(stamped()) << "the stamp that found no connection free was never written";

    // A connection free, the writer busy.
    main.exec("UPDATE projects SET last_accessed = NULL");
    // last_accessed was set back to NULL first, otherwise the earlier stamp would satisfy
    // stamped(). This time the pool has a connection to give and it is the write lock that stands
    // in the way.
    main.exec("BEGIN IMMEDIATE; UPDATE assets SET rating = 3 WHERE id = " +
              query::testing::lit(10));
    ASSERT_TRUE(op->touch_last_accessed(uid(1)).ok());
    main.exec("COMMIT");
    EXPECT_TRUE(stamped()) << "the stamp that met the writer was never written";
}

// A listing while a scan commits, each commit replacing every photo of the project with new
// ones (each a RAW and its JPEG): every photo listed has its files, and the files are the
// ones its own commit gave it. Read apart, the photos of one commit met the files of the next
// and came out without a file.
TEST_F(ProjectsOperatorFixture, AListingWhileTheScanCommitsHasEveryPhotoWithItsFiles) {
    main.project(1);
    constexpr int kPhotos = 60;
    // Replaces the project's photos and files in a single transaction. The files are deleted first
    // because they are found through the photos' rows. The round is part of each path: photo 7 of
    // round 3 is /photos/1/R3_007, with the files R3_007.DNG and R3_007.JPG.
    auto commit_round = [&](int round) {
        std::string sql =
            "BEGIN IMMEDIATE; DELETE FROM files WHERE asset_id IN (SELECT id FROM "
            "assets WHERE project_id = " +
            lit(1) + "); DELETE FROM assets WHERE project_id = " + lit(1) + ";";
        for (int i = 0; i < kPhotos; ++i) {
            const std::string asset = base::Uuid::new_v4().to_simple();
            const std::string stem = fmt::format("/photos/1/R{}_{:03}", round, i);
            sql += fmt::format(
                "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, 0, '{}');",
                asset, lit(1), stem);
            for (const auto& [ext, type] : {std::pair{"DNG", 1}, std::pair{"JPG", 2}})
                sql += fmt::format(
                    "INSERT INTO files (id, asset_id, path, type) VALUES (x'{}', x'{}', "
                    "'{}.{}', {});",
                    base::Uuid::new_v4().to_simple(), asset, stem, ext, type);
        }
        main.exec(sql + "COMMIT");
    };
    // Runs before the thread starts, so that even the first listing finds its 60 photos.
    commit_round(0);
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    // Commits round after round until told to stop. rounds is set after the commit, so it counts
    // finished ones.
    std::thread scan([&] {
        for (int round = 1; !done.load(); ++round) {
            commit_round(round);
            rounds.store(round);
        }
    });
    int without_files = 0;
    int foreign_files = 0;
    for (int listing = 0; listing < 300; ++listing) {
        auto listed = op->listed_assets(uid(1), std::nullopt);
        ASSERT_TRUE(listed.ok()) << listed.error().chain();
        // A commit goes from 60 old photos to 60 new ones, so a listing that sees one state of the
        // database finds exactly 60.
        EXPECT_EQ(listed->assets.size(), static_cast<std::size_t>(kPhotos));
        for (const auto& group : listed->assets) {
            // Each photo is written with two files. Another number means that photos and files
            // were read from different commits.
            if (group.files.size() != 2) ++without_files;
            // The path of a photo names its round, so a file that came from another commit does
            // not start with it.
            for (const auto& file : group.files)
                if (!file.path.starts_with(group.asset.path + ".")) ++foreign_files;
        }
    }
    done.store(true);
    scan.join();
    // Without a single commit during the listings the two checks below would pass without having
    // tested anything.
    EXPECT_GT(rounds.load(), 0) << "the scan never committed while the listings ran";
    EXPECT_EQ(without_files, 0) << "photos listed without their two files";
    EXPECT_EQ(foreign_files, 0);
}

// A change of most of the project's photos (a scan's last stages mark them all) is answered
// by the whole listing rather than read photo by photo; fewer are read as they are.
TEST_F(ProjectsOperatorFixture, ChangesOfMostOfTheProjectAreLeftToTheWholeListing) {
    main.project(1);
    main.project(2);
    // Project 1 has photos 1 to 130 and project 2 has 131 to 250. Half of project 1 is 65, which
    // is the limit the cases are built around.
    for (int n = 1; n <= 130; ++n) main.asset(n, 1);
    for (int n = 131; n <= 250; ++n) main.asset(n, 2);
    (void)::tavo::db::listed_changes_since(uid(1), UINT64_MAX);
    struct Case {
        int first;
        int count;  // ids past 250 wrap round to 1
        bool most;
    };
    // 65 changed photos are still read one by one, while 66 are left to the whole listing. The
    // last case runs from 200 to 316: 51 photos of project 2, then 251 to 316, which wrap round to
    // 1 to 66 of project 1. Its 117 changes count as 66.
    const Case cases[] = {
        {1, 20, false},   {1, 65, false},     // half: still read as changes
        {1, 66, true},    {131, 120, false},  // another project's photos
        {200, 117, true},                     // 66 of them this project's
    };
    // Takes the number before it is wrapped, so those above 250 count as project 1's too.
    auto own = [](int n) { return n > 250 || n <= 130; };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} from {}", c.count, c.first));
        // Read before the update, so that just the changes of this case are asked for and not
        // those of the rows before it.
        const std::uint64_t since = ::tavo::db::project_generation(uid(1));
        std::string ids;
        for (int n = c.first; n < c.first + c.count; ++n) {
            const int id = n > 250 ? n - 250 : n;
            ids += (ids.empty() ? "" : ",") + query::testing::lit(id);
        }
        // A single statement changes the whole set. COALESCE is needed because NULL + 1 stays
        // NULL, which would leave an unrated photo as it was.
        main.exec("UPDATE assets SET rating = COALESCE(rating, 0) + 1 WHERE id IN (" + ids + ")");
        auto changed = op->changed_assets(
            uid(1), [&] { return ::tavo::db::listed_changes_since(uid(1), since); });
        ASSERT_TRUE(changed.ok()) << changed.error().chain();
        EXPECT_FALSE(changed->changes.complete);
        EXPECT_EQ(changed->most, c.most);
        if (!c.most) {
            // Changes to the other project's photos are left out of the listing: the case from 131
            // expects 0 photos, the one with 20 expects 20.
            std::size_t listed = 0;
            for (int n = c.first; n < c.first + c.count; ++n) listed += own(n) ? 1 : 0;
            EXPECT_EQ(changed->listing.assets.size(), listed);
        }
    }
}

TEST_F(ProjectsOperatorFixture, DuplicateGroupsOfOneProject) {
    main.project(1);
    main.project(2);
    for (int n : {10, 11, 12}) main.asset(n, 1);
    main.asset(20, 2);
    // Adds one photo to a duplicate group; the arguments are the group, the project, the photo and
    // whether it is the primary.
    auto member = [&](int group, int project, int asset, bool primary) {
        main.exec(fmt::format(
            "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
            "is_primary) VALUES ({}, {}, {}, {})",
            query::testing::lit(group), query::testing::lit(project), query::testing::lit(asset),
            primary ? 1 : 0));
    };
    // The photo that is not the primary goes in first, so a result that took the first row for the
    // primary would be wrong.
    member(70, 1, 10, false);
    member(70, 1, 11, true);
    member(71, 2, 20, true);
    auto groups = op->duplicate_groups(uid(1));
    ASSERT_TRUE(groups.ok()) << groups.error().chain();
    // Group 71 belongs to project 2 and must not appear.
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].duplicate_group_id, uid(70));
    EXPECT_EQ((*groups)[0].primary, uid(11));
    EXPECT_EQ((*groups)[0].members.size(), 2u);
}

TEST_F(ProjectsOperatorFixture, RemovingACoverNeverFailsAndWarnsWhenNothingWasRemoved) {
    ASSERT_NE(op->cover_cache(), nullptr);
    // The folder is asked of the cache itself, so the file lies where the removal will look.
    const fs::path cover = cache::project_cover_file(op->cover_cache()->folder(), uid(1));
    std::ofstream(cover) << "jpeg";
    {
        base::log::ScopedCapture capture;
        op->remove_project_cover(uid(1));
        EXPECT_FALSE(fs::exists(cover));
        EXPECT_FALSE(capture->contains(base::log::Level::Warn, "Failed to remove"));
    }
    {
        base::log::ScopedCapture capture;
        // The call returns nothing, so the log is the one place where a failed removal shows. The
        // part of the message after "error: " is the system's and is not compared.
        op->remove_project_cover(uid(1));  // already gone
        EXPECT_TRUE(capture->contains(
            base::log::Level::Warn,
            fmt::format("Failed to remove cached project cover at '{}', error: ", cover.string())));
    }
    // The typed null pointer picks the constructor that takes a ready cache instead of a folder,
    // which gives an operator without one.
    ProjectsOperator uncached(registry, scanner, std::shared_ptr<cache::DiskPreviewCache>(),
                              nullptr, base::mpsc::unbounded<base::Uuid>().first);
    base::log::ScopedCapture capture;
    uncached.remove_project_cover(uid(2));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("Failed to remove cover for project {}, error: Cover cache is not available",
                    uid(2).to_hyphenated())));
}

TEST_F(ProjectsOperatorFixture, TheListenerHearsOfEachChangeOfTheActiveProject) {
    // Without a listener nothing is recorded.
    op->record_active_project(uid(1));
    // The id was dropped and not kept for later: a listener set afterwards does not hear of it.
    EXPECT_EQ(op->active_project(), std::nullopt);

    std::vector<base::Uuid> heard;
    op->set_active_project_listener([&](const base::Uuid& id) { heard.push_back(id); });
    struct Case {
        // listed holds the projects reported in turn, heard the ones the listener must be told of.
        std::vector<int> listed;
        std::vector<int> heard;
    };
    // The listener hears of changes and not of repeats: 2, 2, 1, 2 is heard as 2, 1, 2. The active
    // project carries over from row to row, so the order of the rows matters, and the last one
    // hears nothing because 2 is already active.
    const std::vector<Case> cases = {
        {{1, 1}, {1}},
        {{2, 2, 1, 2}, {2, 1, 2}},
        {{2}, {}},  // still the active one from the row above
    };
    for (const auto& c : cases) {
        heard.clear();
        for (int n : c.listed) op->record_active_project(uid(n));
        std::vector<base::Uuid> want;
        for (int n : c.heard) want.push_back(uid(n));
        EXPECT_EQ(heard, want) << c.listed.size() << " listings";
        // The active project is the last one reported, whether or not the listener was told of it
        // again.
        EXPECT_EQ(op->active_project(), uid(c.listed.back()));
    }
}

TEST(ProjectCoverCache, TargetIsCappedAndAMissingMainDiskMeansNoCache) {
    ::tavo::db::testing::TempDir dir;
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Case {
        std::string mount_point;
        std::uint64_t available;
        std::optional<std::uint64_t> target;  // none: no cache
    };
    // The target is a third of the free space of the disk mounted at "/", up to the limit. 600 MiB
    // and 3 bytes divide evenly into 200 MiB and 1 byte, so a result that was off by a single byte
    // would show.
    const std::vector<Case> cases = {
        {"/", 3000 * kMiB, kProjectCoverCacheLimit},  // a third is 1000 MiB: capped
        {"/", 300 * kMiB, 100 * kMiB},                // a third is kept
        {"/", 600 * kMiB + 3, 200 * kMiB + 1},        // just above the cap's third
        {"/mnt/other", 3000 * kMiB, std::nullopt},    // no main disk
    };
    int n = 0;
    for (const auto& c : cases) {
        base::log::ScopedCapture capture;
        // The disks are passed in, so the figures do not depend on the machine, and each case gets
        // a new covers folder.
        auto made = create_project_cover_cache(dir.path() / ("covers" + std::to_string(n++)),
                                               {{"disk", c.mount_point, c.available}});
        // Without a disk at "/" there is no free space to measure: the result is null, with the
        // same warning as for a folder that cannot be made.
        if (!c.target) {
            EXPECT_EQ(made, nullptr);
            EXPECT_TRUE(capture->contains(
                base::log::Level::Warn,
                "Failed to create project cover cache, project cover images will not be cached!"));
            continue;
        }
        ASSERT_NE(made, nullptr) << c.available;
        // Taking the smaller of the two keeps the expected value right for each row, whether or
        // not its third lies above the limit.
        EXPECT_EQ(made->target_bytes(), std::min(*c.target, kProjectCoverCacheLimit))
            << c.available;
    }
}

}  // namespace
}  // namespace tavo::engine::operators
