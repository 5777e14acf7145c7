#pragma once
// Drive discovery on Linux: the mount table of /proc/self/mountinfo, with vendor,
// model, size and bus read from sysfs, written into the same description keys the
// rest of the engine reads.

#include <filesystem>

#include "os/disk.hpp"

namespace tavo::os {

struct LinuxDiskPaths {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sys_class_block = "/sys/class/block";
    std::filesystem::path dev_disk = "/dev/disk";  // by-label, by-uuid, by-partuuid
    std::string dev_prefix = "/dev/";              // sources that are block devices
};

class LinuxDiskDescriber : public DiskDescriber {
  public:
    explicit LinuxDiskDescriber(LinuxDiskPaths paths = {}) : paths_(std::move(paths)) {}
    std::optional<std::vector<MountEntry>> mounts() override;
    std::optional<RawDisk> describe(const MountEntry& mount) override;

    const LinuxDiskPaths& paths() const { return paths_; }

  private:
    LinuxDiskPaths paths_;
};

// Parses mountinfo text (octal escapes in paths decoded); pseudo and system file
// systems are marked not browsable.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// "file://" followed by the percent-encoded path and a trailing "/".
std::string volume_url(std::string_view mount_point);

}  // namespace tavo::os
