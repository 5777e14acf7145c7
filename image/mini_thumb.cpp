/*
 * Finds a small picture already embedded in one of a photo's files, so that the photo need not be
 * developed for it. load_mini_thumb chooses the source: the EXIF thumbnail of a JPEG, then a HEIF
 * file, then a CR3 file, then another RAW file. A failure in the first two moves on to the next
 * source, while the result of a RAW file is final, error or not. HEIF and RAW thumbnails are read
 * in jobs on the BlockingPool, which the coroutines await.
 */
#include "image/mini_thumb.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "exif/cr3.hpp"
#include "exif/io.hpp"
#include "heif/heif.hpp"
#include "image/exif_thumbnail.hpp"
#include "image/file_type.hpp"
#include "image/raw_preview.hpp"
#include "image/util.hpp"

namespace tavo::image {

namespace {

constexpr std::string_view kTarget = "tavo_ai_image::util";

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Uses the caller's opener when one is set, else rodazoz::open_file on the pool. `blocking` and
// `open_raw` are references, so both must outlive the coroutine; the callers here await it at
// once.
boost::asio::awaitable<base::Result<rodazoz::OpenedRawFile>> open_raw_file(
    base::BlockingPool& blocking, const RawOpener& open_raw, std::filesystem::path path) {
    if (open_raw) {
        auto opened = co_await open_raw(std::move(path));
        co_return opened;
    }
    auto opened = co_await rodazoz::open_file(blocking, std::move(path));
    co_return opened;
}

// Needs both the RAW type and the extension, in either case: "IMG_1.CR3" matches only if the entry
// is also marked RAW.
bool is_cr3_entry(const data::File& entry) {
    if (entry.file_type != data::FileType::RAW) return false;
    const auto extension = path_extension(std::filesystem::path(entry.path));
    return extension && ascii_lower(*extension) == "cr3";
}

// Reads the CR3 file's THMB JPEG; blocking.
base::Result<std::vector<std::uint8_t>> read_cr3_thumbnail(const std::string& path) {
    auto file = exif::BufferedFileReader::open(path, 8192);
    if (!file.ok()) return file.error().to_error();
    auto jpeg = exif::extract_cr3_thumbnail(*file);
    if (!jpeg.ok()) {
        return jpeg.error().to_error().context(
            fmt::format("Failed to parse mini thumb from CR3 file {}", path));
    }
    return std::move(jpeg).value();
}

}  // namespace

// Translates LibRaw's flip code to an EXIF orientation: 0 is upright (1), 3 a half turn (3), 5 a
// quarter turn counter-clockwise (8) and 6 a quarter turn clockwise (6). Other codes, negative
// ones included, give 0, the value extract_exif_thumbnail also uses for an unknown orientation.
std::uint32_t flip_to_orientation(std::int32_t flip) {
    switch (static_cast<std::uint32_t>(flip)) {
        case 0:
            return 1;
        case 3:
            return 3;
        case 5:
            return 8;
        case 6:
            return 6;
        default:
            return 0;
    }
}

boost::asio::awaitable<base::Result<MiniThumb>> heif_mini_thumb(base::BlockingPool& blocking,
                                                                data::File entry) {
    if (entry.file_type != data::FileType::HEIF) {
        co_return base::Error("Invalid file type for extracting HEIF mini thumb");
    }
    // The job keeps its own copy of the path, so it does not depend on `entry` while it runs on
    // the pool.
    auto job = [path = entry.path] {
        base::log::Span span("heif_mini_thumb");
        return heif::extract_heif_thumbnail(path);
    };
    std::string task_name = "heif_mini_thumb";
    auto extracted = co_await base::run_blocking(blocking, std::move(job), std::move(task_name));
    if (!extracted.ok()) co_return std::move(extracted).error();
    // A successful read can still carry no picture; it becomes an error here so that
    // load_mini_thumb goes on to the RAW files.
    if (extracted->jpeg.empty()) {
        co_return base::Error::format("No embedded thumbnail found in HEIF file {}", entry.path);
    }
    MiniThumb thumb;
    thumb.data = std::move(extracted->jpeg);
    thumb.mime_type = "image/jpeg";
    thumb.size = std::pair(extracted->width, extracted->height);
    thumb.orientation = extracted->orientation;
    co_return thumb;
}

boost::asio::awaitable<base::Result<MiniThumb>> raw_mini_thumb_cr3(base::BlockingPool& blocking,
                                                                   data::File entry,
                                                                   RawOpener open_raw) {
    // load_mini_thumb has already tested the extension with is_cr3_entry; this check is for direct
    // callers.
    if (!ascii_lower(entry.path).ends_with("cr3")) {
        co_return base::Error::format("Input file {} is not a CR3 file", entry.path);
    }
    auto job = [path = entry.path] {
        base::log::Span span("raw_mini_thumb_cr3");
        return read_cr3_thumbnail(path);
    };
    std::string task_name = "raw_mini_thumb_cr3";
    auto jpeg = co_await base::run_blocking(blocking, std::move(job), std::move(task_name));
    if (!jpeg.ok()) co_return std::move(jpeg).error();

    // The picture comes from the CR3 container, but the size and orientation come from this second
    // open. If it fails, the thumbnail already read is given up and the error returned.
    auto opened = co_await open_raw_file(blocking, open_raw, std::filesystem::path(entry.path));
    if (!opened.ok()) {
        co_return std::move(opened).error().context(
            fmt::format("Failed to open file {} with libraw to get size", entry.path));
    }
    const auto& meta = opened->metadata;
    MiniThumb thumb;
    thumb.data = std::move(jpeg).value();
    thumb.mime_type = "image/jpeg";
    thumb.size = std::pair(std::uint32_t{meta.iwidth}, std::uint32_t{meta.iheight});
    thumb.orientation = flip_to_orientation(meta.flip);
    co_return thumb;
}

boost::asio::awaitable<base::Result<MiniThumb>> raw_mini_thumb(base::BlockingPool& blocking,
                                                               data::File entry,
                                                               RawOpener open_raw) {
    if (entry.file_type != data::FileType::RAW) {
        co_return base::Error("Invalid file type for extracting raw mini thumb");
    }
    auto opened = co_await open_raw_file(blocking, open_raw, std::filesystem::path(entry.path));
    if (!opened.ok()) co_return std::move(opened).error();
    // One error serves three cases: no thumbnail location in the metadata, a failed read of its
    // range, and bytes that do not start as a JPEG. The read's own error text is not passed on.
    const auto not_found = base::Error::format("No mini thumb found for image {}", entry.path);
    const auto& meta = opened->metadata;
    if (!meta.mini_thumb) co_return not_found;
    const libraw::MiniThumbLocation location = *meta.mini_thumb;

    // The range is checked against the file's size before the buffer is made.
    auto job = [path = opened->path, location] {
        base::log::Span span("raw_mini_thumb");
        return read_file_range(path, static_cast<std::int64_t>(location.offset), location.length);
    };
    std::string task_name = "raw_mini_thumb";
    auto bytes = co_await base::run_blocking(blocking, std::move(job), std::move(task_name));
    if (!bytes.ok()) co_return not_found;

    MiniThumb thumb;
    if (location.kind == libraw::MiniThumbLocation::Kind::Jpeg) {
        // FF D8 is the JPEG start marker. The length is tested first, so that neither byte is read
        // past the end of a shorter buffer.
        if (bytes->size() < 2 || (*bytes)[0] != 0xFF || (*bytes)[1] != 0xD8) co_return not_found;
        thumb.data = std::move(bytes).value();
        thumb.mime_type = "image/jpeg";
    } else {
        // Other kinds are handled as plain pixels, so the width and height must come from the
        // location in the metadata.
        auto bmp = convert_buffer_to_bmp(*bytes, location.width, location.height);
        if (!bmp.ok()) co_return std::move(bmp).error();
        thumb.data = std::move(bmp).value();
        thumb.mime_type = "image/bmp";
    }
    // This is the size of the RAW frame, not of the small picture in `data`, which is usually far
    // smaller.
    thumb.size = std::pair(std::uint32_t{meta.raw_width}, std::uint32_t{meta.raw_height});
    thumb.orientation = flip_to_orientation(meta.flip);
    co_return thumb;
}

boost::asio::awaitable<base::Result<MiniThumb>> load_mini_thumb(base::BlockingPool& blocking,
                                                                std::span<const data::File> files,
                                                                RawOpener open_raw) {
    // Gives the first file of a type in list order, or null. Of two JPEGs only the first is tried.
    // The pointer leads into `files`, whose storage must therefore last across the awaits below.
    const auto first_of = [&](data::FileType type) -> const data::File* {
        for (const auto& f : files) {
            if (f.file_type == type) return &f;
        }
        return nullptr;
    };

    if (const auto* jpeg = first_of(data::FileType::JPEG)) {
        // A JPEG without a usable EXIF thumbnail is passed over silently.
        auto thumb = [&] {
            base::log::Span span("load_mini_thumb");
            return extract_exif_thumbnail(*jpeg);
        }();
        // An EXIF thumbnail of length 0 is no thumbnail either.
        if (thumb.ok() && !thumb->data.empty()) co_return std::move(thumb).value();
    }
    if (const auto* heif = first_of(data::FileType::HEIF)) {
        auto thumb = co_await heif_mini_thumb(blocking, *heif);
        if (thumb.ok()) co_return thumb;
        TAVO_DEBUG(kTarget, "Failed to extract HEIF thumbnail, falling back: {}",
                   thumb.error().message());
    }
    // The whole list is searched for a CR3 before other RAW files get a turn: with a NEF first and
    // a CR3 second, the CR3 is used.
    for (const auto& f : files) {
        if (is_cr3_entry(f)) {
            auto thumb = co_await raw_mini_thumb_cr3(blocking, f, open_raw);
            // Returned even when it failed; raw_mini_thumb is not tried on the same file.
            co_return thumb;
        }
    }
    if (const auto* raw = first_of(data::FileType::RAW)) {
        auto thumb = co_await raw_mini_thumb(blocking, *raw, open_raw);
        co_return thumb;
    }
    // Reached only when the list has no RAW file, for example a JPEG without a thumbnail next to
    // an XMP sidecar. Why the JPEG or HEIF attempt failed is not part of this error.
    co_return base::Error("No image with mini thumbnail found");
}

}  // namespace tavo::image
