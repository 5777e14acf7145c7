#pragma once
// A disk describer that answers from what the test gives it: its mount table (none: the
// platform cannot be asked) and a description for each mount point.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/disk.hpp"

namespace tavo::os::testing {

class FakeDisks final : public DiskDescriber {
  public:
    std::optional<std::vector<MountEntry>> table;
    std::map<std::string, RawDisk> descriptions;

    std::optional<std::vector<MountEntry>> mounts() override { return table; }
    std::optional<RawDisk> describe(const MountEntry& m) override {
        auto it = descriptions.find(m.mount_point);
        if (it == descriptions.end()) return std::nullopt;
        return it->second;
    }

    // Mounts a volume described by `values` at `point`, after the ones mounted before.
    void add(const std::string& point, std::map<std::string, DescriptionValue> values) {
        if (!table) table.emplace();
        MountEntry entry;
        entry.mount_point = point;
        table->push_back(entry);
        descriptions[point] = RawDisk{std::move(values)};
    }
};

}  // namespace tavo::os::testing
