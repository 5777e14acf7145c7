/*
 * Reads and replaces the XMP packet in photo files, checking its bounds on the raw bytes before
 * use. read_file_xmp picks a route by the leading bytes: HEIF and JPEG have readers of their own,
 * and the rest goes through the toolkit's file handler, opened and freed within the call. The
 * other route is a handle from open, which owns a toolkit file: the two handle readers borrow it,
 * while write_xmp consumes it. Except for JPEG, whose segments are replaced directly, the new
 * packet reaches the disk only when write_xmp closes the file.
 */
#include "xmp/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/log.hpp"
#include "heif/heif.hpp"
#include "xmp/jpeg_xmp.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/toolkit.hpp"
#include "xmp/toolkit_internal.hpp"

namespace tavo::xmp::file_io {

namespace {

// Flushes a replaced file and the folder entry that now names it.
void sync_file_and_folder(const std::filesystem::path& path) {
    // Best effort: the replacement has already succeeded by now, so a failed open or flush is not
    // reported. Both steps matter, since flushing the file alone does not make its new folder
    // entry durable.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    auto folder = path.parent_path();
    // A bare name such as "photo.dng" has an empty parent path, which stands for the current
    // folder.
    if (folder.empty()) folder = ".";
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

// The source is left with a null file, so its destructor frees nothing and the toolkit file keeps
// a single owner.
XmpFileHandle::XmpFileHandle(XmpFileHandle&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}

XmpFileHandle& XmpFileHandle::operator=(XmpFileHandle&& other) noexcept {
    if (this != &other) {
        // The file held so far is freed before the new one is taken over. The self-assignment test
        // above keeps this from freeing the very file that is being moved.
        release();
        file_ = std::exchange(other.file_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

XmpFileHandle::~XmpFileHandle() { release(); }

// The pointer is cleared as it is passed on, so a second call does nothing.
void XmpFileHandle::release() {
    // Freeing an unwritten handle closes the file without writing it.
    if (file_) xmp_files_free(std::exchange(file_, nullptr));
}

base::Result<XmpFileHandle> open(const std::filesystem::path& path, std::uint32_t open_flags) {
    base::log::Span span("new");
    ensure_toolkit();
    XmpFilePtr file = xmp_files_new();
    if (!file) return last_toolkit_error();
    const std::string& text = path.native();
    // A C string ends at the first zero byte, so a path containing one would name a different
    // file.
    if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) {
        xmp_files_free(file);
        return base::Error("Could not convert path to C string");
    }
    if (!xmp_files_open(file, text.c_str(), static_cast<XmpOpenFileOptions>(open_flags))) {
        // The code is fetched before the free, which is itself a toolkit call and could disturb
        // it.
        int code = xmp_get_error();
        xmp_files_free(file);
        // The toolkit answers a missing file or an unknown format without a code.
        if (code == 0) return base::Error::format("XMP Toolkit could not open {} for update", text);
        return toolkit_error(code);
    }
    // From here the handle owns the file. It also keeps the path, because the bounds check, the
    // JPEG writer and the final flush work on the path rather than on the toolkit file.
    return XmpFileHandle(file, path);
}

namespace {

// The XMP tag of a TIFF file's first directory (DNG and the TIFF-based RAW formats keep their
// packet there): its bytes, none when the file is no TIFF or has no packet, or the bound its
// length passes, without reading it.
base::Result<std::optional<std::string>> tiff_packet(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Error::format("Could not open {}", path.string());
    // Returns exactly n bytes from an absolute offset, or nothing when the file ends earlier.
    // After a short read the stream stays failed, so the callers stop at the first absent result.
    auto read = [&](std::uint64_t at, std::size_t n) -> std::optional<std::string> {
        std::string out(n, '\0');
        in.seekg(static_cast<std::streamoff>(at));
        in.read(out.data(), static_cast<std::streamsize>(n));
        if (static_cast<std::size_t>(in.gcount()) != n) return std::nullopt;
        return out;
    };
    const auto head = read(0, 8);
    if (!head) return std::optional<std::string>();
    const bool little = head->starts_with("II*\0");
    if (!little && !head->starts_with("MM\0*")) return std::optional<std::string>();
    // Builds the value from its most significant byte down, starting at the last byte for
    // little-endian files: 08 00 00 00 gives 8 there. It serves both 2-byte and 4-byte fields.
    auto number = [little](std::string_view b) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const auto byte = static_cast<std::uint8_t>(b[little ? b.size() - 1 - i : i]);
            v = v << 8 | byte;
        }
        return v;
    };
    const std::uint32_t ifd = number(std::string_view(*head).substr(4, 4));
    const auto count = read(ifd, 2);
    if (!count) return std::optional<std::string>();
    // A directory is a 2-byte count followed by 12-byte entries, so this read is at most 65,535 *
    // 12 = 786,420 bytes whatever the file claims.
    const auto entries = read(ifd + 2, std::size_t{number(*count)} * 12);
    if (!entries) return std::optional<std::string>();
    for (std::size_t at = 0; at < entries->size(); at += 12) {
        const std::string_view entry = std::string_view(*entries).substr(at, 12);
        if (number(entry.substr(0, 2)) != 700) continue;
        const std::uint32_t type = number(entry.substr(2, 2));
        const std::uint32_t length = number(entry.substr(4, 4));
        // BYTE and UNDEFINED have one-byte elements, so for them the entry's count is also the
        // length in bytes.
        if (type != 1 && type != 7) return std::optional<std::string>();
        // Tested before the read, which allocates a buffer of this length.
        if (length > kMaxSidecarBytes)
            return base::Error::format("XMP packet is larger than {} MiB", kMaxSidecarBytes >> 20);
        // TIFF keeps a value of up to four bytes in the entry itself, where a longer one has its
        // file offset.
        if (length <= 4) return std::optional(std::string(entry.substr(8, length)));
        auto text = read(number(entry.substr(8, 4)), length);
        if (!text) return std::optional<std::string>();
        return std::optional(std::move(*text));
    }
    return std::optional<std::string>();
}

}  // namespace

// Success means that no bound was found to be passed, not that the file holds a packet. A file
// shorter than four bytes leaves zeros in head and is handled like another container.
base::Result<void> check_file_xmp_bounds(const std::filesystem::path& path) {
    std::array<char, 4> head{};
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return base::Error::format("Could not open {}", path.string());
        in.read(head.data(), head.size());
    }
    if (static_cast<unsigned char>(head[0]) == 0xFF &&
        static_cast<unsigned char>(head[1]) == 0xD8) {
        // The JPEG reader reports a packet beyond the bounds as a reason inside a successful
        // result; here that becomes an error like the others.
        TAVO_TRY(const auto read, jpeg::read_scan_xmp(path));
        if (read.not_read) return base::Error(*read.not_read);
        return {};
    }
    const std::string_view h(head.data(), head.size());
    if (h == std::string_view("II*\0", 4) || h == std::string_view("MM\0*", 4)) {
        TAVO_TRY(const auto text, tiff_packet(path));
        if (!text) return {};
        TAVO_TRY(const auto cost, detail::check_packet_before_parse(*text, "XMP packet"));
        (void)cost;
        return {};
    }
    // Another container: every packet its bytes hold, wherever it stands, counts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return base::Error::format("Could not open {}: {}", path.string(), std::strerror(errno));
    struct stat st{};
    // Only a regular file with content is mapped, since mmap refuses a length of zero. O_NONBLOCK
    // keeps the open from waiting when the path names a pipe.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    void* map = regular && st.st_size > 0 ? ::mmap(nullptr, static_cast<std::size_t>(st.st_size),
                                                   PROT_READ, MAP_PRIVATE, fd, 0)
                                          : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return {};
    // The mapping outlives the closed descriptor, so it needs its own release on every way out,
    // including the early return inside TAVO_TRY.
    struct Unmap {
        void* at;
        std::size_t size;
        ~Unmap() { ::munmap(at, size); }
    } unmap{map, static_cast<std::size_t>(st.st_size)};
    const std::string_view bytes(static_cast<const char*>(map), unmap.size);
    // Fed into each check and replaced by its result, so the packets of one file are judged
    // together rather than one by one.
    detail::PacketCost cost;
    constexpr std::string_view kOpen = "<x:xmpmeta", kClose = "</x:xmpmeta>";
    // The search resumes one byte after the last opening tag, not after its closing tag, so an
    // opening tag inside another packet is found as well.
    for (std::size_t at = bytes.find(kOpen); at != std::string_view::npos;
         at = bytes.find(kOpen, at + 1)) {
        const auto close = bytes.find(kClose, at);
        // A packet without a closing tag is taken to run to the end of the file.
        const auto end = close == std::string_view::npos ? bytes.size() : close + kClose.size();
        // One byte beyond the limit is enough to show that a packet is too long, so the rest of an
        // oversized one is not passed on.
        const auto text = bytes.substr(at, std::min(end - at, kMaxSidecarBytes + 1));
        TAVO_TRY(cost, detail::check_packet_before_parse(text, "XMP packet", cost));
    }
    return {};
}

// Borrows the handle, which stays open and can still be given to write_xmp. An absent result
// covers both a file without a packet and one whose packet was refused; the refusals are logged.
std::optional<XmpPacket> read_xmp(XmpFileHandle& handle) {
    base::log::Span span("read_xmp");
    if (!handle.file_) return std::nullopt;
    if (auto within = check_file_xmp_bounds(handle.path_); !within.ok()) {
        TAVO_WARN("tavo_ai_xmp", "The XMP packet of {} is not read: {}", handle.path_.string(),
                  within.error().message());
        return std::nullopt;
    }
    // The toolkit reports a (reconciled, possibly empty) packet even for files that
    // hold none; the file holds one only when its raw packet text is not empty.
    detail::ToolkitString raw;
    XmpPacketInfo info{};
    if (!xmp_files_get_xmp_xmpstring(handle.file_, raw.get(), &info) || raw.view().empty())
        return std::nullopt;
    // The nesting is measured on the raw text, before a metadata object is requested for the
    // caller.
    if (nests_deeper_than(raw.view(), kMaxXmpNesting)) {
        TAVO_WARN("tavo_ai_xmp",
                  "The XMP packet of {} nests deeper than {} elements; it is not read",
                  handle.path_.string(), kMaxXmpNesting);
        return std::nullopt;
    }
    // The toolkit creates a new object for each such call and leaves it to the caller; adopt hands
    // it to the returned packet.
    XmpPtr meta = xmp_files_get_new_xmp(handle.file_);
    if (!meta) return std::nullopt;
    return XmpPacket::adopt(meta);
}

// Unlike read_xmp, this does not ask whether the file holds raw packet text, so a file without XMP
// still yields what the toolkit gathers from its other metadata, possibly an empty packet.
std::optional<XmpPacket> read_xmp_with_photo_data(XmpFileHandle& handle) {
    if (!handle.file_) return std::nullopt;
    if (auto within = check_file_xmp_bounds(handle.path_); !within.ok()) {
        TAVO_WARN("tavo_ai_xmp", "The XMP packet of {} is not read: {}", handle.path_.string(),
                  within.error().message());
        return std::nullopt;
    }
    XmpPtr meta = xmp_files_get_new_xmp(handle.file_);
    if (!meta) return std::nullopt;
    return XmpPacket::adopt(meta);
}

namespace {

bool is_heif_file(const std::filesystem::path& path) {
    std::array<std::uint8_t, 64> head{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    // Only the bytes really read are passed on, so the zero filling of a shorter file is not taken
    // for content.
    return heif::is_heif_container(std::span(head.data(), static_cast<std::size_t>(in.gcount())));
}

bool is_jpeg_file(const std::filesystem::path& path) {
    std::array<char, 2> head{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.read(head.data(), head.size());
    // The count rules out files shorter than the two-byte JPEG start marker.
    return in.gcount() == 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           static_cast<unsigned char>(head[1]) == 0xD8;
}

// The toolkit has no HEIF handler: the packet is the container's XMP metadata item.
void read_heif_packet(const std::filesystem::path& path, FileXmp& result) {
    // Leaves one of three outcomes in result: an error in packet when reading or parsing fails, a
    // reason in not_read when the bounds are passed, or no change when the container has no XMP
    // item or an empty one.
    auto text = heif::read_heif_xmp(path.string());
    if (!text.ok()) {
        result.packet = std::move(text).error();
        return;
    }
    if (!*text || (*text)->empty()) return;
    auto cost = detail::check_packet_before_parse(**text, "XMP packet");
    if (!cost.ok()) {
        result.not_read = fmt::format("the XMP packet of {} is not read: {}", path.string(),
                                      cost.error().message());
        return;
    }
    auto packet = detail::parse_checked(**text);
    if (!packet.ok()) {
        result.packet = std::move(packet).error();
        return;
    }
    result.packet = std::optional(std::move(*packet));
}

}  // namespace

FileXmp read_file_xmp(const std::filesystem::path& path, std::uint32_t open_flags) {
    ensure_toolkit();
    FileXmp result;
    // Set ahead of the checks, so every return below carries it.
    result.created = true;
    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) {
        result.packet = base::Error("Could not convert path to C string");
        return result;
    }
    if (is_heif_file(path)) {
        read_heif_packet(path, result);
        return result;
    }
    if (is_jpeg_file(path)) {
        auto read = jpeg::read_scan_xmp(path);
        if (!read.ok()) {
            result.packet = std::move(read).error();
            return result;
        }
        result.not_read = std::move(read->not_read);
        result.packet = std::move(read->packet);
        return result;
    }
    // Another format the toolkit's file handler reads (a DNG, a TIFF): its packet is held to
    // the bounds before the handler parses it.
    std::error_code ec;
    // Without this test a missing file would fail in the bounds check and come back as not_read
    // instead of an error. The error_code overload keeps the test from throwing.
    if (!std::filesystem::exists(path, ec)) {
        result.packet = base::Error::format("XMP Toolkit could not open {}", text);
        return result;
    }
    if (auto within = check_file_xmp_bounds(path); !within.ok()) {
        result.not_read =
            fmt::format("the XMP packet of {} is not read: {}", text, within.error().message());
        return result;
    }
    XmpFilePtr file = xmp_files_new();
    if (!file) {
        result.packet = last_toolkit_error();
        return result;
    }
    if (!xmp_files_open(file, text.c_str(), static_cast<XmpOpenFileOptions>(open_flags))) {
        int code = xmp_get_error();
        xmp_files_free(file);
        result.packet = code == 0 ? base::Error::format("XMP Toolkit could not open {}", text)
                                  : toolkit_error(code);
        return result;
    }
    detail::ToolkitString raw;
    XmpPacketInfo info{};
    // Empty raw text means that the file itself holds no packet, so result.packet keeps its
    // initial value instead of the toolkit's reconciled one.
    if (xmp_files_get_xmp_xmpstring(file, raw.get(), &info) && !raw.view().empty()) {
        if (XmpPtr meta = xmp_files_get_new_xmp(file))
            result.packet = std::optional(XmpPacket::adopt(meta));
    }
    // No packet was put, so closing writes nothing. The close does not release the object, which
    // is why the free follows.
    xmp_files_close(file, XMP_CLOSE_NOOPTION);
    xmp_files_free(file);
    return result;
}

// Takes the handle by value, so the caller gives it up whatever the outcome. On an early return
// its destructor frees a file still held, without writing it.
base::Result<void> write_xmp(XmpFileHandle handle, const XmpPacket& packet) {
    base::log::Span span("write_xmp");
    if (!handle.file_) return base::Error("XMP file handle is not open");
    if (!packet.raw()) return base::Error("XMP packet has no metadata object");
    detail::ToolkitString file_path;
    XmpOpenFileOptions open_options{};
    XmpFileType format{};
    XmpFileFormatOptions handler_flags{};
    if (xmp_files_get_file_info(handle.file_, file_path.get(), &open_options, &format,
                                &handler_flags) &&
        format == XMP_FT_JPEG) {
        // The toolkit's JPEG writer would also rewrite EXIF and IPTC from the packet and
        // drop extended XMP; only the XMP segments are replaced here. The toolkit's file is
        // closed unwritten first.
        xmp_files_free(std::exchange(handle.file_, nullptr));
        // A failed write arrives as an error result, while a file deliberately left as it was
        // arrives as a value with a reason. Callers get an error in both cases.
        TAVO_TRY(const auto kept, jpeg::write_xmp(handle.path_, packet));
        if (kept)
            return base::Error::format("{} is not rewritten: {}", handle.path_.string(),
                                       kept->reason);
        return {};
    }
    if (!xmp_files_can_put_xmp(handle.file_, packet.raw()))
        return base::Error("Can't write XMP into RAW file");
    // The handler parses the file's old packet before it puts the new one.
    if (auto within = check_file_xmp_bounds(handle.path_); !within.ok())
        return std::move(within).error().context(
            fmt::format("The XMP packet of {} is not replaced", handle.path_.string()));
    // This only hands the packet to the handler; the file on disk changes at the close below.
    if (!xmp_files_put_xmp(handle.file_, packet.raw())) return last_toolkit_error();
    // Taken out of the handle so that the file is freed once, here, and not again by the
    // destructor.
    XmpFilePtr file = std::exchange(handle.file_, nullptr);
    // A safe update writes a temporary file and swaps it in, so an interrupted write does not
    // leave the photo half written. This is also where write errors surface, so the result decides
    // the outcome.
    bool closed = xmp_files_close(file, XMP_CLOSE_SAFEUPDATE);
    int code = closed ? 0 : xmp_get_error();
    xmp_files_free(file);
    if (!closed) return toolkit_error(code);
    // Runs only after a successful close, when the path already names the replaced file.
    sync_file_and_folder(handle.path_);
    return {};
}

}  // namespace tavo::xmp::file_io
