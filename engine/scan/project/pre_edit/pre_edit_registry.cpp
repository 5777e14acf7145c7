#include "engine/scan/project/pre_edit/pre_edit_registry.hpp"

#include <utility>

#include "base/log.hpp"
#include "engine/scan/project/pre_edit/once_cells.hpp"
#include "engine/scan/project/pre_edit/service_target.hpp"
#include "engine/scan/project/pre_edit/state.hpp"

namespace tavo::engine::scan::project::pre_edit {

void PreEditRegistry::register_state(const std::shared_ptr<ProjectPreEditState>& state) {
    TAVO_DEBUG(kServiceTarget, "Registered pre-edit pass for project {}: style {} x {} assets",
               state->project_id.to_hyphenated(), state->style_id().to_hyphenated(),
               state->raw_files.size());
    std::weak_ptr<ProjectPreEditState> replaced;  // released after the lock
    std::lock_guard lock(mu_);
    auto& entry = states_[state->project_id];
    replaced = std::exchange(entry, state);
}

void PreEditRegistry::deregister_state(const std::shared_ptr<ProjectPreEditState>& state) {
    if (changed_) changed_();
    std::lock_guard lock(mu_);
    auto it = states_.find(state->project_id);
    if (it == states_.end()) return;
    // Identity, not contents: a newer pass of the project keeps its entry. A released
    // entry can no longer be compared and is not this state either.
    if (it->second.owner_before(state) || state.owner_before(it->second)) return;
    states_.erase(it);
    intermediate_dngs_->retain_intermediate_dng_cells({});
    TAVO_DEBUG(kServiceTarget, "Deregistered pre-edit pass for project {}",
               state->project_id.to_hyphenated());
}

std::shared_ptr<ProjectPreEditState> PreEditRegistry::registered(
    const base::Uuid& project_id) const {
    std::lock_guard lock(mu_);
    auto it = states_.find(project_id);
    return it == states_.end() ? nullptr : it->second.lock();
}

}  // namespace tavo::engine::scan::project::pre_edit
