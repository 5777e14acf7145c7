#pragma once
// Which projects have a pre-edit pass running, and that pass's state, so that the
// styled-render service renders a photo through the pass that holds it and the backfill
// leaves the project alone.

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/uuid.hpp"

namespace tavo::engine::scan::project::pre_edit {

struct ProjectPreEditState;
class IntermediateDngCells;

class PreEditRegistry {
  public:
    // `intermediate_dngs` is the engine's one cell table, whose idle cells go when a pass
    // ends; `changed` runs whenever a pass deregisters, before the registry's lock.
    PreEditRegistry(std::shared_ptr<IntermediateDngCells> intermediate_dngs,
                    std::function<void()> changed)
        : intermediate_dngs_(std::move(intermediate_dngs)), changed_(std::move(changed)) {}

    // Makes the state of the project's running pass reachable (weakly: the registry never
    // keeps it alive); a newer pass of the project replaces an older one.
    void register_state(const std::shared_ptr<ProjectPreEditState>& state);
    // Removes the entry only when it is this very state, then drops the idle
    // intermediate-DNG cells; runs `changed` in every case.
    void deregister_state(const std::shared_ptr<ProjectPreEditState>& state);
    // The project's pass state while it is registered and alive, else null.
    [[nodiscard]] std::shared_ptr<ProjectPreEditState> registered(
        const base::Uuid& project_id) const;

  private:
    std::shared_ptr<IntermediateDngCells> intermediate_dngs_;
    std::function<void()> changed_;
    // Guards `states_`. Deregistering drops the idle cells under it (the cell table's own
    // lock, taken inside this one only); no path takes them the other way round.
    mutable std::mutex mu_;
    std::unordered_map<base::Uuid, std::weak_ptr<ProjectPreEditState>> states_;
};

}  // namespace tavo::engine::scan::project::pre_edit
