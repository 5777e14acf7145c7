#include "os/file_name_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavo::os {
namespace {

std::mutex& search_mutex() {
    static std::mutex mu;
    return mu;
}

base::Error system_error(int code, const std::string& path) {
    return base::Error::format("{}: {}", std::strerror(code), path);
}

struct Entry {
    std::string name;
    bool folder = false;
};

// The entries of an open folder (consumed), without "." and "..", sorted by name. Links
// are reported as neither folder nor match candidate of their target.
std::vector<Entry> read_entries(int fd, bool& readable) {
    std::vector<Entry> out;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        readable = false;
        return out;
    }
    readable = true;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        Entry entry{std::string(name), false};
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_LNK) continue;
        entry.folder = type == DT_DIR;
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

}  // namespace

base::Result<FileNameSearch> FileNameSearch::user_home() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return FileNameSearch(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return base::Error("The user's home folder is not known (HOME is not set)");
    return FileNameSearch(found->pw_dir);
}

base::Result<std::vector<std::string>> FileNameSearch::find(std::string_view pattern) const {
    const std::lock_guard one_at_a_time(search_mutex());
    const std::string pat(pattern);
    std::vector<std::string> found;

    // Depth first with an explicit stack of folder paths, so a deep tree cannot exhaust
    // the thread's stack and a wide one holds one folder open at a time. Below the root a
    // folder is opened without following a link in its place (the root itself may be one).
    const int root_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return system_error(errno, root_.string());
    std::vector<std::string> stack{root_.native()};
    int next_fd = root_fd;
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        const int fd =
            next_fd >= 0 ? std::exchange(next_fd, -1)
                         : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        bool readable = false;
        const auto entries = read_entries(fd, readable);
        if (!readable) continue;
        const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
        const std::size_t first_below = stack.size();
        for (const auto& e : entries) {
            // A hidden folder is skipped whole, its own name included.
            if (e.folder && e.name.starts_with('.')) continue;
            if (::fnmatch(pat.c_str(), e.name.c_str(), 0) == 0) found.push_back(prefix + e.name);
            if (e.folder) stack.push_back(prefix + e.name);
        }
        // Reversed, so the first subfolder by name is walked first.
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first_below), stack.end());
    }
    return found;
}

}  // namespace tavo::os
