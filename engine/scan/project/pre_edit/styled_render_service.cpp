#include "engine/scan/project/pre_edit/styled_render_service.hpp"

#include <string>
#include <vector>

namespace tavo::engine::pre_edit {

std::shared_ptr<RenderPass> StyledRenderService::begin_pass(const base::Uuid& project_id) {
    auto pass = std::make_shared<RenderPass>(RenderPass{project_id});
    std::lock_guard lock(mu_);
    passes_[project_id] = pass;
    return pass;
}

std::shared_ptr<RenderPass> StyledRenderService::active_pass(const base::Uuid& project_id) const {
    std::lock_guard lock(mu_);
    auto it = passes_.find(project_id);
    return it == passes_.end() ? nullptr : it->second.lock();
}

IntermediateDngCells::CellPtr StyledRenderService::once_cell(const base::Uuid& project_id,
                                                             const base::Uuid& asset_id) {
    return intermediate_dngs_->intermediate_dng_cell(project_id, asset_id);
}

void StyledRenderService::evict_idle_once_cells(const base::Uuid& project_id) {
    intermediate_dngs_->evict_idle(project_id);
}

std::size_t StyledRenderService::once_cell_count(const base::Uuid& project_id) const {
    return intermediate_dngs_->cell_count(project_id);
}

}  // namespace tavo::engine::pre_edit
