#include "xmp/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/utf8.hpp"

#include "xmp/namespaces.hpp"
#include "xmp/toolkit.hpp"
#include "xmp/toolkit_internal.hpp"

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

// The text of the two items put at the start of every language alternative before the
// toolkit parses it, and taken out after. A code point of a private-use plane, which no
// program writes into a caption. An item without a language keeps the toolkit from taking
// the alternative for language texts, which it would reorder and whose one language beside
// a default text it would give the default's text (for older programs that read only the
// default); the five alternatives the toolkit repairs by name (dc:title, dc:description,
// dc:rights, xmpRights:UsageTerms, exif:UserComment) still get their default text first,
// and with two held items they always have more than two, so no text is copied.
constexpr std::string_view kHoldText = "\xF3\xB0\x80\x80tavo-hold";
// Option bits of arrays: array, ordered, alternative, language texts; and of a URI value.
constexpr std::uint32_t kArrayForm = 0x1E00;
constexpr std::uint32_t kLanguageTexts = 0x1000;
constexpr std::uint32_t kValueIsUri = 0x2;
constexpr auto npos = std::string::npos;

// Gives the new file at `to` every extended attribute of the file at `from` (its comments,
// tags, access lists...). One the file system or this process may not set (EPERM,
// ENOTSUP: a trusted or security attribute) is left; any other failure is the write's.
base::Result<void> copy_extended_attributes(const std::filesystem::path& from, int to) {
    std::vector<char> names;
    for (;;) {
        const ssize_t size = ::llistxattr(from.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP || errno == ENOSYS) return {};
            return errno_error(errno);
        }
        if (size == 0) return {};
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::llistxattr(from.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return errno_error(errno);
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        ssize_t size = ::lgetxattr(from.c_str(), name, nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) continue;
            return errno_error(errno);
        }
        value.resize(static_cast<std::size_t>(size));
        size = ::lgetxattr(from.c_str(), name, value.data(), value.size());
        if (size < 0) return errno_error(errno);
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0 &&
            errno != EPERM && errno != ENOTSUP && errno != EACCES)
            return errno_error(errno);
    }
    return {};
}

}  // namespace

std::size_t count_sidecar_properties(std::string_view text) {
    auto scan = detail::scan_xmp_text(text, "XMP sidecar");
    return scan.ok() ? scan->properties : kMaxSidecarProperties + 1;
}

base::Result<void> check_sidecar_bounds(std::string_view text) {
    return check_xmp_bounds(text, "XMP sidecar");
}

base::Result<void> check_xmp_bounds(std::string_view text, std::string_view what) {
    if (text.size() > kMaxSidecarBytes)
        return base::Error::format("{} is larger than {} MiB", what, kMaxSidecarBytes >> 20);
    TAVO_TRY(const auto scan, detail::scan_xmp_text(text, what));
    (void)scan;
    return {};
}

base::Result<std::optional<XmpPacket>> parse_within_bounds(std::string_view text,
                                                           std::string_view what) {
    TAVO_TRY(const auto cost, detail::check_packet_before_parse(text, what));
    (void)cost;
    auto packet = detail::parse_checked(text);
    if (!packet.ok()) return std::optional<XmpPacket>();
    return std::optional(std::move(*packet));
}

base::Result<XmpPacket> parse_sidecar_text(std::string_view text) {
    if (text.size() > kMaxSidecarBytes)
        return base::Error::format("XMP sidecar is larger than {} MiB", kMaxSidecarBytes >> 20);
    TAVO_TRY(const auto scan, detail::scan_xmp_text(text, "XMP sidecar"));
    if (scan.alternatives.empty()) return XmpPacket::try_from_str(text, "XMP sidecar");
    std::string held;
    held.reserve(text.size() + scan.alternatives.size() * 64);
    std::size_t from = 0;
    for (const auto& [at, prefix] : scan.alternatives) {
        held.append(text.substr(from, at - from));
        const std::string li = prefix.empty() ? std::string("li") : fmt::format("{}:li", prefix);
        for (int n = 0; n < 2; ++n)
            fmt::format_to(std::back_inserter(held), "<{0}>{1}</{0}>", li, kHoldText);
        from = at;
    }
    held.append(text.substr(from));
    TAVO_TRY(auto packet, XmpPacket::try_from_str(held, "XMP sidecar"));
    // Each held item taken out where the toolkit left it, the later items of an array
    // first so that the paths of the earlier ones still hold.
    TAVO_TRY(const auto nodes, packet.iterate());
    constexpr std::uint32_t kNotSimple = prop::is_qualifier | prop::is_struct | prop::is_array;
    std::vector<const PropertyItem*> holds;
    for (const auto& node : nodes) {
        if (node.value == kHoldText && (node.options & kNotSimple) == 0 && node.path.ends_with(']'))
            holds.push_back(&node);
    }
    for (auto it = holds.rbegin(); it != holds.rend(); ++it)
        TAVO_TRY_VOID(packet.delete_property((*it)->schema.c_str(), (*it)->path));
    // The alternatives the toolkit repairs by name it marks as its language texts, which it
    // reorders and copies between when it writes them. Those alone are rebuilt: the same
    // items, qualifiers and order, as a plain alternative that is written the same way.
    for (const auto& node : nodes) {
        if ((node.options & kLanguageTexts) == 0 || node.path.find_first_of("[/") != npos) continue;
        TAVO_TRY(const auto items, packet.iterate(node.schema.c_str(), node.path.c_str()));
        TAVO_TRY_VOID(packet.delete_property(node.schema.c_str(), node.path));
        TAVO_TRY_VOID(packet.set_text(node.schema.c_str(), node.path, "",
                                      node.options & kArrayForm & ~kLanguageTexts));
        for (const auto& item : items) {
            if (item.path == node.path) continue;
            const std::uint32_t options =
                (item.options & prop::is_qualifier) != 0 ? 0 : item.options & kValueIsUri;
            TAVO_TRY_VOID(packet.set_text(item.schema.c_str(), item.path, item.value, options));
        }
    }
    return packet;
}

base::Result<std::optional<std::string>> read_sidecar_text(const std::filesystem::path& path) {
    // Without O_NONBLOCK a FIFO at the path would hold the reader until some writer came;
    // without O_NOFOLLOW a link could hand it /dev/zero or another folder's file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return base::Error::format("{} is a symbolic link", path.string());
        return errno_error(errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno_error(errno);
    if (!S_ISREG(st.st_mode)) return base::Error::format("{} is not a regular file", path.string());
    const auto too_large = [&] {
        return base::Error::format("{} is larger than {} MiB", path.string(),
                                   kMaxSidecarBytes >> 20);
    };
    if (st.st_size > static_cast<off_t>(kMaxSidecarBytes)) return too_large();
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (text.size() + static_cast<std::size_t>(n) > kMaxSidecarBytes) return too_large();
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return base::Error("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(text));
}

base::Result<XmpPacket> read_sidecar_for_update(const std::filesystem::path& sidecar) {
    const auto read_context = fmt::format("Failed to read XMP sidecar {}", sidecar.string());
    auto text = read_sidecar_text(sidecar);
    if (!text.ok()) return std::move(text).error().context(read_context);
    if (!*text) return XmpPacket();
    auto packet = parse_sidecar_text(trim_unicode(**text));
    if (!packet.ok())
        return std::move(packet).error().context(
            fmt::format("Failed to parse XMP sidecar {}", sidecar.string()));
    return packet;
}

base::Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    TAVO_TRY(auto text, read_sidecar_text(path));
    if (!text) return errno_error(ENOENT);
    return std::move(*text);
}

std::string_view trim_unicode_space(std::string_view text) { return trim_unicode(text); }

base::Result<std::string> sidecar_text(const XmpPacket& packet) {
    TAVO_TRY(auto body, packet.serialize(0x10, 0, "\n", "\t", 0));
    return std::string(kSidecarDeclaration) + body;
}

base::Result<void> write_sidecar(const std::filesystem::path& sidecar, const XmpPacket& packet) {
    TAVO_TRY(auto text, sidecar_text(packet));
    TAVO_TRY_VOID(
        check_sidecar_bounds(text).context(fmt::format("Failed to write {}", sidecar.string())));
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
    struct stat st{};
    const bool replaces = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (replaces) {
        mode = st.st_mode & 07777;
        if (auto kept = copy_extended_attributes(path, fd); !kept.ok())
            return fail(std::move(kept).error());
        // Another owner's file keeps its owner where this process may give it (root, or a
        // group of its own); elsewhere the rename makes it the writer's.
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
            ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
            if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
                return fail(errno_error(errno));
        }
    }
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
