/*
 * Exercises opening, routing and closing packages against a fake disk-image tool and real
 * databases. A callback from rebuild_with fills the package's database, and sessions_with obtains
 * the session table from the sweep that clears the working folder. After a close or a refused
 * open, the tests look at the attached images, the leftovers on disk and the table sizes, because
 * a package must vanish from all of them together. Library rows and package rows draw on the same
 * small id numbers, which is how a clash is set up.
 */
#include "engine/package/session.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/package/tests/fake_hdiutil.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::package {
namespace {

namespace fs = std::filesystem;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::tavo::db::testing::TempDir;
using testing::FakeHdiutil;
using testing::write_image;
using testing::write_package;

// The rebuild of these tests: a database with one project (when `with_project`), one
// asset, one face and one person, with the ids project, project+1, project+2, project+3.
RebuildProject rebuild_with(int project, bool with_project = true) {
    // Captures by value because the callback is stored and called long after this function has
    // returned. It ignores the package contents, so the rows depend only on the two arguments.
    return [=](const PackageContents&, const fs::path& path) -> Result<Uuid> {
        auto pool = ::tavo::db::build_db_pool(path.string());
        if (!pool.ok()) return std::move(pool).error();
        auto conn = pool->get();
        if (!conn.ok()) return std::move(conn).error();
        std::string sql;
        if (with_project)
            sql += fmt::format(
                "INSERT INTO projects (id, status, created_at, name, path) VALUES ({}, 0, "
                "'2024-01-01 10:00:00', 'Package', '/pkg');",
                lit(project));
        else
            sql += fmt::format(
                "INSERT INTO projects (id, status, created_at, name, path) VALUES ({}, 0, "
                "'2024-01-01 10:00:00', 'Other', '/pkg');",
                lit(project + 50));
        // The asset points at whichever project row was inserted: for project 10 that is 10
        // itself, or 60 when the project is left out.
        const int owner = with_project ? project : project + 50;
        sql += fmt::format(
            "INSERT INTO assets (id, project_id, status, path) VALUES ({}, {}, 0, '/p/1.jpg');"
            "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) VALUES "
            "({}, {}, 0, 1, 0, 1, 1, 1);"
            "INSERT INTO people (id, name) VALUES ({}, 'Anna');",
            lit(project + 1), lit(owner), lit(project + 2), lit(project + 1), lit(project + 3));
        if (auto r = (*conn)->exec(sql); !r.ok()) return std::move(r).error();
        // This id is returned even when no row carries it. With `with_project` false the database
        // holds project 60 while the caller is told 10, which is the mismatch
        // APackageWithoutItsProjectIsClosedAgain needs.
        return uid(project);
    };
}

// The order of the members matters. `dir` comes first because the tool, the folders and the image
// take their paths from it, and `main` comes before `database`, which is built on its pool.
// Destruction runs the other way round, so the temporary directory goes last.
class Sessions : public ::testing::Test {
  protected:
    Sessions()
        : fake(dir.path() / "tool"),
          main(std::make_unique<TestDb>()),
          database(std::make_shared<db::EngineDatabase>(main->pool())) {
        write_package(volume, R"({"id":"p"})");
        // The image's text names `volume`, so editing a file there changes what the next open
        // reads, as AttachFailuresLeaveNoSessionFolder does with the manifest.
        image = write_image(dir.path() / "images" / "p.img", "dir:" + volume.string());
    }

    // The table comes out of the sweep itself, so anything a test placed in `work` beforehand is
    // already cleared when this returns.
    std::shared_ptr<PackageSessions> sessions_with(RebuildProject rebuild) {
        return sweep_stale_package_mounts(database, work, PackageServices{fake.tool(), rebuild});
    }

    // Entries of the working folder other than "mounts", and the entries of "mounts".
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        // The sweep removes the folder and it is missing until a package is opened; a directory
        // iterator would throw on a missing path.
        if (!fs::exists(work)) return out;
        for (const auto& e : fs::directory_iterator(work)) {
            // The `mounts` folder itself may stay behind after a close, so only its entries are
            // counted, further down.
            if (e.path().filename() != "mounts") out.push_back(e.path().string());
        }
        if (fs::exists(work / "mounts"))
            for (const auto& e : fs::directory_iterator(work / "mounts"))
                out.push_back(e.path().string());
        return out;
    }

    TempDir dir;
    FakeHdiutil fake;
    std::unique_ptr<TestDb> main;
    std::shared_ptr<db::EngineDatabase> database;
    // Has to match what package_working_folder gives for a `data.db` directly in `dir`, since
    // StartsOnlyWhenPackagesCanBeOpened compares the two.
    fs::path work = dir.path() / "packages";
    fs::path volume = dir.path() / "volume";
    fs::path image;
};

// Tells the two databases apart by content: the connection chosen for the id is asked for a
// project named 'Package', the name that rebuild_with writes. The id need not be a project's;
// assets, faces and people are looked up in the same way.
std::string routed_name(db::EngineDatabase& database, int id) {
    auto conn = db::db_conn_for_project(database, uid(id));
    if (!conn.ok()) return "<error>";
    return ::tavo::db::testing::text(**conn,
                                     "SELECT COUNT(*) FROM projects WHERE name = 'Package'") == "1"
               ? "package"
               : "main";
}

TEST_F(Sessions, OpensRoutesAndClosesAPackage) {
    auto sessions = sessions_with(rebuild_with(10));
    base::log::ScopedCapture capture;
    auto project = open_package_project(sessions.get(), image.string());
    ASSERT_TRUE(project.ok()) << project.error().chain();
    EXPECT_EQ(project->project.id, uid(10));
    EXPECT_EQ(project->project.name, "Package");
    // The log shows the resolved path, so the expected text is resolved too; the temporary
    // directory may itself lie behind a symbolic link.
    EXPECT_TRUE(capture->contains(
        base::log::Level::Info,
        fmt::format("Opened package '{}' as project {}", fs::canonical(image).string(), uid(10))));
    // Routing covers the asset, face and person ids as well as the project's own, while an id that
    // the package does not hold, such as 1 below, goes to the main database.
    for (int id : {10, 11, 12, 13}) EXPECT_EQ(routed_name(*database, id), "package") << id;
    EXPECT_EQ(routed_name(*database, 1), "main");
    ASSERT_EQ(leftovers().size(), 2U);  // the session folder and the mount point
    EXPECT_EQ(fake.attached(), 1U);

    // A connection taken before the close keeps working after it.
    auto held = db::db_conn_for_project(*database, uid(11));
    ASSERT_TRUE(held.ok());

    // All callbacks stay empty, and closing a package has to succeed without them.
    ProjectDeleteServices none;
    ASSERT_TRUE(delete_project(*database, sessions.get(), uid(10), none).ok());
    EXPECT_TRUE(capture->contains(
        base::log::Level::Info,
        fmt::format("Closing package '{}' (project {})", fs::canonical(image).string(), uid(10))));
    EXPECT_EQ(fake.attached(), 0U);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(sessions->size(), 0U);
    EXPECT_EQ(routed_name(*database, 11), "main");
    // The working folder is already empty at this point, yet the held connection still answers
    // from the package's rows.
    EXPECT_EQ(::tavo::db::testing::text(**held, "SELECT name FROM projects"), "Package");

    // The main database never had the project.
    auto again = delete_project(*database, sessions.get(), uid(10), none);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().status(), 404);
    EXPECT_EQ(again.error().message(),
              fmt::format("Project {} not found in the database", uid(10).to_hyphenated()));
}

TEST_F(Sessions, AnImageOpensOnceWhateverItsPathLooksLike) {
    auto sessions = sessions_with(rebuild_with(10));
    ASSERT_TRUE(sessions->open(image.string()).ok());
    const fs::path link = dir.path() / "link.img";
    fs::create_symlink(image, link);
    const std::string expected =
        fmt::format("'{}' is already open as project {}", fs::canonical(image).string(), uid(10));
    // The same file under three names: its plain path, a symbolic link and a detour through `..`.
    // All must resolve to the one path already in the table, which is also the path the message
    // shows.
    for (const fs::path& other : {image, link, dir.path() / "images" / ".." / "images" / "p.img"}) {
        auto r = sessions->open(other.string());
        ASSERT_FALSE(r.ok()) << other;
        EXPECT_EQ(r.error().status(), 409);
        EXPECT_EQ(r.error().message(), expected);
    }
    // Only the first open reached the tool, so the refusal comes before anything is attached a
    // second time.
    EXPECT_EQ(fake.calls_of("attach").size(), 1U);
}

TEST_F(Sessions, RefusesPathsThatNameNoPackage) {
    auto sessions = sessions_with(rebuild_with(10));
    // Taken from the current folder this path does lead to the image, so it is refused for being
    // relative and not because the file is absent.
    const std::string relative = fs::relative(image, fs::current_path()).string();
    for (const std::string& path : {(dir.path() / "none.img").string(), std::string(""),
                                    (dir.path() / "images").string(), relative}) {
        auto r = sessions->open(path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().status(), 404);
        EXPECT_EQ(r.error().message(), fmt::format("No package at '{}'", path));
    }
    // No call at all also means that the sweep in sessions_with does not run the tool when there
    // is no working folder to sweep.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Sessions, ABuildWithoutSessionsCannotOpenPackages) {
    // A null session table is how a build without package support is expressed; the caller gets a
    // 422 instead of a crash.
    auto r = open_package_project(nullptr, image.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().message(), "This build cannot open packages");
}

// The library holds asset 11 but not project 10, so one shared asset id is enough to refuse the
// package. The message still names the package's project and then the id found on both sides.
TEST_F(Sessions, AProjectTheLibraryAlreadyHoldsIsRefusedAndLeavesNothing) {
    main->project(1);
    main->asset(11, 1);  // the package's asset id
    auto sessions = sessions_with(rebuild_with(10));
    auto r = open_package_project(sessions.get(), image.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status(), 409);
    EXPECT_EQ(r.error().message(),
              fmt::format("Failed to open '{}': Project {} is already in the local library, so "
                          "opening its package would answer for it (ID {} is in both)",
                          fs::canonical(image).string(), uid(10).to_hyphenated(),
                          uid(11).to_hyphenated()));
    // The asset id is known only from the rebuilt database, so by the time the clash is found the
    // image is attached and the session folder exists. Mount, folder, routing entry and session
    // must all be undone.
    EXPECT_EQ(fake.attached(), 0U);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(database->packages.size(), 0U);
    EXPECT_EQ(sessions->size(), 0U);
}

// Here the library has no project or asset in common with the package, only the person's id.
TEST_F(Sessions, APersonTheLibraryAlreadyHoldsIsRefused) {
    main->exec(fmt::format("INSERT INTO people (id, name) VALUES ({}, 'Anna')", lit(13)));
    auto sessions = sessions_with(rebuild_with(10));
    auto r = sessions->open(image.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status(), 409);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Sessions, AttachFailuresLeaveNoSessionFolder) {
    // Overwrites the manifest that the fixture wrote with text that ends too early, so the attach
    // works and reading the package fails.
    std::ofstream(volume / "manifest.json") << "{";
    auto sessions = sessions_with(rebuild_with(10));
    auto r = sessions->open(image.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status(), 422);
    // Searching backwards from position 0 can only match at the start, which makes this a test for
    // a prefix. The rest of the message names a path under the mount point, which the test does
    // not fix.
    EXPECT_EQ(
        r.error().message().rfind(fmt::format("'{}' is not a readable package: Failed to parse '",
                                              fs::canonical(image).string()),
                                  0),
        0U);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(fake.attached(), 0U);
}

// The rebuild reports project 10 but wrote only project 60, so the lookup after the open finds
// nothing and the session has to be closed again. Getting the same error a second time, and not a
// 409, shows that the image was released.
TEST_F(Sessions, APackageWithoutItsProjectIsClosedAgain) {
    auto sessions = sessions_with(rebuild_with(10, false));
    auto r = open_package_project(sessions.get(), image.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status(), 404);
    EXPECT_EQ(r.error().message(), "Opened package has no project");
    EXPECT_EQ(sessions->size(), 0U);
    EXPECT_EQ(database->packages.size(), 0U);
    EXPECT_EQ(fake.attached(), 0U);
    EXPECT_TRUE(leftovers().empty());
    // It can be opened again.
    EXPECT_EQ(open_package_project(sessions.get(), image.string()).error().message(),
              "Opened package has no project");
}

TEST_F(Sessions, TheSweepDetachesLeftoversAndClearsTheWorkingFolder) {
    // An earlier run left two packages mounted, an empty mount point and a session folder.
    const fs::path mounts = work / "mounts";
    fs::create_directories(mounts);
    const fs::path second = write_image(dir.path() / "images" / "q.img", "dir:" + volume.string());
    // Attaching through the tool directly leaves mounts that no session table knows of, which is
    // the state after a run that ended without closing its packages.
    ASSERT_TRUE(fake.tool().attach(mounts, image).ok());
    ASSERT_TRUE(fake.tool().attach(mounts, second).ok());
    fs::create_directories(mounts / "dmg.gone");
    fs::create_directories(work / "0b6bd4c2-7d0f-4a51-9a36-6ad0d86f5e37");
    std::ofstream(work / "0b6bd4c2-7d0f-4a51-9a36-6ad0d86f5e37" / "package.db") << "x";

    base::log::ScopedCapture capture;
    auto sessions = sessions_with(rebuild_with(10));
    EXPECT_EQ(fake.attached(), 0U);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(fs::exists(volume / "manifest.json"));  // the mounted content is untouched
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("Detached '{}', left behind by an earlier run", (mounts / "dmg.4").string())));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("Detached '{}', left behind by an earlier run", (mounts / "dmg.5").string())));
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "Detached 2 package mounts left by an earlier run"));
    EXPECT_EQ(capture->count(base::log::Level::Warn), 2U);
    // All three mount points are tried, but `dmg.gone` has nothing attached. Its failed detach is
    // neither warned about nor counted, hence three calls, two warnings and a total of two.
    EXPECT_EQ(fake.calls_of("detach").size(), 3U);
    EXPECT_EQ(sessions->working_folder(), work);
    EXPECT_EQ(sessions->size(), 0U);
}

// When the tool cannot be run the sweep logs it and carries on, so the folder is cleared whether
// or not anything could be detached.
TEST_F(Sessions, TheSweepWithoutAToolStillClearsTheWorkingFolder) {
    fs::create_directories(work / "mounts" / "dmg.1");
    base::log::ScopedCapture capture;
    auto sessions = sweep_stale_package_mounts(
        database, work,
        PackageServices{os::DiskImageTool(dir.path() / "missing"), rebuild_with(10)});
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn,
                          "Failed to sweep stale package mounts: Failed to run hdiutil detach"));
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(Sessions, StartsOnlyWhenPackagesCanBeOpened) {
    const fs::path db_path = dir.path() / "data.db";
    // Without a disk-image tool or a rebuild there is no session table, but what an earlier
    // run left in the working folder is cleared all the same.
    fs::create_directories(work / "mounts" / "dmg.9");
    fs::create_directories(work / "session");
    std::ofstream(work / "session" / "data.db") << "stale";
    EXPECT_EQ(start_package_sessions(database, db_path, std::nullopt, rebuild_with(10)), nullptr);
    EXPECT_FALSE(fs::exists(work));
    fs::create_directories(work / "mounts" / "dmg.9");
    EXPECT_EQ(start_package_sessions(database, db_path, fake.tool(), nullptr), nullptr);
    EXPECT_FALSE(fs::exists(work));
    // Made again because each start clears the folder, including the two that returned no table.
    fs::create_directories(work / "mounts" / "dmg.9");
    auto sessions = start_package_sessions(database, db_path, fake.tool(), rebuild_with(10));
    ASSERT_NE(sessions, nullptr);
    EXPECT_EQ(sessions->working_folder(), work);
    // Starting does not create the working folder; it appears with the first package opened, as
    // the next line does.
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(open_package_project(sessions.get(), image.string()).ok());
}

TEST(PackageWorkingFolder, SitsBesideTheDatabase) {
    EXPECT_EQ(package_working_folder("/data/app/data.db"), fs::path("/data/app/packages"));
    // A bare file name has no parent folder, so the result is spelled with a leading `./`. Paths
    // compare by their elements, so plain `packages` would not be equal here.
    EXPECT_EQ(package_working_folder("data.db"), fs::path("./packages"));
    EXPECT_EQ(package_working_folder("rel/data.db"), fs::path("rel/packages"));
}

TEST_F(Sessions, DeletingAnOrdinaryProjectRemovesItsRowsThenTellsTheServices) {
    main->project(1);
    main->asset(2, 1);
    std::vector<std::string> calls;
    // The callbacks are given by position and each records its call, so the list shows both which
    // ones ran and in what order.
    ProjectDeleteServices services{
        [&](const Uuid& id) { calls.push_back(fmt::format("unwatch {}", id)); },
        [&](const Uuid& id) {
            calls.push_back(fmt::format("warm {}", id));
            // False means that the request was not taken; the deletion only notes it at debug
            // level.
            return false;
        },
        [&](const Uuid& id) { calls.push_back(fmt::format("cover {}", id)); },
        [&](const Uuid& id) -> Result<void> {
            calls.push_back(fmt::format("pre-edit {}", id));
            // By now the rows are deleted, so this failure is logged as a warning and the deletion
            // still succeeds.
            return Error::format("Failed to remove auto pre-edit data for project {}", id);
        }};
    auto sessions = sessions_with(rebuild_with(10));
    base::log::ScopedCapture capture;
    ASSERT_TRUE(delete_project(*database, sessions.get(), uid(1), services).ok());
    EXPECT_EQ(main->integer("SELECT COUNT(*) FROM projects"), 0);
    EXPECT_EQ(main->integer("SELECT COUNT(*) FROM assets"), 0);
    const std::string id = fmt::format("{}", uid(1));
    EXPECT_EQ(calls, (std::vector<std::string>{"unwatch " + id, "warm " + id, "cover " + id,
                                               "pre-edit " + id}));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Debug,
                          fmt::format("styled-render service is gone; dropping warm request for {}",
                                      uid(1).to_hyphenated())));
    // The text appears twice because the warning's own wording and the message of the error
    // returned above are the same.
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("Failed to remove auto pre-edit data for project {}: Failed to remove auto "
                    "pre-edit data for project {}",
                    id, id)));

    calls.clear();
    // An ordinary project needs no session table, so null is accepted. The project is already
    // gone, and the services must not hear about a deletion that did not happen.
    auto missing = delete_project(*database, nullptr, uid(1), services);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().status(), 404);
    EXPECT_EQ(missing.error().message(),
              fmt::format("Project {} not found in the database", uid(1).to_hyphenated()));
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace tavo::engine::package
