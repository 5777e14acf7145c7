#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "vision-cull/platform/files.hpp"

namespace tavo::vision_cull {

namespace {

base::Error errno_error(const std::string& what) {
    return base::Error(what + ": " + std::strerror(errno));
}

}  // namespace

base::Result<void> write_file_atomically(const std::filesystem::path& target,
                                         std::string_view bytes, Readers readers) {
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string pattern = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return errno_error("cannot create a temporary file beside " + target.string());
    auto fail = [&](const std::string& what) {
        base::Error e = errno_error(what);
        ::close(fd);
        ::unlink(name.data());
        return e;
    };
    // The file gets the permissions of a newly created file, not mkstemp's owner-only ones.
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    if (::fchmod(fd, readers == Readers::UserAlone ? 0600 : 0666 & ~mask) != 0)
        return fail("cannot set permissions of " + target.string());
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write " + target.string());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("cannot sync " + target.string());
    if (::close(fd) != 0) {
        base::Error e = errno_error("cannot close " + target.string());
        ::unlink(name.data());
        return e;
    }
    if (::rename(name.data(), target.c_str()) != 0) {
        base::Error e = errno_error("cannot replace " + target.string());
        ::unlink(name.data());
        return e;
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return base::ok();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

base::Result<void> create_directories_with_mode(const std::filesystem::path& path, unsigned mode) {
    if (path.empty()) return base::Error("no folder given");
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) {
            // mkdir applies the umask; the folder must have exactly the asked permissions.
            ::chmod(current.c_str(), static_cast<mode_t>(mode));
            continue;
        }
        if (errno != EEXIST) return errno_error("cannot create " + current.string());
        struct stat st{};
        if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return base::Error(current.string() + " exists and is not a folder");
        }
    }
    return base::ok();
}

std::uint64_t file_size_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<double> modification_seconds_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace tavo::vision_cull
