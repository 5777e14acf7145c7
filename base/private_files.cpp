#include "base/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavo::base {
namespace {

// Only group's and others' bits go: what the owner may do stays as it was (a file kept
// read-only stays so).
mode_t private_mode(mode_t mode) { return mode & S_IRWXU; }

}  // namespace

std::error_code make_private_folder(const std::filesystem::path& folder) {
    if (folder.empty()) return std::make_error_code(std::errc::invalid_argument);
    // The parents that are missing, the innermost first.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat st{};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
            break;
        }
        if (errno != ENOENT) return {errno, std::generic_category()};
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
            return {errno, std::generic_category()};
        // mkdir applies the umask, which may take more than group and others' bits away.
        ::chmod(it->c_str(), kPrivateFolderMode);
    }
    if (missing.empty()) make_private(folder);
    return {};
}

void make_private(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if (st.st_uid != ::geteuid()) return;
    // A sticky folder is shared by design (/tmp named as a log folder by root): closing it
    // would lock every other account out of it.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return;
    const mode_t wanted = private_mode(st.st_mode);
    if ((st.st_mode & 07777) != wanted) ::chmod(path.c_str(), wanted);
}

void make_private(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
    const mode_t wanted = private_mode(st.st_mode);
    if ((st.st_mode & 07777) != wanted) ::fchmod(fd, wanted);
}

}  // namespace tavo::base
