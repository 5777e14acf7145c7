#include "os/quarantine.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavo::os {

base::Result<void> clear_quarantine(const std::filesystem::path& path) {
    // Most photos carry no mark; asking first needs only read access, so a read-only photo
    // without one is not a failure.
    if (::lgetxattr(path.c_str(), kQuarantineAttribute, nullptr, 0) < 0 &&
        (errno == ENODATA || errno == ENOTSUP))
        return {};
    if (::lremovexattr(path.c_str(), kQuarantineAttribute) == 0) return {};
    const int err = errno;
    if (err == ENODATA || err == ENOTSUP) return {};
    return base::Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

}  // namespace tavo::os
