/*
 * Counts running scans per project, with a movable registration that ends its count once and then
 * calls the registry's callback.
 */
#include "engine/scan/project/pre_edit/scan_registry.hpp"

#include <utility>

namespace tavo::engine::scan::project::pre_edit {

ScanRegistration& ScanRegistration::operator=(ScanRegistration&& other) noexcept {
    if (this != &other) {
        // The registration held so far ends first; overwriting it would leave its project counted
        // as scanning.
        end();
        registry_ = std::move(other.registry_);
        project_id_ = other.project_id_;
    }
    return *this;
}

void ScanRegistration::end() {
    if (auto registry = std::exchange(registry_, nullptr)) registry->end(project_id_);
}

ScanRegistration ScanRegistry::begin(std::shared_ptr<ScanRegistry> self,
                                     const base::Uuid& project_id) {
    {
        std::lock_guard lock(self->mu_);
        ++self->scans_[project_id];
    }
    return ScanRegistration(std::move(self), project_id);
}

void ScanRegistry::end(const base::Uuid& project_id) {
    {
        std::lock_guard lock(mu_);
        auto it = scans_.find(project_id);
        // With two overlapping scans the count goes from 2 to 1 and the project stays listed until
        // the second ends.
        if (it != scans_.end() && --it->second == 0) scans_.erase(it);
    }
    if (ended_) ended_();
}

bool ScanRegistry::is_scanning(const base::Uuid& project_id) const {
    std::lock_guard lock(mu_);
    return scans_.contains(project_id);
}

}  // namespace tavo::engine::scan::project::pre_edit
