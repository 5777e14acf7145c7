// The space check's view of a Linux system: statvfs on the raw path, stat for the device,
// the mount table for the file system holding a path, and the drive list.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "engine/ingest/space_check.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;

// Holds no fields: each call asks the system afresh, so one instance can serve all callers.
class LinuxVolumeProbe final : public VolumeProbe {
  public:
    std::optional<os::VolumeSpace> space(const fs::path& path) const override {
        return os::volume_space(path.native());
    }
    std::optional<std::int64_t> device(const fs::path& path) const override {
        struct stat st{};
        // stat follows links, so the device is that of the link's target.
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return static_cast<std::int64_t>(st.st_dev);
    }
    std::optional<Mount> mount_of(const fs::path& path) const override {
        auto mounts = os::default_disk_describer()->mounts();
        if (!mounts) return std::nullopt;
        std::error_code ec;
        // Mount points are compared by text, so links must be resolved first; a path that does not
        // exist gives no mount.
        const fs::path real = fs::canonical(path, ec);
        if (ec) return std::nullopt;
        const os::MountEntry* best = nullptr;
        for (const auto& m : *mounts) {
            const fs::path point(m.mount_point);
            const auto rel = real.lexically_relative(point);
            // For "/media/card/a", the point "/media/card" gives "a" and is kept, while
            // "/media/cam" gives "../card/a" and is skipped. Points that remain are ancestors of
            // one path, so the longest text is the deepest.
            if (rel.empty() || *rel.begin() == "..") continue;
            // The later of two mounts on one point is the one in force.
            if (best == nullptr || m.mount_point.size() >= best->mount_point.size()) best = &m;
        }
        if (best == nullptr) return std::nullopt;
        return Mount{best->fs_type, best->source};
    }
    std::vector<os::DriveInfo> drives() const override {
        auto listed = os::list_drives();
        // A listing that failed reads as no drives.
        if (auto* d = std::get_if<std::vector<os::DriveInfo>>(&listed)) return *d;
        return {};
    }
    base::Result<fs::path> current_dir() const override {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) return base::Error(ec.message());
        return cwd;
    }
    std::optional<std::string> user_name() const override {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when it has no suggestion, hence the fallback size.
        std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
        passwd pw{};
        passwd* found = nullptr;
        // A user without an entry is no error: the call returns 0 and leaves `found` null.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
            return std::nullopt;
        // Copied because pw_name points into `buf`, which ends here.
        return std::string(found->pw_name);
    }
};

}  // namespace

std::shared_ptr<const VolumeProbe> system_volume_probe() {
    // Built on the first call, once even with several threads calling, and shared from then on.
    static const auto probe = std::make_shared<const LinuxVolumeProbe>();
    return probe;
}

}  // namespace tavo::engine::ingest
