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

std::shared_ptr<IntermediateDngCell> StyledRenderService::once_cell(const base::Uuid& project_id,
                                                                    const base::Uuid& asset_id) {
    std::lock_guard lock(mu_);
    auto& cell = cells_[{project_id, asset_id}];
    if (!cell) cell = std::make_shared<IntermediateDngCell>();
    return cell;
}

void StyledRenderService::evict_idle_once_cells(const base::Uuid& project_id) {
    std::vector<std::shared_ptr<IntermediateDngCell>> evicted;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = cells_.lower_bound({project_id, base::Uuid::nil()});
    while (it != cells_.end() && it->first.first == project_id) {
        if (it->second.use_count() == 1) {
            evicted.push_back(std::move(it->second));
            it = cells_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t StyledRenderService::once_cell_count(const base::Uuid& project_id) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto it = cells_.lower_bound({project_id, base::Uuid::nil()});
         it != cells_.end() && it->first.first == project_id; ++it) {
        ++n;
    }
    return n;
}

}  // namespace tavo::engine::pre_edit
