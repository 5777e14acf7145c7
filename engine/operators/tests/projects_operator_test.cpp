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

struct ProjectsOperatorFixture : ::testing::Test {
    ProjectsOperatorFixture()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          scanner(std::make_shared<Scanner>(
              ScannerInputs{main.pool(),
                            nullptr,
                            {},
                            nullptr,
                            nullptr,
                            base::broadcast::channel<sse::SseEvent>(1).first,
                            nullptr,
                            base::mpsc::unbounded<AssetsRequest>().second})) {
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
    std::shared_ptr<Scanner> scanner;
    std::optional<base::mpsc::Receiver<StyledRenderRequest>> styled_rx;
    std::vector<base::Uuid> pre_edit_removed;
    std::shared_ptr<ProjectsOperator> op;
};

TEST_F(ProjectsOperatorFixture, DeletingAProjectClearsItsRowsWatchRendersCoverAndPreEditData) {
    main.project(1);
    main.asset(2, 1);
    auto messages = scanner->take_messages();
    ASSERT_TRUE(messages.has_value());
    EXPECT_FALSE(scanner->take_messages().has_value());  // the task's end is taken once
    const fs::path cover = cache::project_cover_file(dir.path() / "covers", uid(1));
    std::ofstream(cover) << "jpeg";

    ASSERT_TRUE(op->delete_project(uid(1)).ok());
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects"), 0);
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 0);
    auto unwatch = messages->try_recv();
    ASSERT_TRUE(unwatch.ok());
    EXPECT_EQ(std::get<UnwatchProject>(unwatch.value()).project_id, uid(1));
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
    (void)scanner->take_messages();  // the scanner's task is gone
    styled_rx.reset();               // and so is the styled-render service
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
