/*
 * Reads single facts about a photo's files, such as times, frame size, an EXIF block or an XMP
 * packet, and converts raw values to engine types. No state is kept between calls. Where a Result
 * wraps an optional, the outer error and the inner absence are kept apart, so callers can treat an
 * unusable file differently from one that lacks the data. `packet_from_bytes` and
 * `read_embedded_xmp` return a plain optional, so what was left out for its bounds shows only in
 * the log or in `not_read`.
 */
#include "engine/meta/photo_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/file_read.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/meta/metadata_codes.hpp"
#include "exif/io.hpp"
#include "image/util.hpp"
#include "xmp/file_io.hpp"
#include "xmp/sidecar.hpp"

namespace tavo::engine::meta {

std::optional<base::Timestamp> timestamp_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
    // Nanoseconds since 1970 in 64 bits reach about 292 years either way.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The limit is 9223372035 seconds, one below the quotient, so that up to 999999999 added
    // nanoseconds still fit in 64 bits. The check has to precede the multiplication, which could
    // otherwise overflow.
    if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
    return base::Timestamp(std::chrono::nanoseconds(seconds * 1'000'000'000 + nanoseconds));
}

base::Result<FileTimes> file_times(const std::filesystem::path& path) {
    struct statx st{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0)
        return base::Error(std::strerror(errno));
    FileTimes times;
    // Some file systems keep no birth time; the creation time then stays unknown.
    if (st.stx_mask & STATX_BTIME)
        times.created = timestamp_from_unix(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
    if (st.stx_mask & STATX_MTIME)
        times.modified = timestamp_from_unix(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    return times;
}

base::Result<std::optional<jaypeg::Dimensions>> read_jpeg_header_size(
    const std::filesystem::path& path, std::size_t first_read) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error(std::strerror(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return base::Error(std::strerror(errno));
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    std::vector<std::uint8_t> bytes;
    // At least 1, because a `want` of 0 would stay 0 when multiplied and the loop would not end.
    std::uint64_t want = std::max<std::size_t>(first_read, 1);
    for (;;) {
        // What the file holds now counts, not the size seen at the open: a file still being
        // written ends at its first short read.
        const std::size_t target = static_cast<std::size_t>(std::min(want, size));
        const std::size_t had = bytes.size();
        bytes.resize(target);
        // Only the missing tail is read: with the default start, a second try on a large file
        // fetches 192 KiB at offset 65536 and keeps the first 64 KiB.
        TAVO_TRY(const std::size_t got, base::read_at(fd, bytes.data() + had, target - had, had));
        const std::size_t done = had + got;
        const bool at_end = done < target;
        bytes.resize(done);
        // The header parses only once it is whole: a prefix that ends in it fails, and one
        // that holds it gives the size the whole file gives.
        if (auto dims = image::jpeg_size(bytes); dims.ok()) return std::optional(*dims);
        if (at_end || done >= size) return std::optional<jaypeg::Dimensions>();
        // Reached only while `want` is below `size`, so each pass asks for more and the last one
        // covers the whole size seen by fstat.
        want = std::min<std::uint64_t>(want * 4, size);
    }
}

base::Result<std::optional<exif::ExifData>> read_exif_block(const std::filesystem::path& path) {
    auto file = exif::BufferedFileReader::open(path);
    if (!file.ok()) return file.error().to_error();
    auto exif = exif::read_exif_from_container(*file);
    // Every failure after the open, a damaged block included, becomes an absent value and its
    // reason is dropped.
    if (!exif.ok()) return std::optional<exif::ExifData>();
    return std::optional(std::move(*exif));
}

base::Result<std::int32_t> parse_rating_text(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (text.empty()) return base::Error("cannot parse integer from empty string");
    if (digits.empty()) return base::Error("invalid digit found in string");
    std::int64_t value = 0;
    // Checked in a pass of its own so that a stray character outranks size: 99999999999x is an
    // invalid digit, not a number too large.
    for (char c : digits) {
        if (c < '0' || c > '9') return base::Error("invalid digit found in string");
    }
    // Testing after each digit keeps `value` near the 32-bit range, so the 64-bit product cannot
    // overflow however long the text is. With a minus sign 2147483648 is accepted, without one it
    // is too large.
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (!negative && value > std::numeric_limits<std::int32_t>::max())
            return base::Error("number too large to fit in target type");
        if (negative && -value < std::numeric_limits<std::int32_t>::min())
            return base::Error("number too small to fit in target type");
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

base::Result<data::Rotation> rotation_from_xmp(std::int64_t value) {
    // Has to precede the narrowing cast, which would turn 65537 into 1.
    if (value < 1 || value > 8) return base::Error::format("Unknown Rotation value {}", value);
    return rotation_from_code(static_cast<std::uint16_t>(value));
}

std::optional<xmp::XmpPacket> packet_from_bytes(std::span<const std::uint8_t> bytes,
                                                std::string_view path, std::string* not_read) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Leaves `not_read` untouched, so a caller can tell bytes that are not text from a packet
    // refused for its bounds.
    if (!base::is_valid_utf8(text)) return std::nullopt;
    auto packet = xmp::parse_within_bounds(text, "XMP packet");
    if (!packet.ok()) {
        TAVO_WARN(kMetaTarget, "The XMP packet of {} is not read; the photo is read without it: {}",
                  path, packet.error().message());
        if (not_read)
            *not_read =
                fmt::format("the XMP packet of {} is not read: {}", path, packet.error().message());
        return std::nullopt;
    }
    return std::move(*packet);
}

base::Result<std::optional<xmp::XmpPacket>> read_sidecar_packet(const std::filesystem::path& path) {
    TAVO_TRY(auto text, xmp::read_utf8_file(path));
    return xmp::parse_within_bounds(xmp::trim_unicode_space(text), "XMP sidecar");
}

std::optional<xmp::XmpPacket> read_embedded_xmp(const std::filesystem::path& path) {
    auto read = xmp::file_io::read_file_xmp(path, xmp::file_io::kOnlyXmpLimitedScanning);
    if (read.not_read)
        TAVO_WARN(kMetaTarget, "The photo is read without some of its XMP: {}", *read.not_read);
    if (!read.packet.ok()) return std::nullopt;
    return std::move(*read.packet);
}

std::string asset_display(const data::Asset& asset) {
    return fmt::format("{} ({})", asset.path, asset.id);
}

// The count is taken over as it stands, with no time zone applied, so 12:00 on the camera stays
// 12:00 whatever the zone.
base::Timestamp timestamp_of(const xmp::LocalDateTime& t) {
    return base::Timestamp(t.time_since_epoch());
}

}  // namespace tavo::engine::meta
