// Scans count while they are held, pass states are reached weakly and deregistered by
// identity; idle intermediate-file cells are evicted per project, cells in use stay.

#include <gtest/gtest.h>

#include <optional>

#include "base/log.hpp"
#include "engine/scan/project/pre_edit/run_context.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

std::shared_ptr<ProjectPreEditState> pass_state(const base::Uuid& project, std::size_t photos) {
    auto state = std::make_shared<ProjectPreEditState>();
    state->project_id = project;
    state->primary_style.style_id = base::Uuid::new_v4();
    for (std::size_t i = 0; i < photos; ++i) state->raw_files[base::Uuid::new_v4()] = {};
    return state;
}

TEST(StyledRenderServiceTest, OverlappingScansOfAProjectCountUntilTheLastEnds) {
    auto service = std::make_shared<StyledRenderService>();
    const auto project = base::Uuid::new_v4();
    EXPECT_FALSE(service->project_is_scanning(project));
    std::optional<ScanRegistration> first(service->begin_project(project));
    std::optional<ScanRegistration> second(service->begin_project(project));
    EXPECT_TRUE(service->project_is_scanning(project));
    EXPECT_FALSE(service->project_is_scanning(base::Uuid::new_v4()));
    first.reset();
    EXPECT_TRUE(service->project_is_scanning(project));
    // A moved-from registration ends nothing.
    ScanRegistration moved = std::move(*second);
    second.reset();
    EXPECT_TRUE(service->project_is_scanning(project));
    moved = ScanRegistration();
    EXPECT_FALSE(service->project_is_scanning(project));
}

// A scan may end after the engine has let go of the service: its registration holds the
// whole service, not only the count it ends.
TEST(StyledRenderServiceTest, AScanRegistrationKeepsTheServiceAliveUntilItEnds) {
    auto service = std::make_shared<StyledRenderService>();
    const std::weak_ptr<StyledRenderService> alive = service;
    auto registration = std::make_optional(service->begin_project(base::Uuid::new_v4()));
    service.reset();
    EXPECT_FALSE(alive.expired());
    registration.reset();
    EXPECT_TRUE(alive.expired());
}

TEST(StyledRenderServiceTest, APassStateIsReachedWeaklyAndDeregisteredOnlyByItself) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    auto service = std::make_shared<StyledRenderService>();
    const auto project = base::Uuid::new_v4();
    auto older = pass_state(project, 3);
    service->register_pre_edit_state(older);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Debug,
        fmt::format("Registered pre-edit pass for project {}: style {} x 3 assets",
                    project.to_hyphenated(), older->style_id().to_hyphenated())));
    EXPECT_EQ(service->registered_pre_edit_context(project), older);

    // A newer pass replaces the entry; the older one's end leaves it, prunes nothing and
    // logs nothing.
    auto newer = pass_state(project, 1);
    service->register_pre_edit_state(newer);
    auto idle_cell = service->once_cell(project, base::Uuid::new_v4());
    idle_cell.reset();
    service->deregister_pre_edit_state(older);
    EXPECT_EQ(service->registered_pre_edit_context(project), newer);
    EXPECT_EQ(service->once_cell_count(project), 1u);
    EXPECT_FALSE(capture->contains("Deregistered pre-edit pass"));

    // The registered pass's own end removes it and drops the idle cells, not held ones.
    auto held_cell = service->once_cell(project, base::Uuid::new_v4());
    service->deregister_pre_edit_state(newer);
    EXPECT_EQ(service->registered_pre_edit_context(project), nullptr);
    EXPECT_EQ(service->once_cell_count(project), 1u);
    EXPECT_TRUE(
        capture->contains(base::log::Level::Debug,
                          "Deregistered pre-edit pass for project " + project.to_hyphenated()));

    // A state released without deregistering is no pass.
    auto released = pass_state(project, 1);
    service->register_pre_edit_state(released);
    released.reset();
    EXPECT_EQ(service->registered_pre_edit_context(project), nullptr);
}

TEST(StyledRenderServiceTest, DroppingTheRunContextDeregistersItsState) {
    auto service = std::make_shared<StyledRenderService>();
    const auto project = base::Uuid::new_v4();
    auto state = pass_state(project, 2);
    service->register_pre_edit_state(state);
    {
        PreEditRunContext run(service, state, {}, std::make_shared<PreEditProgress>());
        EXPECT_EQ(service->registered_pre_edit_context(project), state);
    }
    EXPECT_EQ(service->registered_pre_edit_context(project), nullptr);
    EXPECT_NE(state, nullptr);  // renders may still hold the state itself
}

TEST(StyledRenderServiceTest, EvictionDropsOnlyTheProjectsIdleCells) {
    StyledRenderService service;
    const auto a = base::Uuid::new_v4();
    const auto b = base::Uuid::new_v4();
    auto held = service.once_cell(a, base::Uuid::new_v4());
    service.once_cell(a, base::Uuid::new_v4());
    service.once_cell(b, base::Uuid::new_v4());
    EXPECT_EQ(service.once_cell_count(a), 2u);

    service.evict_idle_once_cells(a);
    EXPECT_EQ(service.once_cell_count(a), 1u);  // the held one stays
    EXPECT_EQ(service.once_cell_count(b), 1u);
    held.reset();
    service.evict_idle_once_cells(a);
    EXPECT_EQ(service.once_cell_count(a), 0u);
}

TEST(StyledRenderServiceTest, FoldersUseTheCompactProjectId) {
    const auto id = base::Uuid::parse("6f1c0a52-9a4e-4a7b-8f0e-2d3c4b5a6978");
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(cache::auto_pre_edit_dir("/ws", *id),
              std::filesystem::path("/ws/auto-pre-edit/6f1c0a529a4e4a7b8f0e2d3c4b5a6978"));
    const auto asset = base::Uuid::parse("0b5c9e0e-5d55-4c6f-8a0e-6a1f33c2a7d4");
    ASSERT_TRUE(asset.ok());
    EXPECT_EQ(cache::bgu_reference_path("/ws", *id, *asset),
              std::filesystem::path("/ws/auto-pre-edit/6f1c0a529a4e4a7b8f0e2d3c4b5a6978/"
                                    "0b5c9e0e5d554c6f8a0e6a1f33c2a7d4.reference.jpg"));
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
