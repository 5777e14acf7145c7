#include "desktop/services/app_bundle.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

namespace tavo::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> find_app_bundle(const std::optional<fs::path>& executable) {
    std::error_code ec;
    fs::path exe;
    if (executable) {
        exe = *executable;
    } else {
        exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
    }
    const fs::path real = fs::canonical(exe, ec);
    if (ec || !real.has_parent_path()) return std::nullopt;
    const fs::path bin = real.parent_path();
    if (bin.filename() != "bin" || !bin.has_parent_path() || bin.parent_path() == bin)
        return std::nullopt;
    const fs::path root = bin.parent_path();
    if (!fs::is_regular_file(root / kBundleMarker, ec)) return std::nullopt;
    return root;
}

std::optional<std::string_view> probe_install_location(const fs::path& bundle) {
    const fs::path parent = bundle.parent_path();
    if (parent.empty() || parent == bundle) return kReadOnlyVolume;
    struct statvfs vfs {};
    if (::statvfs(parent.c_str(), &vfs) != 0 || (vfs.f_flag & ST_RDONLY) != 0)
        return kReadOnlyVolume;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const long long nanos =
        since_epoch.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const fs::path probe = parent / fmt::format(".tavo-raw-ota-probe-{}-{}", ::getpid(), nanos);
    // Never through a link someone left under that name.
    const int fd =
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return kReadOnlyVolume;
    ::unlink(probe.c_str());
    ::close(fd);
    return std::nullopt;
}

}  // namespace tavo::desktop
