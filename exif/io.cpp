/*
 * Reads bytes from memory or from a file through one interface with a 64-bit position. A single
 * read may return fewer bytes than asked, and 0 for a non-empty request means the end; read_exact
 * builds full reads on top of that. The file reader owns its descriptor and keeps one buffered
 * range, which stays usable across seeks because the position is tracked apart from it.
 */
#include "exif/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavo::exif {

IoError IoError::from_errno(int err) {
    return IoError(Kind::Other, fmt::format("{} (os error {})", std::strerror(err), err));
}

// Loops because read may stop short, for instance at the end of a buffer. On failure the bytes
// read so far are already in `out` and the position has moved past them.
IoResult<void> ByteReader::read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        auto got = read(out);
        if (!got.ok()) return std::move(got).error();
        if (*got == 0) return IoError::unexpected_eof();
        out = out.subspan(*got);
    }
    return {};
}

IoResult<void> ByteReader::skip(std::uint64_t count) {
    const std::uint64_t here = position();
    // Compared by subtraction, since here + count could wrap around and turn a huge skip into a
    // jump backwards.
    if (count > UINT64_MAX - here)
        return IoError::other("invalid seek to a negative or overflowing position");
    return seek(here + count);
}

IoResult<std::size_t> MemoryReader::read(std::span<std::uint8_t> out) {
    // Must come before the subtraction below, which would wrap for a position that seek has put
    // past the end.
    if (m_pos >= m_bytes.size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(out.size(), m_bytes.size() - m_pos);
    std::memcpy(out.data(), m_bytes.data() + m_pos, n);
    m_pos += n;
    return n;
}

IoResult<void> MemoryReader::seek(std::uint64_t position) {
    m_pos = position;  // past the end is allowed; reads then report the end
    return {};
}

IoResult<BufferedFileReader> BufferedFileReader::open(const std::filesystem::path& path,
                                                      std::size_t capacity) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoError::from_errno(errno);
    struct stat st{};
    // Opening a directory read-only succeeds on POSIX systems, so it is refused here rather than
    // at the first read.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return IoError::from_errno(EISDIR);
    }
    return BufferedFileReader(fd, capacity == 0 ? kDefaultCapacity : capacity);
}

BufferedFileReader::BufferedFileReader(int fd, std::size_t capacity)
    : m_fd(fd), m_buffer(capacity) {}

// The source is left with descriptor -1 and an empty buffered range, so its destructor does not
// close the file now owned here.
BufferedFileReader::BufferedFileReader(BufferedFileReader&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_buffer(std::move(other.m_buffer)),
      m_buffer_start(other.m_buffer_start),
      m_buffer_len(std::exchange(other.m_buffer_len, 0)),
      m_pos(other.m_pos) {}

BufferedFileReader& BufferedFileReader::operator=(BufferedFileReader&& other) noexcept {
    // Without this test, self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_buffer = std::move(other.m_buffer);
        m_buffer_start = other.m_buffer_start;
        m_buffer_len = std::exchange(other.m_buffer_len, 0);
        m_pos = other.m_pos;
    }
    return *this;
}

BufferedFileReader::~BufferedFileReader() { close(); }

void BufferedFileReader::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

IoResult<std::size_t> BufferedFileReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    // Served from the buffer when the position lies inside it.
    if (m_pos >= m_buffer_start && m_pos < m_buffer_start + m_buffer_len) {
        const std::size_t at = static_cast<std::size_t>(m_pos - m_buffer_start);
        // Gives only what the buffer still holds: with 8 bytes buffered from 100 and the position
        // at 104, a request for 10 returns 4, and the next call goes to the file.
        const std::size_t n = std::min(out.size(), m_buffer_len - at);
        std::memcpy(out.data(), m_buffer.data() + at, n);
        m_pos += n;
        return n;
    }
    if (m_pos > static_cast<std::uint64_t>(INT64_MAX)) return std::size_t{0};
    // Large reads bypass the buffer; small ones refill it.
    const bool direct = out.size() >= m_buffer.size();
    std::uint8_t* dest = direct ? out.data() : m_buffer.data();
    const std::size_t want = direct ? out.size() : m_buffer.size();
    ssize_t got;
    do {
        // pread takes the offset as an argument, so m_pos alone decides where reading happens. A
        // call interrupted by a signal is repeated.
        got = ::pread(m_fd, dest, want, static_cast<off_t>(m_pos));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return IoError::from_errno(errno);
    // A direct read leaves the buffer and its range untouched, so they still match each other.
    if (direct) {
        m_pos += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
    // At the end of the file `got` is 0, which empties the range and makes the call return 0.
    m_buffer_start = m_pos;
    m_buffer_len = static_cast<std::size_t>(got);
    const std::size_t n = std::min(out.size(), m_buffer_len);
    std::memcpy(out.data(), m_buffer.data(), n);
    m_pos += n;
    return n;
}

IoResult<void> BufferedFileReader::seek(std::uint64_t position) {
    if (position > static_cast<std::uint64_t>(INT64_MAX)) {
        return IoError::other("invalid seek to a negative or overflowing position");
    }
    // The buffer is kept, so a short jump back inside its range costs no system call.
    m_pos = position;
    return {};
}

IoResult<std::uint64_t> BufferedFileReader::length() {
    struct stat st{};
    if (::fstat(m_fd, &st) != 0) return IoError::from_errno(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::vector<std::uint8_t>> read_bounded(ByteReader& reader, std::uint64_t count) {
    auto total = reader.length();
    if (!total.ok()) return std::move(total).error();
    const std::uint64_t here = reader.position();
    // Checked before allocating, so a count taken from damaged data cannot ask for more memory
    // than the source has left: at 90 of 100 bytes, a count of 20 fails here with the position
    // unchanged. Testing `here` first keeps the subtraction from wrapping.
    if (here > *total || count > *total - here) return IoError::unexpected_eof();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    auto r = reader.read_exact(bytes);
    if (!r.ok()) return std::move(r).error();
    return bytes;
}

}  // namespace tavo::exif
