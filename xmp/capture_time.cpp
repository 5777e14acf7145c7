#include "xmp/capture_time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include "xmp/packet.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {

namespace {

enum class FileKind { Raw, Jpeg, Xmp, Heif, Unsupported };

FileKind kind_of_extension(std::string ext) {
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::array<std::string_view, 15> raw = {"cr2", "crw", "cr3", "nef", "nrw",
                                                             "raf", "dng", "raw", "rwl", "arw",
                                                             "rw2", "orf", "pef", "fff", "3fr"};
    if (std::find(raw.begin(), raw.end(), ext) != raw.end()) return FileKind::Raw;
    if (ext == "jpg" || ext == "jpeg") return FileKind::Jpeg;
    if (ext == "xmp") return FileKind::Xmp;
    if (ext == "heic" || ext == "heif" || ext == "hif") return FileKind::Heif;
    return FileKind::Unsupported;
}

// The extension of the path's last component: the text after its last dot; none when
// the component is not a file name, has no dot, or its only dot is its first character.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    auto slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

base::Result<std::string> read_text_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error(std::strerror(errno));
    std::string text;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return base::Error(std::strerror(err));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return base::Error("stream did not contain valid UTF-8");
    return text;
}

// The outcome of the EXIF-then-sidecar job: a time, or both failures in that order.
struct BothFailed {
    base::Error exif;
    base::Error sidecar;
};
using JobOutcome = std::variant<LocalDateTime, BothFailed>;

}  // namespace

base::Result<LocalDateTime> read_sidecar_capture_time(const std::filesystem::path& photo) {
    auto sidecar = photo;
    sidecar.replace_extension("xmp");
    auto text = read_text_file(sidecar);
    if (!text.ok()) return std::move(text).error().context("could not read sidecar");
    auto packet = XmpPacket::try_from_str(*text);
    if (!packet.ok()) return std::move(packet).error().context("could not create xmp meta");
    return xmp_capture_time(*packet);
}

base::Result<LocalDateTime> capture_time_from_file(const std::filesystem::path& path,
                                                   const CaptureTimeReaders& readers) {
    auto ext = extension_of(path);
    if (!ext) return base::Error("file has no extension");
    if (!is_valid_utf8(*ext)) return base::Error("not str");
    const auto kind = kind_of_extension(*ext);
    switch (kind) {
        case FileKind::Unsupported:
            return base::Error("not a supported file type");
        case FileKind::Xmp:
            return base::Error(
                "this won't happen because rediscovery matches the filename first, which will "
                "be an image");
        case FileKind::Raw: {
            base::Result<std::optional<LocalDateTime>> opened =
                readers.raw_capture_time ? readers.raw_capture_time(path)
                                         : base::Result<std::optional<LocalDateTime>>(base::Error(
                                               "the photo file cache is not available"));
            if (!opened.ok())
                return std::move(opened).error().context(
                    "could not open raw file to read capture time");
            if (!*opened) return base::Error("raw file is missing capture time");
            return **opened;
        }
        case FileKind::Jpeg:
        case FileKind::Heif:
            break;
    }

    const bool heif = kind == FileKind::Heif;
    const std::filesystem::path owned = path;
    auto job = [&]() -> JobOutcome {
        auto exif = readers.exif_capture_time
                        ? readers.exif_capture_time(owned)
                        : base::Result<LocalDateTime>(base::Error("no EXIF reader is available"));
        if (exif.ok()) return *exif;
        auto sidecar = read_sidecar_capture_time(owned);
        if (sidecar.ok()) return *sidecar;
        return BothFailed{std::move(exif).error(), std::move(sidecar).error()};
    };
    JobOutcome outcome;
    try {
        outcome = job();
    } catch (const std::exception& e) {
        return base::Error(e.what()).context(
            heif ? "could not complete spawned heif capture time reading"
                 : "could not complete spawned jpeg capture time reading");
    } catch (...) {
        return base::Error("the reading job failed")
            .context(heif ? "could not complete spawned heif capture time reading"
                          : "could not complete spawned jpeg capture time reading");
    }
    if (auto* t = std::get_if<LocalDateTime>(&outcome)) return *t;
    auto& both = std::get<BothFailed>(outcome);
    return base::Error(fmt::format("{}; sidecar: {}", both.exif.chain(), both.sidecar.chain()))
        .context(heif ? "heif does not contain capture time"
                      : "exif does not contain capture time");
}

}  // namespace tavo::xmp
