// What the scan engine does for the stored projects as it starts, against real folders: the
// watches that make photos copied into a project folder appear, and the reopening of the
// projects whose photos a scan without face finding left unassessed.

#include "engine/scan/startup.hpp"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/scan/project/discovery/discovery.hpp"
#include "engine/scan/project_watcher.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "query/cloud_registrations.hpp"
#include "query/projects.hpp"
#include "query/scenes.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using scan::testing::kHang;
using scan::testing::LoopThread;

void write_photo(const fs::path& path) {
    std::ofstream(path, std::ios::binary) << "\xFF\xD8\xFF\xD9";
}

class StartupTest : public ::testing::Test {
  protected:
    // Project n over the folder `name` below the temporary folder, created unless `exists`
    // is false, of `type` (0 local, 2 package) and with stage bits `status`.
    fs::path project(int n, const std::string& name, int type = 0, int status = 0,
                     bool exists = true) {
        const fs::path folder = temp.path() / name;
        if (exists) fs::create_directories(folder);
        db.project(n, ", project_type", fmt::format(", {}", type));
        db.exec(fmt::format("UPDATE projects SET path = '{}', status = {} WHERE id = {}",
                            folder.string(), status, lit(n)));
        return folder;
    }
    std::int64_t project_status(int n) {
        return db.integer(fmt::format("SELECT status FROM projects WHERE id = {}", lit(n)));
    }

    db::testing::TempDir temp;
    TestDb db;
};

// Start-up asks the watcher for every available local project; a photo copied into such a
// folder then brings a rescan once the folder was quiet for the delay, and that rescan's
// discovery finds it. Archived, package and missing projects are not watched.
TEST_F(StartupTest, AvailableLocalProjectsAreWatchedAndCopiedPhotosAppear) {
    const fs::path shoot = project(1, "shoot");
    const fs::path archived = project(2, "archived", 0, 0x16f | 0x10);
    project(3, "package", 2);
    project(4, "gone", 0, 0, false);
    write_photo(shoot / "IMG_0001.JPG");

    auto watched = projects_to_watch(*db.conn());
    ASSERT_TRUE(watched.ok()) << watched.error().chain();
    EXPECT_EQ(*watched, std::vector<base::Uuid>{uid(1)});

    LoopThread loop;
    auto [c_tx, c_rx] = base::mpsc::bounded<WatchCmd>(1);
    auto [q_tx, q_rx] = base::mpsc::unbounded<ProjectScanRequest>();
    ProjectWatcherOptions options;
    options.delay = 200ms;
    asio::co_spawn(loop.io(),
                   project_watcher_loop(db.pool(), std::move(c_rx), std::move(q_tx), options),
                   asio::detached);
    base::log::ScopedCapture capture(base::log::Level::Info);
    auto blocking = std::make_shared<base::BlockingPool>("startup-tests", 1);
    asio::co_spawn(loop.io(), watch_available_projects(db.pool(), blocking, c_tx), asio::detached);
    ASSERT_TRUE(scan::testing::eventually(
        [&] { return capture->contains(base::log::Level::Info, "Watching 1 projects"); }));
    // The watch is in place once the loop has taken a later command.
    c_tx.send(WatchCmd{WatchCmd::Kind::Unwatch, uid(99)});
    c_tx.send(WatchCmd{WatchCmd::Kind::Unwatch, uid(99)});

    write_photo(archived / "IMG_0100.JPG");
    write_photo(shoot / "IMG_0002.JPG");
    auto request = q_rx.recv_for(kHang);
    ASSERT_TRUE(request.ok()) << "no rescan of the watched project";
    EXPECT_EQ(request->project_id, uid(1));
    EXPECT_EQ(request->reason, ScanReason::update());

    // What the rescan's discovery then finds in the folder.
    auto row = query::projects::select_project_by_id(*db.conn(), uid(1));
    ASSERT_TRUE(row.ok() && row->has_value());
    project::discovery::DiscoveryServices services{db.pool(), blocking, nullptr, {}};
    std::optional<base::Result<project::discovery::DiscoveryLists>> lists;
    std::atomic<bool> listed{false};
    asio::co_spawn(
        loop.io(),
        [&]() -> asio::awaitable<void> {
            lists = co_await project::discovery::get_file_prototypes((*row)->project, services);
            listed = true;
        },
        asio::detached);
    ASSERT_TRUE(scan::testing::eventually([&] { return listed.load(); }));
    ASSERT_TRUE(lists->ok()) << lists->error().chain();
    std::set<std::string> paths;
    for (const auto& group : (*lists)->write) paths.insert(group.asset.path);
    EXPECT_EQ(paths, (std::set<std::string>{(shoot / "IMG_0001").string(),
                                            (shoot / "IMG_0002").string()}));
    request->completion.send(base::Result<void>());

    // Nothing comes for the archived project's folder.
    std::this_thread::sleep_for(options.delay * 2);
    EXPECT_EQ(q_rx.try_recv().status(), base::RecvStatus::Empty);
}

// A scan that a kill stopped goes on at the next start without a client asking: every
// available local or Cloud project that is neither complete nor failed is queued for a resume,
// unless an ingestion still to finish feeds it.
TEST_F(StartupTest, InterruptedScansResumeAtStartUp) {
    struct Case {
        const char* name;
        int type;
        int status;
        bool exists;
        int ingestion;  // the status of its one ingestion; 0 for none
        bool resumed;
    };
    const std::vector<Case> cases = {
        {"killed while reading metadata", 0, 0x1, true, 0, true},
        {"killed before discovery", 0, 0x0, true, 0, true},
        {"killed in the scenes stage", 0, 0x7, true, 2, true},
        {"complete", 0, 0x16f, true, 0, false},
        {"failed", 0, 0x3 | 0x80, true, 0, false},
        {"archived", 0, 0x3 | 0x10, true, 0, false},
        {"package", 2, 0x3, true, 0, false},
        {"folder gone", 0, 0x3, false, 0, false},
        {"still copying", 0, 0x1, true, 1, false},
        {"cloud, killed mid-upload", 1, 0x1, true, 0, true},
        {"cloud, complete", 1, 0x16f, true, 0, false},
        {"cloud, failed", 1, 0x1 | 0x80, true, 0, false},
        {"cloud, archived", 1, 0x1 | 0x10, true, 0, false},
    };
    int n = 1;
    for (const auto& c : cases) {
        project(n, fmt::format("p{}", n), c.type, c.status, c.exists);
        if (c.ingestion != 0) {
            db.exec(fmt::format(
                "INSERT INTO ingestions (id, project_id, status, copy_duplicates, flatten, "
                "source, destination, backup_destinations) VALUES ({}, {}, {}, 1, 0, '/card', "
                "'/photos', NULL)",
                lit(200 + n), lit(n), c.ingestion));
        }
        ++n;
    }
    std::set<base::Uuid> expected;
    n = 1;
    for (const auto& c : cases) {
        if (c.resumed) expected.insert(uid(n));
        ++n;
    }

    auto listed = projects_to_resume(*db.conn());
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    EXPECT_EQ(std::set<base::Uuid>(listed->begin(), listed->end()), expected);

    auto [q_tx, q_rx] = base::mpsc::unbounded<ProjectScanRequest>();
    LoopThread loop;
    std::atomic<bool> done{false};
    asio::co_spawn(
        loop.io(),
        [&]() -> asio::awaitable<void> {
            co_await resume_interrupted_scans(
                db.pool(), std::make_shared<base::BlockingPool>("startup-tests", 1), q_tx);
            done = true;
        },
        asio::detached);
    ASSERT_TRUE(scan::testing::eventually([&] { return done.load(); }));
    std::set<base::Uuid> queued;
    while (auto request = q_rx.try_recv()) {
        EXPECT_EQ(request->reason, ScanReason::resume());
        queued.insert(request->project_id);
    }
    EXPECT_EQ(queued, expected);
}

// A project whose photos have their metadata but were never looked at for faces is no
// longer complete, so that its scan resumes; the stages built on faces and scenes go with
// it. Failed photos, archived and package projects, and projects already incomplete stay.
TEST_F(StartupTest, ProjectsWithPhotosAwaitingFaceFindingAreReopened) {
    struct Case {
        const char* name;
        int type;
        int project_status;
        std::int64_t photo_status;
        bool reopened;
        std::int64_t status_after;
    };
    const std::vector<Case> cases = {
        {"metadata only", 0, 0x16f, 1, true, 0x1 | 0x2 | 0x20},
        {"failed for good", 0, 0x16f, static_cast<std::int32_t>(0x80000007u), false, 0x16f},
        {"complete photo", 0, 0x16f, 7, false, 0x16f},
        {"failed project keeps its mark", 0, 0x16f | 0x80, 1, true, 0x1 | 0x2 | 0x20 | 0x80},
        {"archived", 0, 0x16f | 0x10, 1, false, 0x16f | 0x10},
        {"package", 2, 0x16f, 1, false, 0x16f},
        {"not assessed yet", 0, 0x3, 1, false, 0x3},
    };
    int n = 1;
    for (const auto& c : cases) {
        project(n, fmt::format("p{}", n), c.type, c.project_status);
        db.asset(100 + n, n, fmt::format("/p{}/IMG", n));
        db.exec(fmt::format("UPDATE assets SET status = {} WHERE id = {}", c.photo_status,
                            lit(100 + n)));
        ++n;
    }
    auto reopened = reopen_projects_awaiting_faces(*db.conn());
    ASSERT_TRUE(reopened.ok()) << reopened.error().chain();
    const std::set<base::Uuid> got(reopened->begin(), reopened->end());
    n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got.contains(uid(n)), c.reopened);
        EXPECT_EQ(project_status(n), c.status_after);
        ++n;
    }

    // Without an engine, or with one lacking the face models, nothing is touched or queued.
    auto [q_tx, q_rx] = base::mpsc::unbounded<ProjectScanRequest>();
    db.exec(fmt::format("UPDATE projects SET status = 367 WHERE id = {}", lit(1)));
    LoopThread loop;
    std::atomic<bool> done{false};
    asio::co_spawn(
        loop.io(),
        [&]() -> asio::awaitable<void> {
            co_await resume_projects_awaiting_faces(
                db.pool(), std::make_shared<base::BlockingPool>("startup-tests", 1), nullptr, q_tx);
            done = true;
        },
        asio::detached);
    ASSERT_TRUE(scan::testing::eventually([&] { return done.load(); }));
    EXPECT_EQ(q_rx.try_recv().status(), base::RecvStatus::Empty);
    EXPECT_EQ(project_status(1), 367);
}

// A project an earlier build marked as having its scenes without making any gets the
// stages built on scenes again; one with scene rows, or without a photo that could be
// grouped, keeps its bits.
TEST_F(StartupTest, ProjectsMarkedWithScenesButWithoutAnyAreReopened) {
    const auto store_scene = [&](const base::Uuid& asset) {
        data::Scene row;
        row.asset_id = asset;
        ASSERT_TRUE(query::scenes::replace_scene(*db.conn(), row).ok());
    };
    struct Case {
        const char* name;
        int type;
        int project_status;
        bool identity;
        bool scene_row;
        bool reopened;
        std::int64_t status_after;
    };
    const std::vector<Case> cases = {
        {"marked without rows", 0, 0x16f, true, false, true, 0x1 | 0x2 | 0x4 | 0x20},
        {"with its scenes", 0, 0x16f, true, true, false, 0x16f},
        {"nothing to group", 0, 0x16f, false, false, false, 0x16f},
        {"scenes not marked yet", 0, 0x7, true, false, false, 0x7},
        {"archived", 0, 0x16f | 0x10, true, false, false, 0x16f | 0x10},
        {"package", 2, 0x16f, true, false, false, 0x16f},
    };
    int n = 1;
    for (const auto& c : cases) {
        project(n, fmt::format("p{}", n), c.type, c.project_status);
        db.asset(100 + n, n, fmt::format("/p{}/IMG", n));
        db.exec(fmt::format("UPDATE assets SET status = 7 WHERE id = {}", lit(100 + n)));
        if (c.identity) {
            db.exec(
                fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES ({}, "
                            "x'3F800000')",
                            lit(100 + n)));
        }
        if (c.scene_row) store_scene(uid(100 + n));
        ++n;
    }
    auto reopened = reopen_projects_without_scenes(*db.conn());
    ASSERT_TRUE(reopened.ok()) << reopened.error().chain();
    const std::set<base::Uuid> got(reopened->begin(), reopened->end());
    n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got.contains(uid(n)), c.reopened);
        EXPECT_EQ(project_status(n), c.status_after);
        ++n;
    }
    // Once its scenes are made it stays as it is.
    store_scene(uid(101));
    db.exec(fmt::format("UPDATE projects SET status = 367 WHERE id = {}", lit(1)));
    auto again = reopen_projects_without_scenes(*db.conn());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
}

// The upload addresses kept for a resumed upload go at start once their signature has
// expired, and only those: an address that says no expiry, or one still valid, stays.
TEST_F(StartupTest, ExpiredUploadAddressesAreForgottenAtStart) {
    project(1, "shoot");
    for (int n = 1; n <= 4; ++n) db.asset(n, 1);
    const struct {
        int asset;
        std::string url;
        bool kept;
    } cases[] = {
        {1, "https://s3.test/a?X-Amz-Date=20250301T100000Z&X-Amz-Expires=3600&X-Amz-Signature=ab",
         false},
        {2, "https://s3.test/b?Expires=1700000000&Signature=x", false},
        {3, "https://s3.test/c?X-Amz-Date=21990301T100000Z&X-Amz-Expires=3600&X-Amz-Signature=c",
         true},
        {4, "https://s3.test/d?upload=4", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(
            query::cloud_registrations::store(*db.conn(), uid(c.asset), uid(1), c.url).ok());
    }
    const auto forgotten = forget_expired_upload_addresses(*db.conn());
    ASSERT_TRUE(forgotten.ok()) << forgotten.error().chain();
    EXPECT_EQ(*forgotten, 2u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto kept = query::cloud_registrations::upload_url(*db.conn(), uid(c.asset), uid(1));
        ASSERT_TRUE(kept.ok());
        EXPECT_EQ(kept->has_value(), c.kept);
    }
    // Nothing expired is left: a second start forgets nothing.
    EXPECT_EQ(forget_expired_upload_addresses(*db.conn()).value_or(99), 0u);
}

// The library's backup, taken while the addresses were kept, loses the expired ones too;
// where no backup stands, none is made.
TEST_F(StartupTest, ExpiredUploadAddressesAreForgottenInTheBackupToo) {
    project(1, "shoot");
    db.asset(1, 1);
    db.asset(2, 1);
    ASSERT_TRUE(query::cloud_registrations::store(
                    *db.conn(), uid(1), uid(1), "https://s3.test/a?Expires=1700000000&Signature=x")
                    .ok());
    ASSERT_TRUE(
        query::cloud_registrations::store(*db.conn(), uid(2), uid(1), "https://s3.test/b?upload=2")
            .ok());
    const std::string backup = temp.path() / "data.bakv2.db";
    EXPECT_EQ(forget_expired_upload_addresses_in(backup).value_or(99), 0u);
    EXPECT_FALSE(fs::exists(backup));
    db.exec(fmt::format("VACUUM INTO '{}'", backup));
    const auto forgotten = forget_expired_upload_addresses_in(backup);
    ASSERT_TRUE(forgotten.ok()) << forgotten.error().chain();
    EXPECT_EQ(*forgotten, 1u);
    auto conn = ::tavo::db::Connection::open(backup);
    ASSERT_TRUE(conn.ok());
    EXPECT_FALSE(query::cloud_registrations::upload_url(*conn, uid(1), uid(1))->has_value());
    EXPECT_TRUE(query::cloud_registrations::upload_url(*conn, uid(2), uid(1))->has_value());
}

}  // namespace
}  // namespace tavo::engine::scan::project
