#pragma once
// Which projects are being scanned: the backfill leaves a project alone while any scan of
// it runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/uuid.hpp"

namespace tavo::engine::scan::project::pre_edit {

class ScanRegistry;

// One project scan in progress, counted for as long as the scan holds it; dropping it ends
// the scan's registration once.
class ScanRegistration {
  public:
    ScanRegistration() = default;
    ScanRegistration(std::shared_ptr<ScanRegistry> registry, base::Uuid project_id)
        : registry_(std::move(registry)), project_id_(project_id) {}
    ScanRegistration(ScanRegistration&& other) noexcept = default;
    ScanRegistration& operator=(ScanRegistration&& other) noexcept;
    ScanRegistration(const ScanRegistration&) = delete;
    ScanRegistration& operator=(const ScanRegistration&) = delete;
    ~ScanRegistration() { end(); }

  private:
    void end();
    std::shared_ptr<ScanRegistry> registry_;
    base::Uuid project_id_;
};

class ScanRegistry {
  public:
    // `ended` runs after each scan's registration ended (the scan may have added photos or
    // changed their renders), outside the registry's lock.
    explicit ScanRegistry(std::function<void()> ended) : ended_(std::move(ended)) {}

    // Counts a scan of the project until the registration is dropped; overlapping scans
    // count each. `self` is this registry, held by whatever keeps it alive.
    static ScanRegistration begin(std::shared_ptr<ScanRegistry> self, const base::Uuid& project_id);
    [[nodiscard]] bool is_scanning(const base::Uuid& project_id) const;

  private:
    friend class ScanRegistration;
    void end(const base::Uuid& project_id);

    std::function<void()> ended_;
    // Guards `scans_` and nothing else; no other lock is taken while it is held.
    mutable std::mutex mu_;
    std::unordered_map<base::Uuid, std::uint64_t> scans_;
};

}  // namespace tavo::engine::scan::project::pre_edit
