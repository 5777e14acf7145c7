#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/cache/project_cover.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
using query::testing::TestDb;
using query::testing::uid;

// A scanner handle over channels of the test's own; the test holds the watcher's end.
std::shared_ptr<Scanner> scanner_with_watcher(
    std::optional<base::mpsc::Receiver<scan::WatchCmd>>& watcher) {
    auto [watch_tx, watch_rx] = base::mpsc::bounded<scan::WatchCmd>(1);
    watcher.emplace(std::move(watch_rx));
    return std::make_shared<Scanner>(
        ScannerChannels{{},
                        base::mpsc::unbounded<scan::ProjectScanRequest>().first,
                        std::move(watch_tx),
                        base::watch::channel(scan::ScanOrder{}).first,
                        base::mpsc::bounded<std::shared_ptr<scan::PauseBarrier>>(1).first,
                        std::make_shared<scan::MountedDrives>(),
                        base::broadcast::channel<scan::DriveEvent>(8).first});
}

struct ProjectsOperatorFixture : ::testing::Test {
    ProjectsOperatorFixture()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          scanner(scanner_with_watcher(watcher)) {
        auto [tx, rx] = base::mpsc::unbounded<StyledRenderRequest>();
        styled_rx.emplace(std::move(rx));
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
    std::shared_ptr<Scanner> scanner;
    std::optional<base::mpsc::Receiver<StyledRenderRequest>> styled_rx;
    std::vector<base::Uuid> pre_edit_removed;
    std::shared_ptr<ProjectsOperator> op;
};

TEST_F(ProjectsOperatorFixture, DeletingAProjectClearsItsRowsWatchRendersCoverAndPreEditData) {
    main.project(1);
    main.asset(2, 1);
    const fs::path cover = cache::project_cover_file(dir.path() / "covers", uid(1));
    std::ofstream(cover) << "jpeg";

    ASSERT_TRUE(op->delete_project(uid(1)).ok());
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects"), 0);
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 0);
    auto unwatch = watcher->try_recv();
    ASSERT_TRUE(unwatch.ok());
    EXPECT_EQ(unwatch.value().kind, scan::WatchCmd::Kind::Unwatch);
    EXPECT_EQ(unwatch.value().project_id, uid(1));
    auto warm = styled_rx->try_recv();
    ASSERT_TRUE(warm.ok());
    EXPECT_TRUE(warm.value().warm);
    EXPECT_EQ(warm.value().project_id, uid(1));
    EXPECT_FALSE(fs::exists(cover));
    EXPECT_EQ(pre_edit_removed, std::vector<base::Uuid>{uid(1)});

    auto again = op->delete_project(uid(1));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().status(), 404);
}

TEST_F(ProjectsOperatorFixture, StoppedServicesOnlyLeaveLogLines) {
    main.project(1);
    watcher.reset();    // the project watcher is gone
    styled_rx.reset();  // and so is the styled-render service
    base::log::ScopedCapture capture;
    ASSERT_TRUE(op->delete_project(uid(1)).ok());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Failed to unwatch project: "));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Debug,
        fmt::format("styled-render service is gone; dropping warm request for {}", uid(1))));
}

TEST_F(ProjectsOperatorFixture, ABuildWithoutPackageSessionsRefusesPackages) {
    auto opened = op->create_from_package("/tmp/some.dmg");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().status(), 422);
    EXPECT_EQ(opened.error().message(), "This build cannot open packages");
}

}  // namespace
}  // namespace tavo::engine::operators
