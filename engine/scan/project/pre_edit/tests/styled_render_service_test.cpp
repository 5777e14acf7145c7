// Render passes count while they are held; idle intermediate-file cells are evicted per
// project, cells in use stay.

#include <gtest/gtest.h>

#include "engine/scan/project/pre_edit/styled_render_service.hpp"

namespace tavo::engine::pre_edit {
namespace {

TEST(StyledRenderServiceTest, APassIsActiveWhileItsOwnerHoldsIt) {
    StyledRenderService service;
    const auto project = base::Uuid::new_v4();
    EXPECT_EQ(service.active_pass(project), nullptr);
    auto pass = service.begin_pass(project);
    EXPECT_EQ(service.active_pass(project), pass);
    EXPECT_EQ(service.active_pass(base::Uuid::new_v4()), nullptr);
    pass.reset();
    EXPECT_EQ(service.active_pass(project), nullptr);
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
    EXPECT_EQ(auto_pre_edit_dir("/ws", *id),
              std::filesystem::path("/ws/auto-pre-edit/6f1c0a529a4e4a7b8f0e2d3c4b5a6978"));
    const auto asset = base::Uuid::parse("0b5c9e0e-5d55-4c6f-8a0e-6a1f33c2a7d4");
    ASSERT_TRUE(asset.ok());
    EXPECT_EQ(bgu_reference_path("/ws", *id, *asset),
              std::filesystem::path("/ws/auto-pre-edit/6f1c0a529a4e4a7b8f0e2d3c4b5a6978/"
                                    "0b5c9e0e5d554c6f8a0e6a1f33c2a7d4.reference.jpg"));
}

}  // namespace
}  // namespace tavo::engine::pre_edit
