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

namespace tavo::engine::pre_edit {

// A running render pass over one project; it is registered for as long as its owner
// holds it.
struct RenderPass {
    base::Uuid project_id;
};

// The intermediate DNG file of one photo's renders, made once and shared by every
// render of the photo while someone holds the cell.
struct IntermediateDngCell {
    std::mutex mu;
    std::optional<std::filesystem::path> dng;
};

class StyledRenderService {
  public:
    // Registers a render pass over the project; it counts as running until the returned
    // pass is dropped.
    std::shared_ptr<RenderPass> begin_pass(const base::Uuid& project_id);
    // The project's pass while one is registered and alive, else null.
    std::shared_ptr<RenderPass> active_pass(const base::Uuid& project_id) const;

    // The cell of one photo of a project, created on first use.
    std::shared_ptr<IntermediateDngCell> once_cell(const base::Uuid& project_id,
                                                   const base::Uuid& asset_id);
    // Drops the project's cells that nobody else holds, so that a later render makes
    // its intermediate files afresh; cells in use stay.
    void evict_idle_once_cells(const base::Uuid& project_id);
    [[nodiscard]] std::size_t once_cell_count(const base::Uuid& project_id) const;

  private:
    mutable std::mutex mu_;
    std::map<base::Uuid, std::weak_ptr<RenderPass>> passes_;
    std::map<std::pair<base::Uuid, base::Uuid>, std::shared_ptr<IntermediateDngCell>> cells_;
};

}  // namespace tavo::engine::pre_edit
