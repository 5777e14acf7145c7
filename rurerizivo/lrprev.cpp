#include "rurerizivo/lrprev.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    struct stat st{};
    if (::fstat(file->fd(), &st) != 0) return os_error(errno).context("Failed to read file");
    if (st.st_size <= 0) return parse_lrprev_bytes({}, level);
    const auto size = static_cast<std::size_t>(st.st_size);
    // Mapped rather than read whole: a file of a gigabyte (sparse or not) costs only the
    // pages before its level's stream ends.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->fd(), 0);
    if (mapped == MAP_FAILED) return os_error(errno).context("Failed to read file");
    auto jpeg =
        parse_lrprev_bytes(std::span(static_cast<const std::uint8_t*>(mapped), size), level);
    ::munmap(mapped, size);
    return jpeg;
}

base::Result<std::vector<std::uint8_t>> read_lrprev_for_target(const LrprevMipmap& mipmap,
                                                               std::uint32_t target) {
    const auto level = choose_lrprev_level(mipmap.mipmap_level, mipmap.mipmap_size, target);
    return copy_jpeg_bytes_from_lrprev(mipmap.path, level);
}

}  // namespace tavo::rurerizivo
