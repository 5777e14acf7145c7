#pragma once
// The advisory lock that every writer of an XMP sidecar takes, in this process and in
// others (the engine and the desktop both write sidecars): while it is held, no other
// writer reads, changes or replaces that sidecar.
//
// A sidecar is replaced by renaming a new file over it, so the lock is taken on the file
// that is at the path once the lock is held: a writer that locked a file which was
// replaced meanwhile locks the new one. A sidecar that does not exist yet is created under
// the lock of its folder, which the writers take only for that.

#include <filesystem>

#include "base/error.hpp"

namespace tavo::os {

class SidecarLock {
  public:
    SidecarLock(SidecarLock&& other) noexcept;
    SidecarLock& operator=(SidecarLock&& other) noexcept;
    SidecarLock(const SidecarLock&) = delete;
    SidecarLock& operator=(const SidecarLock&) = delete;
    ~SidecarLock();

  private:
    friend base::Result<SidecarLock> lock_sidecar(const std::filesystem::path& sidecar);
    explicit SidecarLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Blocks until the sidecar at `sidecar` (existing or not) is this caller's to read and
// write. Fails with "Could not lock sidecar {}: {}" when neither it nor its folder can be
// opened, and at once with "Could not lock sidecar {}: not a regular file" when a FIFO,
// a device or a folder stands at the path.
base::Result<SidecarLock> lock_sidecar(const std::filesystem::path& sidecar);

}  // namespace tavo::os
