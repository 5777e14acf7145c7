#include "xmp/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "xmp/toolkit.hpp"

namespace tavo::xmp {

namespace {

base::Error errno_error(int err) { return base::Error(std::strerror(err)); }

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8 text; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t len = 0;
        if (!is_unicode_space(decode_at(s, start, len))) break;
        start += len;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        std::size_t len = 0;
        if (!is_unicode_space(decode_at(s, i, len))) end = i + len;
        i += len;
    }
    return s.substr(start, end - start);
}

base::Result<void> write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

base::Result<XmpPacket> read_sidecar_for_update(const std::filesystem::path& sidecar) {
    const auto read_context = fmt::format("Failed to read XMP sidecar {}", sidecar.string());
    int fd = ::open(sidecar.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return XmpPacket();
        return errno_error(errno).context(read_context);
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return errno_error(err).context(read_context);
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text))
        return base::Error("stream did not contain valid UTF-8").context(read_context);
    auto packet = XmpPacket::try_from_str(trim_unicode(text));
    if (!packet.ok())
        return std::move(packet).error().context(
            fmt::format("Failed to parse XMP sidecar {}", sidecar.string()));
    return packet;
}

base::Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return errno_error(err);
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return base::Error("stream did not contain valid UTF-8");
    return text;
}

std::string_view trim_unicode_space(std::string_view text) { return trim_unicode(text); }

base::Result<std::string> sidecar_text(const XmpPacket& packet) {
    TAVO_TRY(auto body, packet.serialize(0x10, 0, "\n", "\t", 0));
    return std::string(kSidecarDeclaration) + body;
}

base::Result<void> write_sidecar(const std::filesystem::path& sidecar, const XmpPacket& packet) {
    TAVO_TRY(auto text, sidecar_text(packet));
    return write_file_atomically(sidecar, text);
}

base::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         std::string_view content) {
    return write_file_atomically(path, content, {});
}

base::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         std::string_view content,
                                         const std::function<base::Result<void>()>& before_rename) {
    const auto context = fmt::format("Failed to write {}", path.string());
    auto folder = path.parent_path();
    if (folder.empty()) folder = ".";
    // The writer's process id in the name lets a later scan tell the temporary file of a
    // killed write from one still being written (os/write_temporaries.hpp).
    std::string pattern =
        (folder / fmt::format(".{}.tmp-{}-XXXXXX", path.filename().string(), ::getpid())).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno_error(errno).context(context);
    const std::string temp(name.data());

    auto fail = [&](base::Error e) -> base::Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::move(e).context(context);
    };

    mode_t mode = 0644;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::fchmod(fd, mode) != 0) return fail(errno_error(errno));
    if (auto w = write_all(fd, content); !w.ok()) return fail(std::move(w).error());
    if (::fsync(fd) != 0) return fail(errno_error(errno));
    if (::close(fd) != 0) {
        fd = -1;
        return fail(errno_error(errno));
    }
    fd = -1;
    if (before_rename) {
        if (auto r = before_rename(); !r.ok()) {
            ::unlink(temp.c_str());
            return std::move(r).error();
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno_error(errno));
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace tavo::xmp
