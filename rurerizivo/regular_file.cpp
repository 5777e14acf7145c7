#include "rurerizivo/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace tavo::rurerizivo {
namespace {

base::Error os_error(int err) {
    return base::Error(std::error_code(err, std::generic_category()).message());
}

std::filesystem::path real_path_of(const std::filesystem::path& path) {
    std::error_code error;
    auto real = std::filesystem::canonical(path, error);
    return error ? path : real;
}

base::Error not_regular(const std::filesystem::path& path) {
    return base::Error::format("{} is not a regular file", path.native());
}

}  // namespace

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<RegularFile> open_regular_file(const std::filesystem::path& path) {
    const auto real = real_path_of(path);
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
    const int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return not_regular(path);
        return os_error(err);
    }
    RegularFile file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return not_regular(path);
    // Reads of a regular file never wait on a peer; clear the flag for plain reads.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

base::Result<void> refuse_unless_regular(const std::filesystem::path& path) {
    const auto real = real_path_of(path);
    struct stat st{};
    if (::lstat(real.c_str(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return not_regular(path);
    return {};
}

base::Result<std::string> read_regular_file(const std::filesystem::path& path,
                                            std::size_t max_bytes) {
    TAVO_TRY(const RegularFile file, open_regular_file(path));
    std::string bytes;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(file.fd(), chunk, sizeof(chunk));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (bytes.size() + static_cast<std::size_t>(got) > max_bytes) {
            return base::Error::format("{} is larger than {} bytes", path.native(), max_bytes);
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

}  // namespace tavo::rurerizivo
