#pragma once
// Mounted volumes and the kind of device each sits on (memory cards above all).
// The description of a disk is a map keyed like the macOS disk descriptions
// ("DADeviceVendor", "DAVolumePath", ...); on Linux it is filled from the mount
// table and sysfs (disk_linux.hpp).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tavo::os {

struct UnknownNumber {
    friend bool operator==(const UnknownNumber&, const UnknownNumber&) = default;
};
struct UnknownValue {
    std::string description;
    friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
using UuidBytes = std::array<std::uint8_t, 16>;

// One description value: Bool, Int, Float, UnknownNumber, Uuid, String or Unknown.
using DescriptionValue =
    std::variant<bool, std::int64_t, double, UnknownNumber, UuidBytes, std::string, UnknownValue>;

struct RawDisk {
    std::map<std::string, DescriptionValue> values;
    bool empty() const { return values.empty(); }
    std::string debug() const;  // "RawDisk({...})"
};

enum class DriveType { SolidState, DigitalCard, HardDisk };
std::string_view drive_type_name(DriveType t);

enum class DiskError { NotFound, Unknown };
std::string_view disk_error_text(DiskError e);  // "disk was not found", "unknown error occurred"
base::Error to_error(DiskError e);

struct DriveInfo {
    std::optional<std::string> vendor;
    std::optional<std::string> model;
    std::optional<std::string> mount_path;
    std::optional<std::string> mount_name;
    std::optional<DriveType> type_;
    std::optional<bool> internal;
    std::optional<std::string> protocol;
    std::optional<std::int64_t> capacity;
    std::optional<std::string> device_path;
    std::optional<std::string> volume_name;
    std::optional<std::string> media_uuid;
    std::optional<std::string> volume_uuid;

    // Builds the record from a description; fails only when the card pattern cannot
    // be compiled (DiskError::Unknown).
    static std::variant<DriveInfo, DiskError> from_raw_disk(RawDisk raw);

    // The JSON form: the twelve fields in declaration order, null when absent.
    std::string to_json() const;

    friend bool operator==(const DriveInfo&, const DriveInfo&) = default;
};

// Percent-decodes a volume URL and strips a leading "file://"; bytes that are not
// UTF-8 after decoding give the empty text.
std::string decode_mount_path(std::string_view url);

// Whether `path` lies on `drive`, by whole path components.
bool drive_contains_path(std::string_view path, const DriveInfo& drive);

// A mounted file system as the mount table lists it.
struct MountEntry {
    std::string mount_point;
    std::string fs_type;
    std::string source;  // the device the file system was mounted from
    std::string options;
    std::string major_minor;
    bool browsable = true;  // false for pseudo and hidden file systems
    // The folder of the volume that the mount shows ("/" for the whole volume, a folder of it
    // for a bind mount).
    std::string root;
};

// The platform side of drive discovery: the mount table, and a description per mount.
class DiskDescriber {
  public:
    virtual ~DiskDescriber() = default;
    // The mounted file systems in mount order, or nothing when the platform cannot be
    // asked (no session).
    virtual std::optional<std::vector<MountEntry>> mounts() = 0;
    // The description of the disk behind one mount; nothing when the mount has no disk
    // object (the record is then skipped).
    virtual std::optional<RawDisk> describe(const MountEntry& mount) = 0;
};

// The process-wide describer of this platform.
std::shared_ptr<DiskDescriber> default_disk_describer();

std::variant<std::vector<DriveInfo>, DiskError> list_drives(DiskDescriber& describer);
std::variant<std::vector<DriveInfo>, DiskError> list_drives();

std::variant<std::optional<DriveType>, DiskError> drive_type_for_path(std::string_view path,
                                                                      DiskDescriber& describer);
std::variant<std::optional<DriveType>, DiskError> drive_type_for_path(std::string_view path);

// Free and total bytes of the file system holding `mount_point`; nothing when the
// query fails.
struct VolumeSpace {
    std::uint64_t available;
    std::uint64_t total;
};
std::optional<VolumeSpace> volume_space(const std::string& mount_point);

}  // namespace tavo::os
