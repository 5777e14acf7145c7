/*
 * Cuts an embedded JPEG out of a photo file without decoding it, and falls back to a helper
 * program's render. `read_embedded_jpeg` reads the file in chunks into one growing string and
 * shows the whole string to a `JpegEndScanner` after each chunk. The scanner remembers where it
 * stopped, so no part is walked twice, and its answer trims the string. `load_raw_preview` probes
 * the file for the place of the JPEG and runs the helper only when that gives nothing large
 * enough.
 */
#include "desktop/embedded_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "desktop/helper_process.hpp"
#include "desktop/path_policy.hpp"
#include "desktop/photo_probe.hpp"
#include "desktop/state_files.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

// Takes the buffer from its first byte on each call, not just the new bytes, because `m_pos` is an
// index from the start of the image. One scanner therefore serves one image, and the buffer may
// only grow.
std::optional<std::size_t> JpegEndScanner::feed(std::span<const std::uint8_t> b) {
    if (m_lost) return std::nullopt;
    if (!m_started) {
        if (b.size() < 2) return std::nullopt;
        if (b[0] != 0xFF || b[1] != 0xD8) {
            m_lost = true;
            return std::nullopt;
        }
        m_started = true;
        m_pos = 2;
    }
    const std::size_t n = b.size();
    while (m_pos < n) {
        if (m_in_scan) {
            if (b[m_pos] != 0xFF) {
                ++m_pos;
                continue;
            }
            // The byte after FF has not arrived yet; `m_pos` stays on the FF so that the next call
            // reads the pair whole.
            if (m_pos + 1 >= n) return std::nullopt;
            const std::uint8_t next = b[m_pos + 1];
            // Inside a scan, FF 00 is a data byte of FF and FF D0 to FF D7 are restart markers;
            // neither ends the scan.
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                m_pos += 2;
            } else if (next == 0xFF) {
                ++m_pos;
            } else {
                // `m_pos` is left on the marker, which the segment branch handles in the next
                // round.
                m_in_scan = false;
            }
            continue;
        }
        if (b[m_pos] != 0xFF) {
            m_lost = true;
            return std::nullopt;
        }
        if (m_pos + 1 >= n) return std::nullopt;
        const std::uint8_t marker = b[m_pos + 1];
        if (marker == 0xFF) {
            ++m_pos;
        } else if (marker == 0xD9) {
            return m_pos + 2;
        } else if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            m_pos += 2;
        } else {
            if (m_pos + 3 >= n) return std::nullopt;
            // The length is big-endian and counts its own two bytes: 00 10 is 16, so the position
            // moves 18 with the marker. That may land past the buffer; the loop then ends and
            // resumes there once more bytes are in.
            const std::size_t len = (std::size_t{b[m_pos + 2]} << 8) | b[m_pos + 3];
            if (len < 2) {
                m_lost = true;
                return std::nullopt;
            }
            m_pos += 2 + len;
            if (marker == 0xDA) m_in_scan = true;
        }
    }
    return std::nullopt;
}

base::Result<std::optional<std::string>> read_embedded_jpeg(const fs::path& path,
                                                            std::uint64_t offset,
                                                            std::uint64_t length) {
    if (offset == 0 || length == 0) return std::optional<std::string>();
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return base::Error(
            fmt::format("Failed to open {}: {}", path_text(path), os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return base::Error(os_error_text(err));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset >= size) {
        ::close(fd);
        return std::optional<std::string>();
    }
    // The subtraction cannot wrap, as `offset` is below `size` here.
    const std::uint64_t want = std::min({length, size - offset, kEmbeddedPreviewReadLimit});
    std::string out;
    JpegEndScanner scanner;
    constexpr std::size_t kChunk = 256 * 1024;
    while (out.size() < want) {
        const std::size_t start = out.size();
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want - start));
        out.resize(start + step);
        const ssize_t n = ::pread(fd, out.data() + start, step, static_cast<off_t>(offset + start));
        if (n < 0) {
            if (errno == EINTR) {
                // Drops the tail added for this read, so that the retry starts at the same place.
                out.resize(start);
                continue;
            }
            const int err = errno;
            ::close(fd);
            return base::Error(os_error_text(err));
        }
        out.resize(start + static_cast<std::size_t>(n));
        if (n == 0) break;
        // Made anew each round because `resize` may have moved the string's bytes.
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
        if (const auto end = scanner.feed(bytes)) {
            out.resize(*end);
            break;
        }
    }
    ::close(fd);
    // When no end marker was found, this is everything that was read.
    return std::optional<std::string>(std::move(out));
}

std::optional<std::string> load_raw_preview(const fs::path& path,
                                            const std::optional<fs::path>& tool) {
    if (auto probed = probe_photo_file(path); probed.ok()) {
        auto embedded = read_embedded_jpeg(path, probed->preview_offset, probed->preview_length);
        if (embedded.ok() && *embedded && (*embedded)->size() > 4096) return std::move(**embedded);
    }
    if (!tool) return std::nullopt;
    auto run = run_vision_helper(*tool, {"preview", path.native(), "1600", "--sensor"}, 30);
    if (!run.ok() || !run->success || run->output.empty()) return std::nullopt;
    return std::move(run->output);
}

std::optional<std::string> load_raw_preview(const fs::path& path) {
    return load_raw_preview(path, vision_helper_path());
}

}  // namespace tavo::desktop
