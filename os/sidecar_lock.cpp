#include "os/sidecar_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tavo::os {
namespace {

// flock, again after a signal.
int lock_whole(int fd) {
    int r = 0;
    while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    return r;
}

base::Error lock_error(const std::filesystem::path& sidecar, int error) {
    return base::Error(
        fmt::format("Could not lock sidecar {}: {}", sidecar.string(), std::strerror(error)));
}

}  // namespace

SidecarLock::SidecarLock(SidecarLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

SidecarLock& SidecarLock::operator=(SidecarLock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

SidecarLock::~SidecarLock() {
    // Closing the last descriptor of the open file releases its lock.
    if (m_fd >= 0) ::close(m_fd);
}

base::Result<SidecarLock> lock_sidecar(const std::filesystem::path& sidecar) {
    const std::filesystem::path folder =
        sidecar.has_parent_path() ? sidecar.parent_path() : std::filesystem::path(".");
    for (;;) {
        // O_NONBLOCK: a FIFO at the path must not hold the writer until some program
        // opens its other end; only a regular file is a sidecar to lock.
        const int fd = ::open(sidecar.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat kind{};
            if (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
                ::close(fd);
                return base::Error(
                    fmt::format("Could not lock sidecar {}: not a regular file", sidecar.string()));
            }
            if (lock_whole(fd) != 0) {
                const int e = errno;
                ::close(fd);
                return lock_error(sidecar, e);
            }
            // Still the file at the path: it is ours. Replaced or removed while we waited:
            // the lock belongs to a file no writer will touch again.
            struct stat held{};
            struct stat now{};
            if (::fstat(fd, &held) == 0 && ::lstat(sidecar.c_str(), &now) == 0 &&
                held.st_dev == now.st_dev && held.st_ino == now.st_ino)
                return SidecarLock(fd);
            ::close(fd);
            continue;
        }
        // ELOOP: a link at the path, which the writers replace as they create a sidecar.
        if (errno != ENOENT && errno != ELOOP) return lock_error(sidecar, errno);
        // No sidecar yet: its creation is serialised by the folder's lock.
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return lock_error(sidecar, errno);
        if (lock_whole(dir) != 0) {
            const int e = errno;
            ::close(dir);
            return lock_error(sidecar, e);
        }
        struct stat st{};
        if (::lstat(sidecar.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SidecarLock(dir);
        // Another writer created it meanwhile: its lock is the file's.
        ::close(dir);
    }
}

}  // namespace tavo::os
