#include "desktop/photos/grid_thumbnail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "desktop/core/file_reads.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/photos/header_metadata.hpp"
#include "exif/bytes.hpp"
#include "image/rotation.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/decompressor.hpp"
#include "jaypeg/eighth_scale.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// The head read for the plan: every camera writes its Exif and MPF segments well inside it.
constexpr std::size_t kPlanHeadBytes = 256u << 10;
// An embedded image larger than this is not a thumbnail worth reading for a grid cell.
constexpr std::uint64_t kEmbeddedReadLimit = 16ull << 20;
constexpr std::size_t kMaxMpfEntries = 16;

std::uint32_t load32(const std::uint8_t* p, bool little) {
    return little ? exif::load_le32(p) : exif::load_be32(p);
}
std::uint16_t load16(const std::uint8_t* p, bool little) {
    return little ? exif::load_le16(p) : exif::load_be16(p);
}

// The MP entries of one "MPF\0" segment body (the bytes after the identifier, which start
// with the TIFF-style header all offsets count from). `base` is that header's place in the
// file.
void read_mpf_index(std::span<const std::uint8_t> mp, std::uint64_t base, std::uint64_t file_size,
                    std::vector<EmbeddedJpegPlace>& out) {
    if (mp.size() < 8) return;
    bool little = false;
    if (mp[0] == 'I' && mp[1] == 'I')
        little = true;
    else if (!(mp[0] == 'M' && mp[1] == 'M'))
        return;
    if (load16(&mp[2], little) != 0x2A) return;
    const std::uint32_t ifd = load32(&mp[4], little);
    if (ifd < 8 || ifd > mp.size() - 2) return;
    const std::size_t count = load16(&mp[ifd], little);
    std::uint32_t entries_at = 0;
    std::uint32_t entries_size = 0;
    for (std::size_t k = 0; k < count && k < 64; ++k) {
        const std::size_t at = ifd + 2 + k * 12;
        if (at + 12 > mp.size()) return;
        const std::uint16_t tag = load16(&mp[at], little);
        const std::uint16_t type = load16(&mp[at + 2], little);
        // MPEntry: UNDEFINED bytes, 16 for each image, stored at the value offset.
        if (tag == 0xB002 && type == 7) {
            entries_size = load32(&mp[at + 4], little);
            entries_at = load32(&mp[at + 8], little);
        }
    }
    if (entries_size < 16 || entries_at >= mp.size() || entries_size > mp.size() - entries_at)
        return;
    const std::size_t images = std::min<std::size_t>(entries_size / 16, kMaxMpfEntries);
    for (std::size_t n = 0; n < images; ++n) {
        const std::uint8_t* e = &mp[entries_at + n * 16];
        const std::uint32_t attribute = load32(e, little);
        const std::uint32_t size = load32(e + 4, little);
        const std::uint32_t offset = load32(e + 8, little);
        // Type codes 0x010001 and 0x010002: the large thumbnails (VGA and full-HD class)
        // cameras store for their own screens. The primary image has offset 0.
        const std::uint32_t kind = attribute & 0x00FFFFFFu;
        if (kind != 0x010001 && kind != 0x010002) continue;
        if (offset == 0 || size < 4) continue;
        const std::uint64_t at = base + offset;
        if (at >= file_size || size > file_size - at) continue;
        out.push_back({at, size});
    }
}

// Calls `visit(marker, body, body's offset)` for each marker segment of a JPEG head up to
// the first scan.
template <typename Visit>
void for_each_segment(std::span<const std::uint8_t> jpeg, Visit&& visit) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return;
    for_each_jpeg_segment(jpeg, std::forward<Visit>(visit));
}

// A box average down to `width` x `height`: every source pixel counts once, so fine detail
// does not alias into moiré the way point sampling would.
jaypeg::PixelImage shrink_pixels(const jaypeg::PixelImage& in, std::uint32_t width,
                                 std::uint32_t height) {
    const std::uint32_t c = in.components;
    jaypeg::PixelImage out;
    out.width = width;
    out.height = height;
    out.components = c;
    out.pixels.assign(static_cast<std::size_t>(width) * height * c, 0);
    // Column spans of each output pixel, and one row of running sums.
    std::vector<std::uint32_t> spans(static_cast<std::size_t>(width) + 1);
    std::uint32_t* x_start = spans.data();
    for (std::uint32_t x = 0; x <= width; ++x)
        x_start[x] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * in.width / width);
    std::vector<std::uint32_t> row_sums(static_cast<std::size_t>(width) * c);
    std::uint32_t* sums = row_sums.data();
    const std::size_t in_row = static_cast<std::size_t>(in.width) * c;
    const std::uint8_t* src = in.pixels.data();
    std::uint8_t* dst = out.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto y0 =
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * in.height / height);
        const std::uint32_t y1 = std::max(
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(y + 1) * in.height / height),
            y0 + 1);
        std::fill(row_sums.begin(), row_sums.end(), 0u);
        for (std::uint32_t sy = y0; sy < y1; ++sy) {
            const std::uint8_t* p = src + sy * in_row + static_cast<std::size_t>(x_start[0]) * c;
            std::uint32_t* s = sums;
            for (std::uint32_t x = 0; x < width; ++x, s += c) {
                const std::uint32_t n = std::max(x_start[x + 1], x_start[x] + 1) - x_start[x];
                for (std::uint32_t i = 0; i < n; ++i, p += c)
                    for (std::uint32_t k = 0; k < c; ++k) s[k] += p[k];
                // A span widened to one pixel reads that pixel again next time.
                if (x_start[x + 1] == x_start[x]) p -= c;
            }
        }
        std::uint8_t* d = dst + static_cast<std::size_t>(y) * width * c;
        const std::uint32_t* s = sums;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t n = std::max(x_start[x + 1], x_start[x] + 1) - x_start[x];
            const std::uint32_t area = n * (y1 - y0);
            for (std::uint32_t k = 0; k < c; ++k)
                *d++ = static_cast<std::uint8_t>((*s++ + area / 2) / area);
        }
    }
    return out;
}

}  // namespace

std::vector<EmbeddedJpegPlace> find_mpf_previews(std::span<const std::uint8_t> jpeg_head,
                                                 std::uint64_t file_size) {
    std::vector<EmbeddedJpegPlace> out;
    for_each_segment(
        jpeg_head, [&](std::uint8_t marker, std::span<const std::uint8_t> body, std::uint64_t at) {
            if (marker == 0xE2 && body.size() > 4 && std::memcmp(body.data(), "MPF\0", 4) == 0)
                read_mpf_index(body.subspan(4), at + 4, file_size, out);
        });
    return out;
}

JpegThumbnailPlan plan_jpeg_thumbnail(std::span<const std::uint8_t> jpeg_head,
                                      std::uint64_t file_size) {
    JpegThumbnailPlan plan;
    SparseHeader header;
    walk_jpeg_segments(jpeg_head, header);
    if (header.orientation && *header.orientation >= 1 && *header.orientation <= 8)
        plan.orientation = *header.orientation;
    // The frame itself, not the Exif tags, which some writers leave at another size.
    for_each_segment(
        jpeg_head, [&](std::uint8_t marker, std::span<const std::uint8_t> body, std::uint64_t) {
            if (plan.width == 0 && marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                marker != 0xC8 && marker != 0xCC && body.size() >= 5) {
                plan.height = exif::load_be16(&body[1]);
                plan.width = exif::load_be16(&body[3]);
            }
        });
    if (header.preview_offset != 0 && header.preview_length >= 4 &&
        header.preview_offset < file_size &&
        header.preview_length <= file_size - header.preview_offset)
        plan.embedded.push_back({header.preview_offset, header.preview_length});
    for (const EmbeddedJpegPlace& place : find_mpf_previews(jpeg_head, file_size))
        if (std::find(plan.embedded.begin(), plan.embedded.end(), place) == plan.embedded.end())
            plan.embedded.push_back(place);
    std::stable_sort(plan.embedded.begin(), plan.embedded.end(),
                     [](const auto& a, const auto& b) { return a.length < b.length; });
    return plan;
}

bool embedded_image_fits(std::uint32_t width, std::uint32_t height, std::uint32_t photo_width,
                         std::uint32_t photo_height) {
    if (width == 0 || height == 0) return false;
    if (std::max(width, height) < kEmbeddedThumbnailMinEdge) return false;
    if (photo_width == 0 || photo_height == 0) return true;
    // Same shape within 3 %, compared crosswise so that neither ratio is rounded.
    const double a = static_cast<double>(width) * photo_height;
    const double b = static_cast<double>(height) * photo_width;
    return std::abs(a - b) <= 0.03 * std::max(a, b);
}

std::uint32_t thumbnail_scale_denominator(std::uint32_t long_edge, std::uint32_t edge) {
    for (std::uint32_t denom : {8u, 4u, 2u}) {
        if ((static_cast<std::uint64_t>(long_edge) + denom - 1) / denom >= edge) return denom;
    }
    return 1;
}

base::Result<GridThumbnail> shrink_jpeg(std::span<const std::uint8_t> jpeg, std::uint32_t edge,
                                        std::uint16_t orientation) {
    if (edge == 0) return base::Error("thumbnail edge is zero");
    try {
        jaypeg::Decompressor decoder;
        auto size = decoder.read_header(jpeg);
        if (!size.ok()) return size.error().to_error();
        const std::uint32_t denom =
            thumbnail_scale_denominator(std::max(size->width, size->height), edge);
        // A camera photo's 1/8 decode reads each block's average only; what that reader does
        // not take (or any damage) goes to the library, which gives the same pixels.
        std::optional<jaypeg::PixelImage> eighth;
        if (denom == 8) eighth = jaypeg::decode_eighth_scale(jpeg);
        jaypeg::PixelImage pixels;
        if (eighth) {
            pixels = std::move(*eighth);
        } else {
            auto decoded = decoder.decompress(jpeg, denom, false);
            if (!decoded.ok()) return decoded.error().to_error();
            pixels = std::move(*decoded);
        }
        if (pixels.width == 0 || pixels.height == 0 || pixels.components != 3)
            return base::Error("thumbnail decode gave no colour pixels");
        const std::uint32_t long_edge = std::max(pixels.width, pixels.height);
        if (long_edge > edge) {
            const auto scaled = [&](std::uint32_t v) {
                return std::max<std::uint32_t>(
                    1, static_cast<std::uint32_t>(
                           (static_cast<std::uint64_t>(v) * edge + long_edge / 2) / long_edge));
            };
            jaypeg::PixelImage small =
                shrink_pixels(pixels, scaled(pixels.width), scaled(pixels.height));
            small.icc_profile = std::move(pixels.icc_profile);
            pixels = std::move(small);
        }
        image::Rgb8Image upright = image::correct_rotation(
            {pixels.width, pixels.height, std::move(pixels.pixels)}, orientation);
        pixels.width = upright.width;
        pixels.height = upright.height;
        pixels.pixels = std::move(upright.pixels);
        jaypeg::Compressor encoder;
        auto bytes = encoder.compress(pixels, kGridThumbnailQuality);
        if (!bytes.ok()) return base::Error(bytes.error().to_string());
        GridThumbnail out;
        out.jpeg.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        out.width = pixels.width;
        out.height = pixels.height;
        return out;
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
}

base::Result<GridThumbnail> make_jpeg_thumbnail(const fs::path& file, std::uint32_t edge) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::Error(os_error_text(errno));
    const FileCloser closer(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return base::Error(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    TAVO_TRY(auto head, read_at<std::vector<std::uint8_t>>(
                            fd, 0, std::min<std::uint64_t>(file_size, kPlanHeadBytes)));
    if (head.size() < 4 || head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF)
        return base::Error("not a JPEG file");
    const JpegThumbnailPlan plan = plan_jpeg_thumbnail(head, file_size);

    for (const EmbeddedJpegPlace& place : plan.embedded) {
        if (place.length > kEmbeddedReadLimit) continue;
        auto bytes = read_at<std::vector<std::uint8_t>>(fd, place.offset, place.length);
        if (!bytes.ok()) continue;
        jaypeg::Decompressor probe;
        auto size = probe.read_header(*bytes);
        if (!size.ok() || !embedded_image_fits(size->width, size->height, plan.width, plan.height))
            continue;
        // The embedded image is stored as the photo is, so the photo's orientation turns it.
        auto made = shrink_jpeg(*bytes, edge, plan.orientation);
        if (!made.ok()) continue;
        made->source = ThumbnailSource::EmbeddedImage;
        return made;
    }

    if (file_size > kThumbnailDecodeFileLimit)
        return base::Error("JPEG file too large to decode here");
    // The size is known here: one buffer of it, not cleared before the read fills it, with
    // the head already read at its start.
    const auto whole = std::make_unique_for_overwrite<std::uint8_t[]>(file_size);
    std::memcpy(whole.get(), head.data(), head.size());
    std::uint64_t got = head.size();
    while (got < file_size) {
        const ssize_t n = ::pread(fd, whole.get() + got, file_size - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error(os_error_text(errno));
        }
        if (n == 0) break;  // the file became shorter; decode what there is
        got += static_cast<std::uint64_t>(n);
    }
    auto made =
        shrink_jpeg(std::span<const std::uint8_t>(whole.get(), got), edge, plan.orientation);
    if (!made.ok()) return std::move(made).error();
    made->source = ThumbnailSource::ScaledDecode;
    return made;
}

}  // namespace tavo::desktop
