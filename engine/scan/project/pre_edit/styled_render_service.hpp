#pragma once
// The part of the automatic pre-edit's styled-render service that other
// subsystems consult: which projects have a render pass running, and the cached
// intermediate DNG files of each project's renders.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/uuid.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/scan/project/pre_edit/once_cells.hpp"

namespace tavo::engine::pre_edit {

// A running render pass over one project; it is registered for as long as its owner
// holds it.
struct RenderPass {
    base::Uuid project_id;
};

class StyledRenderService {
  public:
    // The intermediate-DNG table every render of the engine shares; without one given,
    // a table without settings (nothing can be produced through it).
    StyledRenderService() : StyledRenderService(std::make_shared<IntermediateDngCells>()) {}
    explicit StyledRenderService(std::shared_ptr<IntermediateDngCells> intermediate_dngs)
        : intermediate_dngs_(std::move(intermediate_dngs)) {}

    // Registers a render pass over the project; it counts as running until the returned
    // pass is dropped.
    std::shared_ptr<RenderPass> begin_pass(const base::Uuid& project_id);
    // The project's pass while one is registered and alive, else null.
    std::shared_ptr<RenderPass> active_pass(const base::Uuid& project_id) const;

    // The one intermediate-DNG table of the service, its prefetch and every pre-edit pass.
    [[nodiscard]] const std::shared_ptr<IntermediateDngCells>& intermediate_dngs() const {
        return intermediate_dngs_;
    }

    // The intermediate-DNG cell of one photo of a project, created on first use.
    IntermediateDngCells::CellPtr once_cell(const base::Uuid& project_id,
                                            const base::Uuid& asset_id);
    // Drops the project's cells that nobody else holds, so that a later render makes
    // its intermediate files afresh; cells in use stay.
    void evict_idle_once_cells(const base::Uuid& project_id);
    [[nodiscard]] std::size_t once_cell_count(const base::Uuid& project_id) const;

  private:
    mutable std::mutex mu_;
    std::map<base::Uuid, std::weak_ptr<RenderPass>> passes_;
    std::shared_ptr<IntermediateDngCells> intermediate_dngs_;
};

}  // namespace tavo::engine::pre_edit
