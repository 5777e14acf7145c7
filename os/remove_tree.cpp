/*
 * Deletes a folder depth first and goes on after failures, so one stubborn entry does not keep the
 * rest. The recursion carries the root's device number and a slot for the first error, which
 * becomes the result.
 */
#include "os/remove_tree.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace tavo::os {
namespace {

namespace fs = std::filesystem;
using base::Error;

void keep_first(std::optional<Error>& first, Error error) {
    if (!first) first = std::move(error);
}

Error path_error(const fs::path& path, const std::string& what) {
    return Error::format("'{}': {}", path.string(), what);
}

void remove_below(const fs::path& path, dev_t device, std::optional<Error>& first) {
    struct stat st{};
    // lstat describes a link itself, so a link to a directory fails the S_ISDIR test and is
    // removed as a link. An entry that has vanished counts as removed.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) keep_first(first, path_error(path, std::strerror(errno)));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != device) {
            keep_first(first, Error::format("'{}' is on another file system", path.string()));
            return;
        }
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) {
            keep_first(first, path_error(path, ec.message()));
        } else {
            for (const fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec) break;
                remove_below(it->path(), device, first);
            }
            // A failed increment leaves the iterator at its end, so the loop can finish without
            // reaching the break.
            if (ec) keep_first(first, path_error(path, ec.message()));
        }
    }
    // A directory that kept something (a mount point, an unreadable entry) stays; its
    // removal error is reported only when nothing earlier explains it.
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) keep_first(first, path_error(path, ec.message()));
}

}  // namespace

base::Result<void> remove_tree(const fs::path& root) {
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return path_error(root, std::strerror(errno));
    }
    std::optional<Error> first;
    // If /a/b/m on another device is the first failure, its error stays: b and a then fail as not
    // empty, but keep_first ignores them.
    remove_below(root, st.st_dev, first);
    if (first) return std::move(*first);
    return {};
}

}  // namespace tavo::os
