/*
 * Finds the installation folder around an executable, tests whether its parent folder accepts new
 * files, and clears leftover update folders from that parent. File system errors become ordinary
 * results here: no bundle, the read-only answer, or an entry left in place. The probe file and the
 * update folders share a name prefix, so the cleanup has to tell them apart.
 */
#include "desktop/services/app_bundle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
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
    // Resolving links first lets a launcher link elsewhere lead to the real copy:
    // /opt/tavo/bin/tavo-raw gives /opt/tavo as the root. A path that does not exist fails here.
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
    struct statvfs vfs{};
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
    // Mount flags say nothing about permissions, so creating a file is the real test. Any failure,
    // even a name already taken under O_EXCL, gives the same answer.
    if (fd < 0) return kReadOnlyVolume;
    ::unlink(probe.c_str());
    ::close(fd);
    return std::nullopt;
}

void remove_stale_update_folders(const fs::path& bundle) {
    const fs::path parent = bundle.parent_path();
    if (parent.empty() || parent == bundle) return;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view prefix = ".tavo-raw-ota-";
        if (!name.starts_with(prefix) || name.starts_with(".tavo-raw-ota-probe-")) continue;
        const std::string rest = name.substr(prefix.size());
        // The owner's process id stands before the first dash: ".tavo-raw-ota-4321-x" leaves
        // "4321-x", so dash is 4 and pid becomes 4321.
        const auto dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos) continue;
        long long pid = 0;
        bool digits = true;
        for (std::size_t i = 0; i < dash; ++i) {
            // The bound is tested before each multiplication, which keeps pid far from overflowing
            // long long.
            if (rest[i] < '0' || rest[i] > '9' || pid > 1'000'000'000) {
                digits = false;
                break;
            }
            pid = pid * 10 + (rest[i] - '0');
        }
        if (!digits || pid == ::getpid()) continue;
        // Signal 0 delivers nothing and only tests for existence. EPERM means the process runs
        // under another user, so its folder stays.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
        // Only real folders: a link of that name is removed as a link, never followed.
        std::error_code remove_ec;
        // Removal has its own error code, because an error in ec would end the scan.
        if (it->is_directory(remove_ec) && !it->is_symlink(remove_ec))
            fs::remove_all(it->path(), remove_ec);
    }
}

}  // namespace tavo::desktop
