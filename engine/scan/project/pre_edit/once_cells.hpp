#pragma once
// The intermediate-DNG once-cells of the automatic pre-edit: one shared table for the
// styled-render service, its prefetch and every project's pre-edit pass, so that no photo
// is converted twice at once, and the lane registry that remembers which kind of task
// began each photo's DNG.
//
// Cells are keyed by (project, asset) so that a project's idle cells can be dropped when
// its pre-edit data goes; asset ids are unique, so the pair names the same photo as the
// asset id alone.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/once_cell.hpp"
#include "base/uuid.hpp"
#include "edit/pipeline/render.hpp"
#include "engine/scan/edit_environment.hpp"

namespace tavo::engine::scan::project::pre_edit {

// 0 Interactive (a task serving the user now), 1 Bulk (background work ahead of the user).
using DngLane = edit::RenderLane;

struct DngCellKey {
    base::Uuid project;
    base::Uuid asset;
    bool operator==(const DngCellKey&) const = default;
};
struct DngCellKeyHash {
    std::size_t operator()(const DngCellKey& k) const {
        return std::hash<base::Uuid>{}(k.asset) ^ (std::hash<base::Uuid>{}(k.project) << 1);
    }
};

class IntermediateDngCells {
  public:
    using Cell = base::OnceCell<std::filesystem::path>;
    using CellPtr = std::shared_ptr<Cell>;

    // Without settings every production fails plainly (tests of the tables alone).
    IntermediateDngCells() = default;
    IntermediateDngCells(scan::EngineSettings settings,
                         std::shared_ptr<base::BlockingPool> blocking)
        : m_settings(std::move(settings)), m_blocking(std::move(blocking)) {}

    [[nodiscard]] const scan::EngineSettings& settings() const { return m_settings; }
    [[nodiscard]] const std::shared_ptr<base::BlockingPool>& blocking() const { return m_blocking; }

    // The photo's cell, created empty first when there is none.
    CellPtr intermediate_dng_cell(const base::Uuid& project, const base::Uuid& asset);
    // A fresh empty cell in place of `stale` when the table still holds that very cell;
    // the cell the table holds afterwards.
    CellPtr replace_stale_intermediate_dng_cell(const base::Uuid& project, const base::Uuid& asset,
                                                const CellPtr& stale);

    void record_dng_lane(const base::Uuid& asset, DngLane lane);
    [[nodiscard]] std::optional<DngLane> dng_lane_of(const base::Uuid& asset) const;

    // Drops the cells of photos not in `keep` that no task holds, then every lane entry
    // not in `keep`; the two tables one after the other, never both locked.
    void retain_intermediate_dng_cells(std::span<const base::Uuid> keep);
    // Drops the project's cells that no task holds (its pre-edit data went).
    void evict_idle(const base::Uuid& project);
    [[nodiscard]] std::size_t cell_count(const base::Uuid& project) const;

  private:
    scan::EngineSettings m_settings;
    std::shared_ptr<base::BlockingPool> m_blocking;
    base::KeyedOnceCells<DngCellKey, std::filesystem::path, DngCellKeyHash> m_cells;
    mutable std::mutex m_lanes_mu;
    std::unordered_map<base::Uuid, DngLane> m_lanes;
};

}  // namespace tavo::engine::scan::project::pre_edit
