/*
 * Works on the preview image stored inside a RAW file: extracts it as JPEG, measures it to derive
 * a target size for downscaled renders, and judges whether it is big enough to use. Extraction
 * takes the preview's offset, length and format from the photo file cache, then reads just that
 * byte range itself and passes it to preview_to_jpeg. The size functions open the file with LibRaw
 * on each call instead. downscaled_target_size treats a failure there as no target, while
 * has_large_jpeg_preview and the extraction return errors.
 */
#include "image/raw_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "image/raw_render.hpp"
#include "libraw/raw_handle.hpp"
#include "rodazoz/raw_file_cache.hpp"

namespace tavo::image {
namespace {

constexpr const char* kTarget = "tavo_ai_image";

// Closes the descriptor on every return path of read_file_range; with copying allowed, two owners
// would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return m_fd; }

  private:
    int m_fd;
};

// Reads errno, so it must be called straight after the failing call, before another one can change
// it.
base::Error os_error(const char* what) {
    return base::Error::format("{}: {}", what, std::strerror(errno));
}

// Converting an out-of-range float to an integer is undefined, so the ends are handled first. The
// float literal rounds to 4294967296; infinity gives UINT32_MAX, and NaN or a negative value gives
// 0.
std::uint32_t preview_saturating_u32(float v) {
    if (std::isnan(v) || v <= 0.0f) return 0;
    if (v >= 4294967295.0f) return UINT32_MAX;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

base::Result<std::vector<std::uint8_t>> read_file_range(const std::filesystem::path& path,
                                                        std::int64_t offset, std::uint64_t length) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os_error("open");
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return os_error("stat");
    // Offsets and lengths come from the file itself: check them against its size before
    // allocating, so a damaged file cannot ask for gigabytes.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The offset is checked before it is subtracted, so the subtraction cannot wrap. In a
    // 1000-byte file, offset 900 with length 200 is refused since 200 > 100; offset 1000 with
    // length 0 passes and yields an empty vector.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > size ||
        length > size - static_cast<std::uint64_t>(offset)) {
        return base::Error("failed to fill whole buffer");
    }
    std::vector<std::uint8_t> bytes(length, 0);
    std::uint64_t done = 0;
    while (done < length) {
        // pread may return fewer bytes than asked, so `done` advances by what arrived and the loop
        // asks for the rest.
        const std::size_t ask = std::min<std::uint64_t>(length - done, INT_MAX);
        const ssize_t got = ::pread(fd.get(), bytes.data() + done, ask,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error("read");
        }
        // End of file despite the size check, for example when the file was truncated after fstat.
        if (got == 0) return base::Error("failed to fill whole buffer");
        done += static_cast<std::uint64_t>(got);
    }
    return bytes;
}

base::Result<std::vector<std::uint8_t>> load_embedded_jpeg_from_raw(
    const std::filesystem::path& path) {
    base::log::Span span("load_embedded_jpeg_from_raw");
    TAVO_TRY_CTX(rodazoz::OpenedRawFile opened, rodazoz::open_file_blocking(path),
                 fmt::format("Failed to open RAW file {}", path.string()));
    const libraw::RawMetadata& m = opened.metadata;
    TAVO_TRY_CTX(std::vector<std::uint8_t> bytes,
                 read_file_range(path, m.preview_offset, m.preview_length),
                 fmt::format("Failed to get preview for {}", path.string()));
    return preview_to_jpeg(EmbeddedPreview{std::move(bytes), m.preview_format}, path);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> raw_size_for_downscale(
    const std::filesystem::path& path) {
    auto handle = libraw::open_libraw(path);
    if (!handle.ok()) {
        TAVO_WARN(kTarget, "Failed to open RAW file for size calculation: {}. Using full-size.",
                  handle.error().message());
        return std::nullopt;
    }
    libraw_data_t* data = handle->data();
    if (const int code = libraw_unpack_thumb(data); code != LIBRAW_SUCCESS) {
        TAVO_WARN(kTarget, "Failed to extract preview for size calculation: {}. Using full-size.",
                  libraw::LibRawError::code(code).to_string());
        return std::nullopt;
    }
    std::int64_t offset = 0;
    libraw::preview_offset(data, &offset);
    const PreviewFormat format = PreviewFormat::from_libraw(
        data->thumbnail.tformat, data->thumbnail.twidth, data->thumbnail.theight);
    if (format.kind != PreviewFormat::Kind::Jpeg) {
        TAVO_WARN(kTarget, "Unsupported preview format for size calculation: {}. Using full-size.",
                  format.debug());
        return std::nullopt;
    }
    return std::pair<std::uint32_t, std::uint32_t>{data->thumbnail.twidth, data->thumbnail.theight};
}

std::optional<std::uint32_t> downscaled_target_size(std::optional<float> factor,
                                                    const std::filesystem::path& path) {
    if (!factor) return std::nullopt;
    const auto size = raw_size_for_downscale(path);
    if (!size) return std::nullopt;
    const auto [w, h] = *size;
    // A 6000x4000 preview with factor 2.5 gives 2400; with factor 7 it gives 857.14, rounded to
    // 857.
    const float quotient = static_cast<float>(std::max(w, h)) / *factor;
    const std::uint32_t target = preview_saturating_u32(std::round(quotient));
    TAVO_DEBUG(kTarget, "Downscale: original {}x{}, factor {}, target size {}", w, h, *factor,
               target);
    return target;
}

base::Result<bool> has_large_jpeg_preview(const std::filesystem::path& path) {
    base::log::Span span("has_large_jpeg_preview");
    TAVO_TRY_CTX(libraw::RawHandle handle, libraw::open_libraw(path),
                 fmt::format("Failed to open RAW file {}", path.string()));
    libraw_data_t* data = handle.data();
    if (const int code = libraw_unpack_thumb(data); code != LIBRAW_SUCCESS) {
        return libraw::LibRawError::code(code).to_error();
    }
    std::int64_t offset = 0;
    libraw::preview_offset(data, &offset);
    // A preview in another format is a plain "no", not an error, whatever its size.
    if (data->thumbnail.tformat != LIBRAW_THUMBNAIL_JPEG) return false;
    const std::uint32_t pw = data->thumbnail.twidth, ph = data->thumbnail.theight;
    const std::uint32_t rw = data->sizes.raw_width, rh = data->sizes.raw_height;
    TAVO_DEBUG("tavo_ai_image::util",
               "Checking embedded preview for '{}': preview width {}, preview height {}, RAW "
               "width {}, RAW height {}",
               path.string(), pw, ph, rw, rh);
    // Both sides have to reach the RAW size here; failing that, the longer side alone decides.
    // 1616x1080 against 6000x4000 fails both tests, 3000x2000 passes the second.
    if (pw >= rw && ph >= rh) return true;
    return std::max(pw, ph) > 2999;
}

}  // namespace tavo::image
