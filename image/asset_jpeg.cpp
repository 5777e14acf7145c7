#include "image/asset_jpeg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "heif/heif.hpp"
#include "image/file_type.hpp"
#include "image/raw_preview.hpp"
#include "image/raw_render.hpp"
#include "rodazoz/raw_file_cache.hpp"

namespace tavo::image {
namespace {

constexpr const char* kTarget = "tavo_ai_image";

class JpegFd {
  public:
    explicit JpegFd(int fd) : m_fd(fd) {}
    ~JpegFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    JpegFd(const JpegFd&) = delete;
    JpegFd& operator=(const JpegFd&) = delete;
    [[nodiscard]] int get() const { return m_fd; }

  private:
    int m_fd;
};

// The room a whole file's read reserves: its size rounded up to a quarter of its octave
// (7.4 MB to 8 MB, 3.8 MB to 4 MB). A shoot's photos differ in size by a few hundred
// kilobytes, and a file is read for every photo by the scan and again by the duplicate stage:
// reserved to the byte, each read asked the allocator for a block a little larger or smaller
// than the one the last read let go, so the freed blocks were split by smaller ones and new
// reads grew the heap instead. Of one size class, a read fits in the block any earlier read
// of the shoot freed; a camera-burst scan's median peak dropped about 30 MB with it. The
// read writes nothing into the room the rounding adds, so it costs no memory on its own.
std::size_t read_capacity(std::size_t bytes) {
    if (bytes < (std::size_t{1} << 20)) return bytes;
    const std::size_t step = std::bit_floor(bytes) / 4;
    return (bytes + step - 1) / step * step;
}

base::Error os_error() {
    const int err = errno;
    return base::Error::format("{} (os error {})", std::strerror(err), err);
}

// A debug-quoted text: backslashes and double quotes escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// What differs between the asynchronous loader and the blocking one of the duplicate
// detection: whether a JPEG that cannot be read gives way to the next JPEG or straight to
// the HEIF step, how large a HEIF photo is converted, and whether a HEIF failure names the
// file.
struct SourceRules {
    bool every_jpeg = false;
    std::uint32_t heif_max_pixel_size = heif::kNoMaxPixelSize;
    bool name_heif_failure = false;
};
constexpr SourceRules kAsyncRules{false, heif::kNoMaxPixelSize, false};
constexpr SourceRules kSyncRules{true, kDuplicateHeifMaxPixelSize, true};

// The JPEG and HEIF steps, blocking: their outcome, or none when neither kind gave one and
// the RAW step comes next.
std::optional<base::Result<std::vector<std::uint8_t>>> jpeg_or_heif(const JpegFileSet& files,
                                                                    const SourceRules& rules) {
    for (const auto& candidate : files.candidates()) {
        if (candidate.type != data::FileType::JPEG) continue;
        auto bytes = read_whole_file(candidate.path);
        if (bytes.ok()) return bytes;
        TAVO_DEBUG(kTarget, "Ignoring unreadable JPEG file {}: {}", candidate.path.string(),
                   bytes.error().message());
        if (!rules.every_jpeg) break;
    }
    const auto* heif = files.first_of(data::FileType::HEIF);
    if (heif == nullptr) return std::nullopt;
    auto converted = heif::heif_file_to_jpeg(heif->path.string(), rules.heif_max_pixel_size);
    if (!converted.ok()) {
        if (!rules.name_heif_failure) return converted.error();
        return converted.error().context(
            fmt::format("Failed to decode HEIF preview {}", heif->path.string()));
    }
    return std::move(converted->jpeg);
}

base::Error no_valid_image(const JpegFileSet& files) {
    return base::Error::format("Couldn't find a valid image for asset {}", files.debug());
}

}  // namespace

base::Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    JpegFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os_error();
    std::vector<std::uint8_t> bytes;
    struct stat st{};
    // One byte more than the file's size: the read that finds its end needs room for one.
    std::size_t expected = 0;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        expected = static_cast<std::size_t>(st.st_size) + 1;
        bytes.reserve(read_capacity(expected));
    }
    // Read straight into the result, grown a chunk at a time until the end of the file (which
    // may lie past the size it had, or have had no size to go by): a chunk's zeros are
    // written while its lines are in the cache and overwritten at once by the read, and no
    // byte is copied twice. Up to the expected size a chunk never grows the vector past it,
    // nor writes into the room the rounding added.
    constexpr std::size_t kChunk = 128 << 10;
    for (;;) {
        const std::size_t have = bytes.size();
        const std::size_t room = (have < expected ? expected : bytes.capacity()) - have;
        const std::size_t want = room > 0 ? std::min(room, kChunk) : kChunk;
        bytes.resize(have + want);
        const ssize_t got = ::read(fd.get(), bytes.data() + have, want);
        const int err = errno;
        bytes.resize(have + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0) {
            if (err == EINTR) continue;
            errno = err;
            return os_error();
        }
        if (got == 0) break;
    }
    return bytes;
}

JpegFileSet JpegFileSet::single_file(const std::filesystem::path& path) {
    JpegFileSet set;
    if (const auto type = file_type_of_path(path)) set.m_candidates.push_back({path, *type});
    set.m_debug = "SingleFile(" + quoted(path.string()) + ")";
    return set;
}

JpegFileSet JpegFileSet::unstyled_files(const data::AssetGroup& group,
                                        std::span<const data::File> files) {
    JpegFileSet set;
    for (const auto& file : files) {
        if (file.style_id) continue;
        set.m_candidates.push_back({file.path, file.file_type});
    }
    set.m_debug = data::UnstyledFiles{std::cref(group)}.debug();
    return set;
}

const JpegFileSet::Candidate* JpegFileSet::first_of(data::FileType type) const {
    for (const auto& c : m_candidates) {
        if (c.type == type) return &c;
    }
    return nullptr;
}

base::Result<std::vector<std::uint8_t>> read_preview_bytes(const std::filesystem::path& path,
                                                           std::uint64_t offset,
                                                           std::uint64_t length) {
    JpegFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os_error();
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return os_error();
    // The range comes from the file itself: check it before allocating, so a damaged file
    // cannot ask for gigabytes.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset > size || length > size - offset) return base::Error("early eof");
    std::vector<std::uint8_t> bytes(length, 0);
    std::uint64_t done = 0;
    while (done < length) {
        const std::size_t ask = std::min<std::uint64_t>(length - done, INT_MAX);
        const ssize_t got =
            ::pread(fd.get(), bytes.data() + done, ask, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (got == 0) return base::Error("early eof");
        done += static_cast<std::uint64_t>(got);
    }
    return bytes;
}

boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> load_jpeg_from_raw(
    base::BlockingPool& blocking, std::filesystem::path path) {
    // Spans are kept per thread and a coroutine may resume on another one: each span covers
    // the synchronous work of one job (opening the file has spans of its own).
    auto opening = rodazoz::open_file(blocking, path);
    auto opened = co_await std::move(opening);
    if (!opened.ok()) {
        co_return opened.error().context(fmt::format("Failed to open RAW file {}", path.string()));
    }
    const std::int64_t offset = opened->metadata.preview_offset;
    const std::uint32_t length = opened->metadata.preview_length;
    const libraw::PreviewFormat format = opened->metadata.preview_format;

    auto job = [path, offset, length, format]() -> base::Result<std::vector<std::uint8_t>> {
        base::log::Span span(base::log::Level::Info, kTarget, "load_jpeg_from_raw");
        auto bytes = offset < 0
                         ? base::Result<std::vector<std::uint8_t>>(base::Error("early eof"))
                         : read_preview_bytes(path, static_cast<std::uint64_t>(offset), length);
        if (!bytes.ok()) {
            return bytes.error().context(
                fmt::format("Failed to get preview for {}", path.string()));
        }
        return preview_to_jpeg(EmbeddedPreview{std::move(*bytes), format}, path);
    };
    std::string task_name = "load_jpeg_from_raw";
    auto work = base::run_blocking(blocking, std::move(job), std::move(task_name));
    auto result = co_await std::move(work);
    co_return result;
}

boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> load_jpeg_data(
    base::BlockingPool& blocking, JpegFileSet files) {
    auto job = [files] {  // a copy: an abandoned call leaves its blocking step running
        base::log::Span span(base::log::Level::Info, kTarget, "load_jpeg_data");
        return jpeg_or_heif(files, kAsyncRules);
    };
    std::string task_name = "load_jpeg_data";
    auto work = base::run_blocking(blocking, std::move(job), std::move(task_name));
    auto outcome = co_await std::move(work);
    if (!outcome.ok()) co_return std::move(outcome).error();
    if (*outcome) co_return std::move(**outcome);
    if (const auto* raw = files.first_of(data::FileType::RAW)) {
        auto loading = load_jpeg_from_raw(blocking, raw->path);
        auto result = co_await std::move(loading);
        co_return result;
    }
    co_return no_valid_image(files);
}

base::Result<std::vector<std::uint8_t>> load_jpeg_data_sync(const JpegFileSet& files) {
    base::log::Span span(base::log::Level::Info, kTarget, "load_jpeg_data_sync");
    if (auto outcome = jpeg_or_heif(files, kSyncRules)) return std::move(*outcome);
    if (const auto* raw = files.first_of(data::FileType::RAW)) {
        return load_embedded_jpeg_from_raw(raw->path);
    }
    return no_valid_image(files);
}

}  // namespace tavo::image
