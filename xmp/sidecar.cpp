#include "xmp/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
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

// The language of the placeholder item that keep_languages_text adds to every language
// alternative; no real text has it.
constexpr std::string_view kHoldLanguage = "x-tavo-hold";
// More alternatives than a real sidecar has; beyond it the text is parsed as it stands.
constexpr std::size_t kMaxHeldAlternatives = 100'000;

// `text` with a placeholder item at the start of every `rdf:Alt`, or nothing when it has
// none. The toolkit's parser gives the one language beside an x-default text the default's
// value (for older programs that read only x-default): "First dance" with "Erster Tanz"
// would read as "First dance" twice. An array of three items is left as it is, so the
// placeholder keeps every text; it is taken out again after the parse. Comments, CDATA
// sections and processing instructions are skipped.
std::optional<std::string> keep_languages_text(std::string_view text) {
    static constexpr std::string_view kAlt = "<rdf:Alt";
    const std::string hold = fmt::format("<rdf:li xml:lang=\"{}\">-</rdf:li>", kHoldLanguage);
    std::vector<std::size_t> at;  // where a placeholder goes
    std::size_t i = 0;
    const auto skip_to = [&](std::string_view end) {
        const auto found = text.find(end, i);
        i = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const auto rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            skip_to("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skip_to("]]>");
        } else if (rest.starts_with("<?")) {
            skip_to("?>");
        } else if (rest.starts_with(kAlt) && rest.size() > kAlt.size() &&
                   (rest[kAlt.size()] == '>' || rest[kAlt.size()] == ' ' ||
                    rest[kAlt.size()] == '\t' || rest[kAlt.size()] == '\n' ||
                    rest[kAlt.size()] == '\r')) {
            // The end of the start tag; quoted attribute values may hold '>'.
            std::size_t k = i + kAlt.size();
            char quote = 0;
            for (; k < text.size(); ++k) {
                if (quote != 0) {
                    if (text[k] == quote) quote = 0;
                } else if (text[k] == '"' || text[k] == '\'') {
                    quote = text[k];
                } else if (text[k] == '>') {
                    break;
                }
            }
            if (k == text.size()) break;
            if (text[k - 1] != '/') at.push_back(k + 1);
            if (at.size() > kMaxHeldAlternatives) return std::nullopt;
            i = k + 1;
        } else {
            ++i;
        }
    }
    if (at.empty()) return std::nullopt;
    std::string out;
    out.reserve(text.size() + at.size() * hold.size());
    std::size_t from = 0;
    for (const auto pos : at) {
        out.append(text.substr(from, pos - from));
        out += hold;
        from = pos;
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

base::Result<XmpPacket> parse_sidecar_text(std::string_view text) {
    const auto held = keep_languages_text(text);
    if (!held) return XmpPacket::try_from_str(text);
    TAVO_TRY(auto packet, XmpPacket::try_from_str(*held));
    // The arrays that hold a placeholder, each once: (schema, array path).
    TAVO_TRY(const auto nodes, packet.iterate());
    std::vector<std::pair<std::string, std::string>> arrays;
    static constexpr std::string_view kLangQualifier = "/?xml:lang";
    for (const auto& node : nodes) {
        if ((node.options & prop::is_qualifier) == 0 || node.value != kHoldLanguage ||
            !node.path.ends_with(kLangQualifier))
            continue;
        const auto item =
            std::string_view(node.path).substr(0, node.path.size() - kLangQualifier.size());
        const auto bracket = item.rfind('[');
        if (bracket == std::string_view::npos) continue;
        arrays.emplace_back(node.schema, std::string(item.substr(0, bracket)));
    }
    // Each rebuilt without the placeholder, as an alternative that is not marked as the
    // toolkit's language alternative: removing an item from one, or setting one, would make
    // the toolkit copy the default text again. It is written as the same rdf:Alt with the
    // same xml:lang on each item.
    constexpr std::uint32_t kAlternative = 0x200 | 0x400 | 0x800;
    for (const auto& [schema, array] : arrays) {
        std::vector<std::pair<std::string, std::string>> items;  // (language, text)
        for (int i = 1;; ++i) {
            const auto item = compose_array_item_path(array, i);
            auto value = packet.get_text(schema.c_str(), item);
            if (!value) break;
            auto lang = packet.get_text(schema.c_str(), item + std::string(kLangQualifier));
            if (lang == kHoldLanguage) continue;
            items.emplace_back(lang.value_or(""), std::move(*value));
        }
        TAVO_TRY_VOID(packet.delete_property(schema.c_str(), array));
        TAVO_TRY_VOID(packet.set_text(schema.c_str(), array, "", kAlternative));
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto item = compose_array_item_path(array, static_cast<std::int64_t>(i + 1));
            TAVO_TRY_VOID(packet.set_text(schema.c_str(), item, items[i].second, 0));
            if (!items[i].first.empty()) {
                TAVO_TRY_VOID(packet.set_text(schema.c_str(), item + std::string(kLangQualifier),
                                              items[i].first, 0));
            }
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
    struct stat st {};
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
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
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
