#include "os/quarantine.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavo::os {

base::Result<void> clear_quarantine(const std::filesystem::path& path) {
    if (::lremovexattr(path.c_str(), kQuarantineAttribute) == 0) return {};
    const int err = errno;
    if (err == ENODATA || err == ENOTSUP) return {};
    return base::Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

}  // namespace tavo::os
