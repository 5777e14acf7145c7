#include "rurerizivo/lrprev.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "rurerizivo/regular_file.hpp"

namespace tavo::rurerizivo {
namespace {

constexpr const char* kTarget = "rurerizivo::lrprev";

base::Error os_error(int err) { return base::Error(std::strerror(err)); }

}  // namespace

std::uint16_t choose_lrprev_level(std::uint16_t level, std::uint32_t size, std::uint32_t target) {
    for (;;) {
        size >>= 1;
        if (size <= target || level <= 1) return level;
        --level;
    }
}

base::Result<std::vector<std::uint8_t>> parse_lrprev_bytes(std::span<const std::uint8_t> bytes,
                                                           std::uint16_t level) {
    const base::log::Span span(base::log::Level::Info, kTarget, "parse_lrprev_bytes");
    bool inside = false;
    std::size_t start = 0;
    std::size_t found = 0;
    if (level >= 1 && bytes.size() >= 2) {
        for (std::size_t p = 0; p + 1 < bytes.size(); ++p) {
            if (bytes[p] != 0xFF) continue;
            if (bytes[p + 1] == 0xD8) {
                inside = true;
                start = p;
            } else if (bytes[p + 1] == 0xD9) {
                if (inside && ++found == level) {
                    const auto stream = bytes.subspan(start, p + 2 - start);
                    return std::vector<std::uint8_t>(stream.begin(), stream.end());
                }
                inside = false;
            }
        }
    }
    return base::Error("No mipmap at the required level");
}

base::Result<std::vector<std::uint8_t>> copy_jpeg_bytes_from_lrprev(
    const std::filesystem::path& path, std::uint16_t level) {
    const base::log::Span span(base::log::Level::Info, kTarget, "copy_jpeg_bytes_from_lrprev");
    // A preview is the editor's file: a FIFO or device under its name is refused, not waited on.
    auto file = open_regular_file(path);
    if (!file.ok()) {
        // What is there but cannot be read as a file (a folder) fails as its read would.
        const bool there = file.error().message().ends_with("is not a regular file");
        return std::move(file).error().context(there ? "Failed to read file"
                                                     : "Failed to open file");
    }
    const int fd = ::dup(file->fd());
    if (fd < 0) return os_error(errno).context("Failed to open file");
    std::vector<std::uint8_t> bytes;
    struct stat st{};
    const std::size_t expected =
        ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 8;
    bytes.reserve(std::max<std::size_t>(expected, 8));
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return os_error(err).context("Failed to read file");
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return parse_lrprev_bytes(bytes, level);
}

boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> load_jpeg_from_lrprev(
    base::BlockingPool& pool, LrprevMipmap mipmap, std::uint32_t target) {
    auto job = [mipmap = std::move(mipmap), target]() {
        const auto level = choose_lrprev_level(mipmap.mipmap_level, mipmap.mipmap_size, target);
        return copy_jpeg_bytes_from_lrprev(mipmap.path, level);
    };
    co_return co_await base::run_blocking(pool, std::move(job), "load_jpeg_from_lrprev");
}

}  // namespace tavo::rurerizivo
