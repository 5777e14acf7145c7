#pragma once
// Reading parts of a photo file through a descriptor: the photo probe, the embedded preview
// and the grid thumbnail read headers and embedded images at known offsets.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/error.hpp"
#include "desktop/core/state_files.hpp"

namespace tavo::desktop {

// Closes a descriptor when the scope ends.
class FileCloser {
  public:
    explicit FileCloser(int fd) : m_fd(fd) {}
    ~FileCloser() { ::close(m_fd); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

  private:
    int m_fd;
};

// Up to `count` bytes from `offset`, fewer where the file ends. The buffer grows a mebibyte
// at a time, so a short file never costs an allocation of `count`.
template <typename Bytes>
base::Result<Bytes> read_at(int fd, std::uint64_t offset, std::uint64_t count) {
    constexpr std::uint64_t kStep = 1u << 20;
    Bytes out;
    std::size_t got = 0;
    while (got < count) {
        if (got == out.size()) out.resize(static_cast<std::size_t>(std::min(count, got + kStep)));
        const ssize_t n =
            ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error(os_error_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace tavo::desktop
