// The projects operator's changes of whole projects, on temporary databases, with a
// scanner whose queue and watch commands the test reads and a styled-render queue the test
// holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/cache/project_cover.hpp"
#include "engine/operators/projects.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using Kind = scan::ScanReason::Kind;

// The status these tests use for a complete project. They derive the others from it: 0x6f, the
// same value without 0x100, counts as not complete, and adding 0x10 makes the project archived,
// which gives 0x17f.
constexpr std::int32_t kComplete = 0x16f;

// Gives each test an operator with real databases and with channels whose receiving ends the
// fixture keeps. A test calls the operator, then reads the tables and drains queued(), warmed() or
// watcher to see what was sent.
struct LifecycleTest : ::testing::Test {
    LifecycleTest() : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())) {
        // The receiver has to live as long as the fixture: once it is dropped the channel is
        // closed and scan requests could no longer be delivered. It sits in an optional because it
        // is made in the constructor body.
        auto [queue_tx, queue_rx] = base::mpsc::unbounded<scan::ProjectScanRequest>();
        queue.emplace(std::move(queue_rx));
        // Nothing drains this channel while an operation runs, so its eight places must hold the
        // watch commands a test causes before it reads them.
        auto [watch_tx, watch_rx] = base::mpsc::bounded<scan::WatchCmd>(8);
        watcher.emplace(std::move(watch_rx));
        // Of the channels made inline just the sending half is kept. running is shared with the
        // fixture, which lets a test set the project that counts as being scanned.
        auto scanner = std::make_shared<scan::scanner::Scanner>(scan::scanner::ScannerChannels{
            {},
            std::move(queue_tx),
            std::move(watch_tx),
            base::watch::channel(scan::ScanOrder{}).first,
            base::mpsc::bounded<std::shared_ptr<scan::PauseBarrier>>(1).first,
            std::make_shared<scan::MountedDrives>(),
            base::broadcast::channel<scan::DriveEvent>(8).first,
            {},
            running});
        auto [styled_tx, rx] = base::mpsc::unbounded<base::Uuid>();
        styled.emplace(std::move(rx));
        // Both folders are made up front: creating a project refuses a folder that is not there,
        // and the archive test writes a cover file straight into "covers".
        fs::create_directories(dir.path() / "covers");
        fs::create_directories(folder());
        op = std::make_shared<ProjectsOperator>(registry, scanner, dir.path() / "covers", nullptr,
                                                std::move(styled_tx), nullptr,
                                                [this](const base::Uuid& id) -> base::Result<void> {
                                                    // The id is noted before the failure is decided, so
                                                    // pre_edit_removed lists the attempts and not just
                                                    // the successes.
                                                    pre_edit_removed.push_back(id);
                                                    // The text matters: the archive test expects it at
                                                    // the end of the logged warning.
                                                    if (pre_edit_fails)
                                                        return base::Error("disk is read-only");
                                                    return {};
                                                });
    }

    fs::path folder() const { return dir.path() / "Wedding"; }

    // The project the scan runner reports as being scanned.
    std::shared_ptr<scan::RunningProject> running = std::make_shared<scan::RunningProject>();

    // The (project, kind) of every scan queued since the last call.
    std::vector<std::pair<base::Uuid, Kind>> queued() {
        // Drains without blocking, as try_recv() fails once the queue is empty. What a test leaves
        // unread turns up in its next call, so each operation has to be followed by its own check.
        std::vector<std::pair<base::Uuid, Kind>> out;
        for (auto r = queue->try_recv(); r.ok(); r = queue->try_recv())
            out.emplace_back(r.value().project_id, r.value().reason.kind());
        return out;
    }
    // The projects whose styles were warmed since the last call.
    std::vector<base::Uuid> warmed() {
        std::vector<base::Uuid> out;
        for (auto r = styled->try_recv(); r.ok(); r = styled->try_recv()) {
            out.push_back(r.value());
        }
        return out;
    }
    // Project n with the given status (and folder).
    void project(int n, std::int32_t status, const std::string& path = "") {
        // The row is inserted with the helper's defaults and then changed. An empty path leaves
        // the path the helper gave it.
        main.project(n);
        main.exec(fmt::format("UPDATE projects SET status = {} WHERE id = {}", status, lit(n)));
        if (!path.empty())
            main.exec(fmt::format("UPDATE projects SET path = '{}' WHERE id = {}", path, lit(n)));
    }
    // Read from the table rather than through the operator, so the check does not depend on the
    // code under test.
    std::int64_t status(int n) {
        return main.integer(fmt::format("SELECT status FROM projects WHERE id = {}", lit(n)));
    }

    ::tavo::db::testing::TempDir dir;
    TestDb main;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::optional<base::mpsc::Receiver<scan::ProjectScanRequest>> queue;
    std::optional<base::mpsc::Receiver<scan::WatchCmd>> watcher;
    std::optional<base::mpsc::Receiver<base::Uuid>> styled;
    std::vector<base::Uuid> pre_edit_removed;
    bool pre_edit_fails = false;
    // Declared last and so destroyed first among the members. Its callback captures the fixture
    // and writes to pre_edit_removed, which must still exist while this operator can be called.
    std::shared_ptr<ProjectsOperator> op;
};

// What a client would send. The id and the complete status are there to be ignored: the stored
// project gets an id of its own and starts with status 0.
data::Project folder_project(const fs::path& path) {
    data::Project p;
    p.id = uid(99);  // the client's id, never used
    p.name = "Wedding";
    p.path = path.string();
    p.status = 0x16f;
    return p;
}

// Styles differ by id alone; the second field stays empty, like the null model_id in the JSON that
// the update test stores.
data::PreEditStyle style(int n) { return data::PreEditStyle{uid(n), std::nullopt}; }

TEST_F(LifecycleTest, CreatingAFolderProjectStoresItUnderAFreshIdAndQueuesItsFirstScan) {
    base::log::ScopedCapture capture;
    auto created = op->create(folder_project(folder()));
    ASSERT_TRUE(created.ok()) << created.error().chain();
    EXPECT_NE(created->id, uid(99));
    EXPECT_EQ(created->id.version(), 4);
    EXPECT_EQ(created->asset_count, 0);
    EXPECT_EQ(created->status, 0);
    EXPECT_EQ(created->name, "Wedding");
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects"), 1);
    // SQLite's hex() writes a blob's digits in upper case, so the id is brought to the same form
    // before the two are compared.
    EXPECT_EQ(main.text("SELECT hex(id) FROM projects"), [&] {
        std::string hex = created->id.to_simple();
        for (char& ch : hex) ch = static_cast<char>(std::toupper(ch));
        return hex;
    }());
    using Q = std::vector<std::pair<base::Uuid, Kind>>;
    // The whole list is compared, so a second request or one of another kind would fail the test
    // too.
    EXPECT_EQ(queued(), (Q{{created->id, Kind::Resume}}));
    EXPECT_TRUE(warmed().empty());  // no style: nothing to warm
    EXPECT_TRUE(capture->contains(Level::Info,
                                  fmt::format("Triggerring project scan for project {} creation",
                                              created->id.to_hyphenated())));

    // With a style the project's styles are warmed first.
    auto styled_project = folder_project(folder());
    // The folder is the one the first project already uses; creation does not ask for a folder of
    // its own.
    styled_project.warm_styles = {style(5)};
    auto second = op->create(styled_project);
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_EQ(warmed(), std::vector<base::Uuid>{second->id});
    EXPECT_EQ(queued(), (Q{{second->id, Kind::Resume}}));
}

TEST_F(LifecycleTest, CreationRefusesFoldersThatAreNotThereAndPackagesItCannotOpen) {
    // An existing file that is not a folder must be refused like a missing path, so a mere check
    // for existence would not be enough.
    std::ofstream(dir.path() / "photo.jpg") << "jpeg";
    for (const fs::path& path : {dir.path() / "missing", dir.path() / "photo.jpg"}) {
        auto created = op->create(folder_project(path));
        ASSERT_FALSE(created.ok()) << path;
        EXPECT_EQ(created.error().status(), 400);
        EXPECT_EQ(created.error().message(),
                  fmt::format("'{}' is not an existing folder", path.string()));
    }
    // No such file is made, yet the answer is 422 and not the 400 of the folders above: the
    // project type decides which check applies.
    auto package = folder_project(dir.path() / "shoot.tavopkg");
    package.project_type = data::ProjectType::Package;
    auto opened = op->create(package);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().status(), 422);
    EXPECT_EQ(opened.error().message(), "This build cannot open packages");
    // Covers the three refused attempts together: none of them left a row or a queued scan behind.
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects"), 0);
    EXPECT_TRUE(queued().empty());
}

TEST_F(LifecycleTest, UpdatesQueueTheScanTheirChangeCallsFor) {
    using Q = std::vector<std::pair<base::Uuid, Kind>>;
    // One update of project 1: its state before, the change, and what must be queued and warmed
    // afterwards. The label names the row in a failure message.
    struct Case {
        const char* label;
        std::int32_t status;
        // The outer optional says whether a style is seeded at all, the inner one is the style
        // itself.
        std::optional<std::optional<data::PreEditStyle>> stored_primary;  // none: seeded NULL
        data::ProjectUpdate update;
        std::vector<Kind> queued;
        bool warmed;
    };
    const std::string other_folder = (dir.path() / "Other").string();
    fs::create_directories(other_folder);
    // The arguments are name, path, primary style and warm styles, and std::nullopt leaves a field
    // out of the update. Clearing the style takes an outer optional that holds an empty inner one,
    // which is why that case spells out std::optional<data::PreEditStyle>().
    auto change = [](std::optional<std::string> name, std::optional<std::string> path,
                     std::optional<std::optional<data::PreEditStyle>> primary,
                     std::optional<std::vector<data::PreEditStyle>> warm) {
        return data::ProjectUpdate{uid(1), std::move(name), std::move(path), std::move(primary),
                                   std::move(warm)};
    };
    // A new folder outranks a new style, so the two together give one Update. A changed style
    // alone gives Rederive on a complete project and Update on one that is not. Setting the stored
    // style again or clearing it queues nothing. Styles are warmed in each row whose update
    // carries a primary or warm style, even an unchanged or cleared one.
    const std::vector<Case> cases = {
        {"a new folder: one Update, also with a new style",
         kComplete,
         std::nullopt,
         change(std::nullopt, other_folder, style(7), std::nullopt),
         {Kind::Update},
         true},
        {"a new style on a complete project: Rederive",
         kComplete,
         style(6),
         change(std::nullopt, std::nullopt, style(7), std::nullopt),
         {Kind::Rederive},
         true},
        {"a complete and archived project is still complete",
         kComplete | 0x10,
         style(6),
         change(std::nullopt, std::nullopt, style(7), std::nullopt),
         {Kind::Rederive},
         true},
        {"a first style on a project still scanning: Update",
         0x6f,
         std::nullopt,
         change(std::nullopt, std::nullopt, style(7), std::nullopt),
         {Kind::Update},
         true},
        {"the stored style again: nothing queued, styles warmed",
         kComplete,
         style(7),
         change(std::nullopt, std::nullopt, style(7), std::nullopt),
         {},
         true},
        {"the style cleared: nothing queued, styles warmed",
         kComplete,
         style(7),
         change(std::nullopt, std::nullopt, std::optional<data::PreEditStyle>(), std::nullopt),
         {},
         true},
        {"warm styles only",
         kComplete,
         std::nullopt,
         change(std::nullopt, std::nullopt, std::nullopt, std::vector{style(8)}),
         {},
         true},
        {"the name only: nothing queued, nothing warmed",
         kComplete,
         std::nullopt,
         change("Renamed", std::nullopt, std::nullopt, std::nullopt),
         {},
         false},
        {"no field: nothing written, nothing queued",
         kComplete,
         std::nullopt,
         change(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts with project 1 as the sole row, which the queries without a WHERE
        // clause further down rely on.
        main.exec("DELETE FROM projects");
        project(1, c.status, folder().string());
        // Both levels must be filled; otherwise the column keeps its NULL.
        if (c.stored_primary && *c.stored_primary) {
            // Written in the stored JSON form, so that the update has to read it back to tell a
            // changed style from the same one: style 7 over style 7 queues nothing, style 7 over
            // style 6 queues Rederive. The doubled braces are fmt's escape for single ones.
            main.exec(fmt::format(
                "UPDATE projects SET primary_style = '{{\"style_id\":\"{}\",\"model_id\":null}}'",
                (*c.stored_primary)->style_id.to_hyphenated()));
        }
        auto updated = op->update(c.update);
        ASSERT_TRUE(updated.ok()) << updated.error().chain();
        Q want;
        for (Kind k : c.queued) want.emplace_back(uid(1), k);
        // Called for each case, also where nothing is expected, which leaves the queue empty for
        // the next row.
        EXPECT_EQ(queued(), want);
        EXPECT_EQ(warmed(), c.warmed ? std::vector<base::Uuid>{uid(1)} : std::vector<base::Uuid>{});
        if (c.update.path) {
            EXPECT_EQ(main.text("SELECT path FROM projects"), *c.update.path);
        }
        if (c.update.name) {
            EXPECT_EQ(main.text("SELECT name FROM projects"), *c.update.name);
        }
    }
}

TEST_F(LifecycleTest, UpdateErrors) {
    project(1, 0, folder().string());
    // A package by its type alone: the row lies in the main database and is not registered with
    // the registry as a mounted package.
    main.project(2, ", project_type", ", 2");
    data::ProjectUpdate rename{uid(9), "New name", std::nullopt, std::nullopt, std::nullopt};

    auto unknown = op->update(rename);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().status(), 404);
    EXPECT_EQ(unknown.error().message(),
              fmt::format("Project {} not found in the database", uid(9).to_hyphenated()));
    // Now the update has no field at all. Having nothing to write must not hide that the project
    // is unknown, so the answer is still 404.
    rename.name.reset();
    auto unknown_without_fields = op->update(rename);
    ASSERT_FALSE(unknown_without_fields.ok());
    EXPECT_EQ(unknown_without_fields.error().status(), 404);

    rename.id = uid(2);
    rename.name = "x";
    auto package = op->update(rename);
    ASSERT_FALSE(package.ok());
    EXPECT_EQ(package.error().status(), 409);
    EXPECT_EQ(package.error().message(),
              fmt::format("Project {} is a read-only package", uid(2).to_hyphenated()));

    // A folder that is not there would lose every photo at the next scan.
    data::ProjectUpdate move{uid(1), std::nullopt, (dir.path() / "gone").string(), std::nullopt,
                             std::nullopt};
    auto moved = op->update(move);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().status(), 400);
    // The refused move left the old folder in the row, and the check below holds for the failed
    // updates above as well: none of them queued a scan.
    EXPECT_EQ(main.text("SELECT path FROM projects WHERE id = " + lit(1)), folder().string());
    EXPECT_TRUE(queued().empty());
}

TEST_F(LifecycleTest, ShootTypeIsTheUsersAndClearsAllThreeColumns) {
    // The row starts with a confidence of 0.7 and source 0, so the checks can tell whether both
    // are replaced along with the type.
    main.project(1, ", shoot_type, shoot_type_confidence, shoot_type_source",
                 ", 'portrait', 0.7, 0");
    main.project(2, ", project_type", ", 2");
    // NULL is shown as '-', which keeps it apart from an empty string: "|-|1" is an empty type
    // with source 1, "-|-|-" is three NULL columns.
    const std::string columns =
        "SELECT ifnull(shoot_type, '-') || '|' || ifnull(shoot_type_confidence, '-') || '|' || "
        "ifnull(shoot_type_source, '-') FROM projects WHERE id = " +
        lit(1);

    // Setting a type drops the old confidence and changes the source from 0 to 1.
    ASSERT_TRUE(op->set_shoot_type(uid(1), std::string("wedding")).ok());
    EXPECT_EQ(main.text(columns), "wedding|-|1");
    // An empty string is stored as a type like another; it takes std::nullopt to clear the
    // columns.
    ASSERT_TRUE(op->set_shoot_type(uid(1), std::string("")).ok());
    EXPECT_EQ(main.text(columns), "|-|1");
    ASSERT_TRUE(op->set_shoot_type(uid(1), std::nullopt).ok());
    EXPECT_EQ(main.text(columns), "-|-|-");

    auto unknown = op->set_shoot_type(uid(9), std::string("wedding"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().status(), 404);
    EXPECT_EQ(unknown.error().message(),
              fmt::format("Project {} not found in the database", uid(9).to_hyphenated()));
    auto package = op->set_shoot_type(uid(2), std::string("wedding"));
    ASSERT_FALSE(package.ok());
    EXPECT_EQ(package.error().status(), 409);
    EXPECT_TRUE(queued().empty());
}

TEST_F(LifecycleTest, RescansCheckTheProjectsStateBeforeQueueing) {
    using Q = std::vector<std::pair<base::Uuid, Kind>>;
    // Either queued holds the kind of scan expected, or refusal holds the message that comes with
    // the 409.
    struct Case {
        std::int32_t status;
        RescanKind kind;
        std::optional<Kind> queued;
        std::string refusal;  // with 409, when nothing is queued
        bool scanning = false;
    };
    const std::string id = uid(1).to_hyphenated();
    // Force goes ahead in each state tried, even archived. Update is refused for an archived
    // project, and for an incomplete one that is being scanned right now. Rederive needs a
    // complete project. 0x6f therefore appears twice with Update: refused while project 1 is
    // running, queued when nothing is. A complete project takes an Update even while running.
    const std::vector<Case> cases = {
        {0x3, RescanKind::Force, Kind::Force, ""},
        {kComplete, RescanKind::Force, Kind::Force, ""},
        {kComplete, RescanKind::Update, Kind::Update, ""},
        {kComplete | 0x80, RescanKind::Rederive, Kind::Rederive, ""},
        {0x6f, RescanKind::Update, std::nullopt, "project '" + id + "' is already in progress",
         true},
        // Incomplete with nothing running (a failed or cut scan): the update goes ahead.
        {0x6f, RescanKind::Update, Kind::Update, ""},
        {0x6f | 0x80, RescanKind::Update, Kind::Update, ""},
        {kComplete, RescanKind::Update, Kind::Update, "", true},
        {0x6f, RescanKind::Rederive, std::nullopt,
         "project '" + id + "' is not complete; cannot rederive rescan"},
        {kComplete | 0x10, RescanKind::Update, std::nullopt,
         "project '" + id + "' is archived; cannot update rescan"},
        {kComplete | 0x10, RescanKind::Force, Kind::Force, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("status {:#x}, {}", c.status, to_text(c.kind)));
        main.exec("DELETE FROM projects");
        project(1, c.status);
        // Set in both directions for each case, or the running project of one row would carry over
        // to the next.
        running->set(c.scanning ? std::optional(uid(1)) : std::nullopt);
        base::log::ScopedCapture capture;
        auto result = op->rescan(uid(1), c.kind);
        // Checked before the outcome, because the request is logged whether it is then queued or
        // refused.
        EXPECT_TRUE(capture->contains(
            Level::Info,
            fmt::format("User requested {} rescan for project {}", to_text(c.kind), id)));
        if (c.queued) {
            ASSERT_TRUE(result.ok()) << result.error().chain();
            EXPECT_EQ(queued(), (Q{{uid(1), *c.queued}}));
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().status(), 409);
            EXPECT_EQ(result.error().message(), c.refusal);
            EXPECT_TRUE(queued().empty());
        }
    }

    // Force passed even for the archived project above, but a package is refused still.
    main.project(2, ", project_type", ", 2");
    auto package = op->rescan(uid(2), RescanKind::Force);
    ASSERT_FALSE(package.ok());
    EXPECT_EQ(package.error().status(), 409);
    EXPECT_TRUE(queued().empty());
}

TEST_F(LifecycleTest, ArchivingEmptiesTheProjectThenClearsItsWatchCoverAndPreEditData) {
    project(1, kComplete);
    main.asset(10, 1);
    main.asset(11, 1);
    // Both photos are members of one duplicate group, the first as its primary. These rows must go
    // with the photos, or the group would point at photos that no longer exist.
    main.exec(
        fmt::format("INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
                    "is_primary) VALUES ({0}, {1}, {2}, 1), ({0}, {1}, {3}, 0)",
                    lit(70), lit(1), lit(10), lit(11)));
    // The same "covers" folder the fixture gave the operator, so this is the file the archive has
    // to find and delete.
    const fs::path cover = cache::project_cover_file(dir.path() / "covers", uid(1));
    std::ofstream(cover) << "jpeg";

    ASSERT_TRUE(op->archive(uid(1)).ok());
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 0);
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM duplicate_group_assets"), 0);
    // The project's row stays and gains 0x10 while the other bits are kept: 0x16f becomes 0x17f.
    EXPECT_EQ(status(1), 0x16f | 0x10);
    // Read without waiting, so the command must have been sent by the time archive() returned.
    auto unwatch = watcher->try_recv();
    ASSERT_TRUE(unwatch.ok());
    EXPECT_EQ(unwatch.value().kind, scan::WatchCmd::Kind::Unwatch);
    EXPECT_EQ(unwatch.value().project_id, uid(1));
    EXPECT_FALSE(fs::exists(cover));
    EXPECT_EQ(pre_edit_removed, std::vector<base::Uuid>{uid(1)});
    EXPECT_TRUE(queued().empty());

    // Again: the same 200, and the pre-edit failure is only a warning.
    pre_edit_fails = true;
    // The second run meets two failures, the cover that is already gone and the callback that now
    // refuses. Both end up as warnings, the call still succeeds, and setting 0x10 again leaves the
    // status at 0x17f.
    base::log::ScopedCapture capture;
    ASSERT_TRUE(op->archive(uid(1)).ok());
    EXPECT_EQ(status(1), 0x16f | 0x10);
    EXPECT_TRUE(capture->contains(
        Level::Warn, fmt::format("Failed to remove auto pre-edit data for project {}: disk is "
                                 "read-only",
                                 uid(1).to_hyphenated())));
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to remove cached project cover at"));
}

TEST_F(LifecycleTest, ArchiveErrors) {
    main.project(2, ", project_type", ", 2");
    // Gives the package a photo, so that the count below can show that the refusal came before
    // anything was deleted.
    main.asset(20, 2);
    auto package = op->archive(uid(2));
    ASSERT_FALSE(package.ok());
    EXPECT_EQ(package.error().status(), 409);
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 1);

    auto unknown = op->archive(uid(9));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().status(), 404);
    EXPECT_EQ(unknown.error().message(),
              fmt::format("Project {} not found in the database", uid(9).to_hyphenated()));
    // Both refusals happen before the clean-up: no pre-edit data was touched and no Unwatch was
    // sent.
    EXPECT_TRUE(pre_edit_removed.empty());
    EXPECT_FALSE(watcher->try_recv().ok());
}

}  // namespace
}  // namespace tavo::engine::operators
