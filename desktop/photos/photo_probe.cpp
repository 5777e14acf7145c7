/*
 * Turns the opening bytes of a photo into either a new list record or the facts for the EXIF
 * details view. Both entry points open the file, read up to `kHeaderReadLimit` bytes, hand them
 * with the extension's RAW flag to `read_photo_header`, and copy the resulting `SparseHeader` into
 * their own type. The open `FileReader` goes along, since some containers keep facts beyond those
 * bytes. One container is chosen by its signature, and the preview place is checked against the
 * file size only after that reader has run.
 */
#include "desktop/photos/photo_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "desktop/core/file_reads.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"
#include "exif/bytes.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// Positional reads on an open file, for the readers that look past the header.
class FileReader final : public exif::ByteReader {
  public:
    // Borrows the descriptor and never closes it, so the caller must keep it open while the reader
    // is in use. `size` is only what `length` reports; it does not bound reads.
    FileReader(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}

    exif::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        for (;;) {
            // `pread` takes its offset from `m_pos` and leaves the descriptor's own offset alone.
            // The cast relies on `seek` refusing positions above INT64_MAX.
            const ssize_t n = ::pread(m_fd, out.data(), out.size(), static_cast<off_t>(m_pos));
            if (n >= 0) {
                m_pos += static_cast<std::uint64_t>(n);
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) return exif::IoError::from_errno(errno);
        }
    }
    exif::IoResult<void> seek(std::uint64_t position) override {
        if (position > static_cast<std::uint64_t>(INT64_MAX))
            return exif::IoError::other("invalid seek to a negative or overflowing position");
        m_pos = position;
        return {};
    }
    [[nodiscard]] std::uint64_t position() const override { return m_pos; }
    exif::IoResult<std::uint64_t> length() override { return m_size; }

  private:
    int m_fd;
    std::uint64_t m_size;
    std::uint64_t m_pos = 0;
};

// Reads from the reader's position until `limit` bytes are in hand or the file ends.
exif::IoResult<std::size_t> read_up_to(exif::ByteReader& file, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    // One read may return fewer bytes than asked, so the loop asks for the rest. A result below
    // `out.size()` therefore means the file ended; an error discards the count read so far.
    while (got < out.size()) {
        auto n = file.read(out.subspan(got));
        if (!n.ok()) return std::move(n).error();
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// Needs at least 92 header bytes, which the caller's `count > 91` ensures: the embedded JPEG's
// big-endian start and length are at bytes 84 and 88.
void read_raf(exif::ByteReader& file, std::span<const std::uint8_t> header, std::uint64_t size,
              SparseHeader& meta) {
    const std::uint64_t off = exif::load_be32(&header[84]);
    const std::uint64_t declared = exif::load_be32(&header[88]);
    if (off == 0 || off >= size) return;
    // A declared length of 0 means up to the end of the file, and one that is too long is cut
    // there: with size 1000 and `off` 600, declared 0 and 900 both give 400. The test above keeps
    // `size - off` from wrapping.
    const std::uint64_t n = declared == 0 ? size - off : std::min(declared, size - off);
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(n, kHeaderReadLimit));
    const auto jpeg = std::make_unique_for_overwrite<std::uint8_t[]>(length);
    // A failed seek or read, or data without the JPEG start marker, only loses the capture facts;
    // the preview place is still recorded. The walk gets `off` because the buffer begins there in
    // the file, not at 0.
    if (file.seek(off).ok()) {
        if (auto got = read_up_to(file, std::span(jpeg.get(), length)); got.ok() && *got >= 2) {
            if (jpeg[0] == 0xFF && jpeg[1] == 0xD8)
                walk_jpeg_segments(std::span(jpeg.get(), *got), meta, off);
        }
    }
    // Written after the walk, so these values replace any preview place the walk stored. The
    // length is the full `n`, not the part read here.
    meta.preview_offset = off;
    meta.preview_length = n;
}

// Milliseconds, rounded down: 12 s and 345678901 ns give 12345. Times before 1970 give 0.
std::int64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
}

float finite_non_negative(float v) { return std::isnan(v) || v < 0 ? 0.0f : v; }

}  // namespace

namespace {

// Signatures are tested in turn and the first match ends the search; whatever matches none is
// walked as TIFF. The walkers may set a preview place, so the JPEG and TIFF branches clear it
// afterwards when `is_raw` is false.
void read_header_fields(exif::ByteReader& file, std::span<const std::uint8_t> header,
                        std::uint64_t size, bool is_raw, SparseHeader& meta) {
    const std::size_t count = header.size();
    if (count >= 2 && header[0] == 0xFF && header[1] == 0xD8) {
        walk_jpeg_segments(header, meta);
        if (!is_raw) meta.preview_offset = meta.preview_length = 0;
        return;
    }
    if (count >= 24 && starts_with(header, "\x89PNG\r\n\x1a\n")) {
        // The PNG signature takes 8 bytes and the IHDR length and type 8 more, so width and height
        // sit at 16 and 20, and 24 bytes are enough.
        meta.width = exif::load_be32(&header[16]);
        meta.height = exif::load_be32(&header[20]);
        return;
    }
    if (count > 91 && starts_with(header, "FUJIFILMCCD-RAW ")) {
        read_raf(file, header, size, meta);
        return;
    }
    if (count >= 12 && std::memcmp(&header[4], "ftyp", 4) == 0) {
        // Other ISO media files (HEIF) hold nothing this reader walks.
        if (std::memcmp(&header[8], "crx ", 4) == 0 || is_raw) {
            read_cr3_boxes(file, size, meta);
        } else {
            meta.preview_offset = meta.preview_length = 0;
        }
        return;
    }
    walk_tiff_ifds(header, meta, 0);
    if (!is_raw) {
        meta.preview_offset = meta.preview_length = 0;
        return;
    }
    // A RAW file whose structure names no preview: the first JPEG start in the header.
    if (meta.preview_offset == 0 && count > 18) {
        // `i + 3 <= count` keeps the three-byte test inside the buffer. The JPEG's own length is
        // not known here, so the preview runs to the end of the file: a hit at 5000 in a file of
        // 20000 bytes gives 15000.
        for (std::size_t i = 16; i + 3 <= count; ++i) {
            if (header[i] == 0xFF && header[i + 1] == 0xD8 && header[i + 2] == 0xFF) {
                meta.preview_offset = i;
                meta.preview_length = size < i ? 0 : size - i;
                break;
            }
        }
    }
}

}  // namespace

// On return the preview place lies inside the file or is 0 and 0. With size 1000, offset 900 and
// length 200 are dropped, as only 100 bytes remain. Testing the offset first keeps the subtraction
// from wrapping.
void read_photo_header(exif::ByteReader& file, std::span<const std::uint8_t> header,
                       std::uint64_t size, bool is_raw, SparseHeader& meta) {
    read_header_fields(file, header, size, is_raw, meta);
    // A preview the directories place past the file's end (a damaged or cut-short file) is not
    // there to read: the photo is shown without it rather than read out of bounds later.
    if (meta.preview_offset >= size || meta.preview_length > size - meta.preview_offset)
        meta.preview_offset = meta.preview_length = 0;
}

base::Result<PhotoItemMetadata> probe_photo_file(const fs::path& path) {
    if (!is_supported_photo_path(path)) {
        return base::Error(ui_format("File type not supported: {}",
                                     "Định dạng file không được hỗ trợ: {}", path_text(path)));
    }
    // Non-blocking, so that a pipe or device that carries a photo name cannot stall a scan.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return base::Error(
            fmt::format("Failed to open {}: {}", path_text(path), os_error_text(errno)));
    }
    // Declared before the reader, so the descriptor outlives it on each return path.
    FileCloser closer(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return base::Error(os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    FileReader file(fd, size);
    // Filled by the read; not cleared first, since most probes fill the whole buffer. One
    // buffer a thread, kept from probe to probe: a folder of thousands probed with a fresh
    // buffer each took as many fresh pages of memory, each faulted in and cleared.
    thread_local const auto buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(kHeaderReadLimit);
    auto got = read_up_to(file, std::span(buffer.get(), kHeaderReadLimit));
    if (!got.ok()) return base::Error(got.error().message());
    // Only the first `*got` bytes belong to this file; the rest may be left from an earlier probe.
    // The span is good until this thread's next probe refills the buffer.
    const std::span<const std::uint8_t> header(buffer.get(), *got);

    PhotoItemMetadata photo;
    // `name` refers into `leaf`, so `leaf` must stay a named object: `filename()` returns a
    // temporary.
    const fs::path leaf = path.filename();
    const std::string& name = leaf.native();
    // A name that fails this test gives "unknown.jpg", stem "unknown", extension "JPG" and no RAW
    // flag, so the fields still agree with each other.
    const bool name_ok = !name.empty() && name != "." && name != ".." && base::is_valid_utf8(name);
    photo.file_name = name_ok ? name : "unknown.jpg";
    const auto ext = name_ok ? file_extension(name) : std::nullopt;
    // The extra 1 is the dot: "IMG_1.cr3" keeps 9 - 3 - 1 = 5 characters, "IMG_1".
    photo.stem = name_ok ? (ext ? name.substr(0, name.size() - ext->size() - 1) : name) : "unknown";
    // Upper case, as the vision tool writes it, so one list never mixes "cr3" and "CR3".
    // A supported extension is ASCII.
    photo.ext = ext ? std::string(*ext) : std::string("JPG");
    for (char& c : photo.ext) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    photo.is_raw = ext && is_raw_extension(*ext);

    SparseHeader meta;
    read_photo_header(file, header, size, photo.is_raw, meta);

    photo.id = photo.file_name;
    photo.file_path = path_text(path);
    photo.file_size_bytes = size;
    photo.width = meta.width;
    photo.height = meta.height;
    photo.camera_make = meta.camera_make.value_or("");
    photo.camera_model = meta.camera_model.value_or("");
    photo.lens_model = meta.lens_model.value_or("");
    photo.iso = meta.iso;
    photo.aperture = finite_non_negative(meta.f_number);
    photo.shutter_speed = meta.shutter_text.value_or("");
    photo.focal_length_mm = finite_non_negative(meta.focal_length);
    photo.capture_timestamp_ms =
        meta.has_capture_time ? meta.capture_ms + meta.capture_subsec_ms : modified_ms(st);
    photo.preview_offset = meta.preview_offset;
    photo.preview_length = meta.preview_length;
    const auto orientation = meta.orientation.value_or(1);
    // Keeps the three plain EXIF turns: 3 is a half turn, 6 and 8 are quarter turns. Mirrored
    // values (2, 4, 5, 7), unknown ones and a missing tag become 1, upright.
    photo.rotation = (orientation == 3 || orientation == 6 || orientation == 8)
                         ? static_cast<std::uint8_t>(orientation)
                         : 1;
    return photo;
}

namespace {

std::optional<double> finite(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Code 0 and codes above 6 give "Other". A missing tag never gets here: the caller leaves the
// field absent.
const char* metering_label(std::uint16_t code) {
    switch (code) {
        case 1:
            return "Average";
        case 2:
            return "Center-weighted";
        case 3:
            return "Spot";
        case 4:
            return "Multi-spot";
        case 5:
            return "Pattern";
        case 6:
            return "Partial";
        default:
            return "Other";
    }
}

}  // namespace

// `ordered_json` keeps keys in insertion order, so the order of these assignments is the order of
// the output.
nlohmann::ordered_json to_json(const PhotoExifDetails& d) {
    using nlohmann::ordered_json;
    const auto opt = [](const auto& v) -> ordered_json {
        if (!v) return nullptr;
        return *v;
    };
    ordered_json j;
    j["file_name"] = d.file_name;
    j["file_path"] = d.file_path;
    j["file_size_bytes"] = d.file_size_bytes;
    j["width"] = d.width;
    j["height"] = d.height;
    j["make"] = d.make;
    j["model"] = d.model;
    j["lens"] = d.lens;
    j["iso"] = d.iso;
    j["aperture"] = d.aperture;
    j["shutter"] = d.shutter;
    j["focal_mm"] = d.focal_mm;
    j["date_taken"] = opt(d.date_taken);
    j["exposure_bias"] = opt(d.exposure_bias);
    j["metering"] = opt(d.metering);
    j["flash"] = opt(d.flash);
    j["white_balance"] = opt(d.white_balance);
    j["gps_lat"] = opt(d.gps_lat);
    j["gps_lon"] = opt(d.gps_lon);
    return j;
}

// Unlike `probe_photo_file`, this has no extension check, and it reads from `path` while taking
// the file's name and RAW flag from `path_as_sent`.
base::Result<PhotoExifDetails> exif_details_for_file(const fs::path& path,
                                                     std::string_view path_as_sent) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return base::Error(ui_format("Could not open {}: {}", "Không mở được {}: {}", path_as_sent,
                                     os_error_text(errno)));
    }
    FileCloser closer(fd);
    struct stat st{};
    // A failed `fstat` is not an error here: the size is reported as 0 and the header is still
    // read.
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    FileReader file(fd, size);
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHeaderReadLimit);
    auto got = read_up_to(file, std::span(buffer.get(), kHeaderReadLimit));
    if (!got.ok()) return base::Error(got.error().message());

    const fs::path leaf = fs::path(std::string(path_as_sent)).filename();
    const auto ext = file_extension(leaf.native());
    SparseHeader header;
    read_photo_header(file, std::span(buffer.get(), *got), size, ext && is_raw_extension(*ext),
                      header);

    PhotoExifDetails d;
    d.file_name = base::is_valid_utf8(leaf.native()) ? leaf.native() : std::string();
    d.file_path = std::string(path_as_sent);
    d.file_size_bytes = size;
    d.width = header.width;
    d.height = header.height;
    d.make = header.camera_make.value_or("");
    d.model = header.camera_model.value_or("");
    d.lens = header.lens_model.value_or("");
    d.iso = header.iso;
    d.aperture = finite_non_negative(header.f_number);
    d.shutter = header.shutter_text.value_or("");
    d.focal_mm = finite_non_negative(header.focal_length);
    d.date_taken = header.capture_date_time_text;
    if (header.exposure_bias && std::isfinite(*header.exposure_bias))
        d.exposure_bias = *header.exposure_bias;
    if (header.metering_mode) d.metering = metering_label(*header.metering_mode);
    // Bit 0 of the EXIF flash value tells whether it fired; the other bits are ignored: 25 gives
    // "On", 24 "Off".
    if (header.flash) d.flash = (*header.flash & 1) != 0 ? "On" : "Off";
    if (header.white_balance) d.white_balance = *header.white_balance == 0 ? "Auto" : "Manual";
    d.gps_lat = finite(header.gps_lat);
    d.gps_lon = finite(header.gps_lon);
    return d;
}

}  // namespace tavo::desktop
