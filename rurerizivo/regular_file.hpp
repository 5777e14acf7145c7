#pragma once
// Files the photo editor keeps (catalogs, previews, preference files) may have been put in
// place by anyone: a FIFO or a device under a catalog's name would hold the thread that opens
// it for good. These open such a file only as what it claims to be.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace tavo::rurerizivo {

// A descriptor of a regular file, closed when dropped.
class RegularFile {
  public:
    RegularFile() = default;
    explicit RegularFile(int fd) : fd_(fd) {}
    RegularFile(RegularFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    [[nodiscard]] int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Opens the real path of `path` (links resolved) read-only, without waiting for a peer and
// without following a link put there since, and keeps it only when it is a regular file. The
// failures: the system's error of the open ("No such file or directory" and the rest), or
// "{path} is not a regular file" for a FIFO, a device, a socket or a folder.
base::Result<RegularFile> open_regular_file(const std::filesystem::path& path);

// Whether `path` (links resolved) names something other than a regular file. A path that
// names nothing, or cannot be looked at, is not refused here: opening it reports that.
base::Result<void> refuse_unless_regular(const std::filesystem::path& path);

// The whole content of a regular file opened as open_regular_file does, refused with
// "{path} is larger than {max_bytes} bytes" past `max_bytes`.
base::Result<std::string> read_regular_file(const std::filesystem::path& path,
                                            std::size_t max_bytes);

}  // namespace tavo::rurerizivo
