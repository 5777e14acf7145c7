#pragma once
// Whether every volume that receives copies of an import has room for them: the project
// folder's volume one copy of every photo, each backup destination another, destinations
// that share storage counted together, and a reserve kept on the system volume.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "os/disk.hpp"

namespace tavo::engine::ingest {

// What the check asks of the system, replaceable in tests.
class VolumeProbe {
  public:
    virtual ~VolumeProbe() = default;
    // Available and total bytes of the file system holding the path (the raw path bytes).
    [[nodiscard]] virtual std::optional<os::VolumeSpace> space(
        const std::filesystem::path& path) const = 0;
    // The path's device identifier.
    [[nodiscard]] virtual std::optional<std::int64_t> device(
        const std::filesystem::path& path) const = 0;
    struct Mount {
        std::string fs_type;
        std::string source;  // the device it was mounted from
    };
    // The mount that holds the path.
    [[nodiscard]] virtual std::optional<Mount> mount_of(
        const std::filesystem::path& path) const = 0;
    [[nodiscard]] virtual std::vector<os::DriveInfo> drives() const = 0;
    [[nodiscard]] virtual base::Result<std::filesystem::path> current_dir() const = 0;
    // The user whose removable media the system mounts under /media/<user>.
    [[nodiscard]] virtual std::optional<std::string> user_name() const = 0;
};

// The probe of this system.
std::shared_ptr<const VolumeProbe> system_volume_probe();

// The storage a path lives on: destinations with equal keys share their free space. A
// container (of a pooled file system: its volumes, or subvolumes, share one pool) is keyed
// by its name, any other volume by its device identifier.
struct VolumeKey {
    std::optional<std::string> container;
    std::int64_t device = 0;
    friend bool operator==(const VolumeKey&, const VolumeKey&) = default;
};

enum class VolumeRole { Destination, Backup };

struct VolumeProblem {
    std::string path;  // as the request gave it
    VolumeRole role = VolumeRole::Destination;
    std::optional<std::string> name;
    struct Insufficient {
        std::uint64_t free_bytes = 0;
        std::uint64_t additional_bytes = 0;
        friend bool operator==(const Insufficient&, const Insufficient&) = default;
    };
    std::optional<Insufficient> insufficient;  // none: the volume is not reachable
    friend bool operator==(const VolumeProblem&, const VolumeProblem&) = default;
};

struct SpaceCheck {
    std::uint64_t ingest_size = 0;
    std::vector<VolumeProblem> problems;  // none: the check passed
};

inline constexpr std::uint64_t kSystemVolumeReserve = 1ull << 30;

// The path's (else its nearest existing ancestor's) device identifier and space.
std::optional<std::pair<std::int64_t, os::VolumeSpace>> volume_identity(
    const VolumeProbe& probe, const std::filesystem::path& path);
// The path's (else its nearest measurable ancestor's) volume key and space.
std::optional<std::pair<VolumeKey, os::VolumeSpace>> volume_key_and_space(
    const VolumeProbe& probe, const std::filesystem::path& path);
// False only for a path on a removable-media mount point (/Volumes/NAME, /media/USER/NAME,
// /run/media/USER/NAME, /media/NAME, /mnt/NAME) where nothing is mounted.
bool is_volume_mounted(const VolumeProbe& probe, const std::filesystem::path& path);
// The NAME of such a path.
std::optional<std::string> mounted_volume_name(const VolumeProbe& probe,
                                               const std::filesystem::path& path);

// Measures the files (one at a time, on the blocking pool) and the destinations. Fails
// ("Getting metadata for: `{}`") when a file cannot be measured, or when relative
// destinations cannot be placed; the problems come sorted by role, then by path bytes.
boost::asio::awaitable<base::Result<SpaceCheck>> check_ingest_space(
    base::BlockingPool& blocking, std::shared_ptr<const VolumeProbe> probe,
    std::vector<std::string> files, std::filesystem::path project_folder,
    std::vector<std::filesystem::path> backups);

// The problems as the JSON array of the 507 reply: "path", "role", "name" when known,
// "reason", and for an insufficient volume "free_bytes" and "additional_bytes". Fails for a
// path that is not UTF-8.
base::Result<std::string> volume_problems_json(const std::vector<VolumeProblem>& problems);
// The problems' debug form, for the log.
std::string volume_problems_debug(const std::vector<VolumeProblem>& problems);

}  // namespace tavo::engine::ingest
