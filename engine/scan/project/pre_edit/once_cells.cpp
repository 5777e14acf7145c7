/*
 * Serves the shared table of intermediate-DNG once-cells and, beside it, the record of each
 * photo's lane. Cell calls go to the keyed table under (project, asset), while lanes are kept by
 * asset alone under their own mutex. Dropping a project's cells therefore leaves its lanes in
 * place; only the retain call prunes both.
 */
#include "engine/scan/project/pre_edit/once_cells.hpp"

#include <algorithm>

namespace tavo::engine::scan::project::pre_edit {

IntermediateDngCells::CellPtr IntermediateDngCells::intermediate_dng_cell(const base::Uuid& project,
                                                                          const base::Uuid& asset) {
    return m_cells.get_or_create({project, asset});
}

IntermediateDngCells::CellPtr IntermediateDngCells::replace_stale_intermediate_dng_cell(
    const base::Uuid& project, const base::Uuid& asset, const CellPtr& stale) {
    // Two tasks may both hold cell X: the first swaps it for Y, and the second, still passing X,
    // gets Y back instead of resetting it.
    return m_cells.reset_stale({project, asset}, stale);
}

void IntermediateDngCells::record_dng_lane(const base::Uuid& asset, DngLane lane) {
    std::lock_guard lock(m_lanes_mu);
    m_lanes[asset] = lane;
}

std::optional<DngLane> IntermediateDngCells::dng_lane_of(const base::Uuid& asset) const {
    std::lock_guard lock(m_lanes_mu);
    auto it = m_lanes.find(asset);
    // Empty means no lane was recorded, which differs from Interactive, the lane with value 0.
    if (it == m_lanes.end()) return std::nullopt;
    return it->second;
}

void IntermediateDngCells::retain_intermediate_dng_cells(std::span<const base::Uuid> keep) {
    const auto kept = [&](const base::Uuid& asset) {
        return std::find(keep.begin(), keep.end(), asset) != keep.end();
    };
    m_cells.retain_if([&](const DngCellKey& key) { return kept(key.asset); });
    std::lock_guard lock(m_lanes_mu);
    std::erase_if(m_lanes, [&](const auto& entry) { return !kept(entry.first); });
}

void IntermediateDngCells::evict_idle(const base::Uuid& project) {
    m_cells.retain_if([&](const DngCellKey& key) { return key.project != project; });
}

std::size_t IntermediateDngCells::cell_count(const base::Uuid& project) const {
    return m_cells.count_if([&](const DngCellKey& key) { return key.project == project; });
}

}  // namespace tavo::engine::scan::project::pre_edit
