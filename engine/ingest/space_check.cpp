/*
 * Checks whether an import fits on the volumes it writes to, and turns the problems found into
 * JSON or log text. check_ingest_space sums the file sizes, groups the project folder and the
 * backups by the volume that holds them, and compares each group's total demand with its capacity.
 * Grouping matters because two destinations on one volume, or on volumes sharing a pool, draw on
 * the same free space. What is known of mounts, devices and space comes through the VolumeProbe;
 * only the file sizes are read directly.
 */
#include "engine/ingest/space_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "tavo_revera_engin::ingest";

// Tests against the maximum minus `b`, since the sum itself could wrap. A wrapped demand would
// look small and pass the check; a saturated one reports a shortfall.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // The zero test also guards the division.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// The container a mount belongs to, when its volumes share one pool of free space.
std::optional<std::string> container_of(const VolumeProbe::Mount& mount) {
    // Volumes of one APFS container differ only after the disk number: "/dev/disk3s1" and
    // "/dev/disk3s5" both give "disk3". A source without digits after "disk" gives nothing, and
    // the caller falls back to the device number.
    if (mount.fs_type == "apfs") {
        std::string_view name = mount.source;
        if (name.size() > 4 && name.starts_with("/dev/")) name.remove_prefix(5);
        if (!name.starts_with("disk")) return std::nullopt;
        std::size_t end = 4;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
        if (end == 4) return std::nullopt;
        return std::string(name.substr(0, end));
    }
    // Subvolumes of these have devices of their own but draw on the pool of the device
    // they were mounted from.
    if (mount.fs_type == "btrfs" || mount.fs_type == "zfs" || mount.fs_type == "bcachefs")
        return mount.source;
    return std::nullopt;
}

struct MountForm {
    fs::path mount;
    fs::path parent;
    std::string name;
};

// The removable-media mount point a path lies under, if any.
std::optional<MountForm> mount_form(const VolumeProbe& probe, const fs::path& path) {
    // For an absolute path parts[0] is "/", so the indexes below count from the first folder:
    // "/Volumes/Card/x" has "Card" at depth 2, and its mount is "/Volumes/Card".
    std::vector<std::string> parts;
    for (const auto& p : path) parts.push_back(p.native());
    if (parts.size() < 3 || parts[0] != "/") return std::nullopt;
    const auto form = [&](std::size_t depth) -> MountForm {
        fs::path mount = "/";
        for (std::size_t i = 1; i <= depth; ++i) mount /= parts[i];
        return {mount, mount.parent_path(), base::utf8_lossy(parts[depth])};
    };
    if (parts[1] == "Volumes" || parts[1] == "mnt") return form(2);
    // Here the drive lies below a user's folder, as in "/run/media/user/Card", so the name is at
    // depth 4 and five parts are required.
    if (parts[1] == "run" && parts.size() >= 5 && parts[2] == "media") return form(4);
    if (parts[1] == "media") {
        // Both layouts occur under /media: "/media/user/Card" names the drive at depth 3 when
        // "user" is the current user, while "/media/Card" names it at depth 2.
        const auto user = probe.user_name();
        if (user && parts[2] == *user && parts.size() >= 4) return form(3);
        return form(2);
    }
    return std::nullopt;
}

const char* role_name(VolumeRole role) {
    return role == VolumeRole::Destination ? "Destination" : "Backup";
}

struct Target {
    std::string display;
    // Later paths that fell on the same volume; each one adds a full copy to what the volume must
    // hold.
    std::vector<std::string> further;
    os::VolumeSpace space{};
    VolumeRole role = VolumeRole::Destination;
    VolumeKey key;
};

// The device of the file system holding `path` (or its nearest existing folder).
std::optional<std::int64_t> device_of(const VolumeProbe& probe, fs::path path) {
    // Climbs until a folder has a device, since a destination may not exist yet. The root is its
    // own parent and a relative path climbs to an empty one, so both end the loop.
    for (;; path = path.parent_path()) {
        if (auto device = probe.device(path)) return device;
        if (path == path.parent_path() || path.empty()) return std::nullopt;
    }
}

// The name of the volume holding `path`: the drive mounted nearest above it that is that
// very volume (not the system disk a volume is mounted below), else the folder the volume
// is mounted on.
std::optional<std::string> drive_name(const VolumeProbe& probe,
                                      const std::vector<os::DriveInfo>& drives,
                                      const std::string& path) {
    const auto device = device_of(probe, path);
    const os::DriveInfo* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& d : drives) {
        if (!d.mount_path || !os::drive_contains_path(path, d)) continue;
        // The longest mount path wins, so a drive mounted inside another's folder is preferred; of
        // equal lengths the later drive is taken.
        if (best == nullptr || d.mount_path->size() >= best_len) {
            best = &d;
            best_len = d.mount_path->size();
        }
    }
    const auto drive_device = best ? probe.device(*best->mount_path) : std::nullopt;
    // When either device is unknown the match by path stands; only two known and different devices
    // rule the drive out.
    if (best != nullptr && (!device || !drive_device || drive_device == device)) {
        if (best->volume_name) return best->volume_name;
        return best->mount_name;
    }
    if (best == nullptr || !device) return std::nullopt;
    // The highest folder still on the path's device is where that volume is mounted.
    fs::path mount = path;
    while (mount != mount.parent_path() && device_of(probe, mount.parent_path()) == device)
        mount = mount.parent_path();
    // Climbing to the root leaves no folder name to report.
    if (mount == mount.parent_path() || mount.filename().empty()) return std::nullopt;
    return base::utf8_lossy(mount.filename().native());
}

}  // namespace

std::optional<std::pair<std::int64_t, os::VolumeSpace>> volume_identity(const VolumeProbe& probe,
                                                                        const fs::path& path) {
    // Device and space must come from the same folder, so one that answers only one of the two is
    // passed over for its parent.
    for (fs::path p = path;; p = p.parent_path()) {
        const auto device = probe.device(p);
        const auto space = device ? probe.space(p) : std::nullopt;
        if (device && space) return std::pair{*device, *space};
        if (p == p.parent_path() || p.empty()) return std::nullopt;
    }
}

std::optional<std::pair<VolumeKey, os::VolumeSpace>> volume_key_and_space(const VolumeProbe& probe,
                                                                          const fs::path& path) {
    // Prefers the shared container as the key and uses the device number only without one. With a
    // container the device part is fixed at 0, so sibling volumes with different devices still
    // compare equal.
    for (fs::path p = path;; p = p.parent_path()) {
        if (const auto space = probe.space(p)) {
            if (const auto mount = probe.mount_of(p)) {
                if (auto container = container_of(*mount))
                    return std::pair{VolumeKey{std::move(container), 0}, *space};
            }
            if (const auto device = probe.device(p))
                return std::pair{VolumeKey{std::nullopt, *device}, *space};
        }
        if (p == p.parent_path() || p.empty()) return std::nullopt;
    }
}

bool is_volume_mounted(const VolumeProbe& probe, const fs::path& path) {
    const auto form = mount_form(probe, path);
    // A path outside the removable-media folders counts as mounted.
    if (!form) return true;
    // A missing mount folder resolves to its parent, and a plain folder left behind after
    // unmounting has its parent's device. Both give equal devices and count as not mounted, which
    // keeps the system disk's free space from being taken for the drive's.
    const auto volume = volume_identity(probe, form->mount);
    const auto parent = volume_identity(probe, form->parent);
    return volume && parent && volume->first != parent->first;
}

std::optional<std::string> mounted_volume_name(const VolumeProbe& probe, const fs::path& path) {
    // The name is read from the path, so a drive that is not mounted can still be named.
    auto form = mount_form(probe, path);
    if (!form) return std::nullopt;
    return form->name;
}

boost::asio::awaitable<base::Result<SpaceCheck>> check_ingest_space(
    base::BlockingPool& blocking, std::shared_ptr<const VolumeProbe> probe,
    std::vector<std::string> files, fs::path project_folder, std::vector<fs::path> backups) {
    SpaceCheck out;
    for (const auto& file : files) {
        // The lambda owns a copy of the path because it runs on the blocking pool. It takes errno
        // right after stat, before another call can change it.
        auto measure = [file]() -> base::Result<std::uint64_t> {
            struct stat st{};
            if (::stat(file.c_str(), &st) != 0) {
                const int err = errno;
                return base::Error::format("{} (os error {})", std::strerror(err), err);
            }
            return static_cast<std::uint64_t>(st.st_size);
        };
        // Files are measured one after another, and the first failure ends the whole check with
        // that file's path in the error.
        auto size = co_await base::run_blocking(blocking, std::move(measure), "space_check_stat");
        if (!size.ok())
            co_return std::move(size).error().context(
                fmt::format("Getting metadata for: `{}`", file));
        out.ingest_size = saturating_add(out.ingest_size, *size);
    }
    auto where = probe->current_dir();
    if (!where.ok()) co_return std::move(where).error();
    const fs::path cwd = *where;
    const auto absolute = [&](const fs::path& p) { return p.is_absolute() ? p : cwd / p; };
    const auto drives = probe->drives();

    std::vector<Target> targets;
    std::vector<VolumeProblem> problems;
    const auto enter = [&](const fs::path& given, VolumeRole role) {
        const fs::path at = absolute(given);
        const auto keyed =
            is_volume_mounted(*probe, at) ? volume_key_and_space(*probe, at) : std::nullopt;
        // A problem without Insufficient figures means the volume is unavailable; it gets no
        // target and so no space calculation.
        if (!keyed) {
            problems.push_back(
                {given.native(), role, mounted_volume_name(*probe, at), std::nullopt});
            return;
        }
        for (auto& t : targets) {
            // The first path on a volume gives the target its display path, role and space. The
            // project folder is entered first, so a volume it shares with a backup is reported as
            // the destination.
            if (t.key == keyed->first) {
                t.further.push_back(given.native());
                return;
            }
        }
        targets.push_back({given.native(), {}, keyed->second, role, keyed->first});
    };
    enter(project_folder, VolumeRole::Destination);
    for (const auto& b : backups) enter(b, VolumeRole::Backup);

    const auto root = volume_key_and_space(*probe, "/");
    for (const auto& t : targets) {
        // The reserve applies to the volume that holds "/", and to every target when that volume
        // cannot be determined.
        const std::uint64_t reserve = (!root || t.key == root->first) ? kSystemVolumeReserve : 0;
        const std::uint64_t copies = 1 + t.further.size();
        const std::uint64_t needed = saturating_mul(out.ingest_size, copies);
        // Reported free space above the total would wrap the subtraction, so it counts as nothing
        // used.
        const std::uint64_t used =
            t.space.available > t.space.total ? 0 : t.space.total - t.space.available;
        const std::uint64_t usable = reserve > t.space.total ? 0 : t.space.total - reserve;
        // With 30 bytes to import, two copies, 100 in total, 50 free and no reserve, demand is 60
        // + 50 = 110 against 100 usable: a shortfall of 10. Demand equal to the usable space still
        // fits.
        const std::uint64_t demand = saturating_add(needed, used);
        const std::optional<std::uint64_t> shortfall =
            demand > usable ? std::optional(demand - usable) : std::nullopt;
        TAVO_DEBUG(kTarget,
                   "Space check: {} {} needs {} cop{} ({}b), {}b free, {}b reserve, shortfall {}",
                   role_name(t.role), t.display, copies, copies == 1 ? "y" : "ies", needed,
                   t.space.available, reserve,
                   shortfall ? fmt::format("Some({})", *shortfall) : std::string("None"));
        if (shortfall) {
            problems.push_back({t.display, t.role, drive_name(*probe, drives, t.display),
                                VolumeProblem::Insufficient{t.space.available, *shortfall}});
        }
    }
    // Destinations come before backups, then paths in order; equal entries stay as they were
    // found.
    std::stable_sort(problems.begin(), problems.end(), [](const auto& a, const auto& b) {
        if (a.role != b.role) return a.role == VolumeRole::Destination;
        return a.path < b.path;
    });
    TAVO_INFO(kTarget, "Space check: {} target volume(s), {} problem(s)", targets.size(),
              problems.size());
    out.problems = std::move(problems);
    co_return out;
}

base::Result<std::string> volume_problems_json(const std::vector<VolumeProblem>& problems) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : problems) {
        // By default dump() throws on invalid UTF-8. A path is refused rather than altered,
        // failing the whole list, while a name is only for display and is converted lossily.
        if (!base::is_valid_utf8(p.path))
            return base::Error::format("The path {} is not valid UTF-8", base::utf8_lossy(p.path));
        nlohmann::ordered_json one;
        one["path"] = p.path;
        one["role"] = p.role == VolumeRole::Destination ? "destination" : "backup";
        if (p.name) one["name"] = base::utf8_lossy(*p.name);
        one["reason"] = p.insufficient ? "insufficient" : "unavailable";
        if (p.insufficient) {
            one["free_bytes"] = p.insufficient->free_bytes;
            one["additional_bytes"] = p.insufficient->additional_bytes;
        }
        list.push_back(std::move(one));
    }
    return list.dump();
}

std::string volume_problems_debug(const std::vector<VolumeProblem>& problems) {
    std::string out = "[";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const auto& p = problems[i];
        if (i > 0) out += ", ";
        // Names and reasons are written out even when absent, as None and Unavailable, unlike the
        // JSON, which omits a missing name.
        out += fmt::format(
            "VolumeProblem {{ path: {:?}, role: {}, name: {}, problem: {} }}", p.path,
            role_name(p.role), p.name ? fmt::format("Some({:?})", *p.name) : std::string("None"),
            p.insufficient
                ? fmt::format("Insufficient {{ free_bytes: {}, additional_bytes: {} }}",
                              p.insufficient->free_bytes, p.insufficient->additional_bytes)
                : std::string("Unavailable"));
    }
    return out + "]";
}

}  // namespace tavo::engine::ingest
