/*
 * Gets JPEG or other preview bytes out of a photo file and checks them by their leading bytes, not
 * by the file's name. `load_raw_preview` probes the file for the preview's place, hands that to
 * `read_embedded_jpeg`, and turns to the vision helper when the result is missing or too small.
 * `read_embedded_jpeg` picks one of three reads from the extension, offset and size: the whole
 * file, a slice, or a search of the file's head. Nothing is shared between calls.
 */
#include "desktop/photos/embedded_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "desktop/core/file_reads.hpp"
#include "desktop/core/helper_process.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/photos/photo_probe.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

bool preview_starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) {
    // The length test comes first, so `memcmp` never reads past the span.
    return b.size() >= at + text.size() &&
           std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

// Reads up to `count` bytes at `offset` (fewer at the end of the file). The buffer grows
// with what arrives, so a small file never costs an allocation of the whole bound.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool is_valid_image_header(std::span<const std::uint8_t> b) {
    if (b.size() < 4) return false;
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return true;
    if (b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return true;
    // The explicit length 4 matters: the literal holds a zero byte, at which a plain string
    // conversion would stop and compare fewer bytes.
    if (preview_starts_with(b, 0, std::string_view("II\x2A\x00", 4))) return true;
    if (preview_starts_with(b, 0, std::string_view("MM\x00\x2A", 4))) return true;
    if (b.size() >= 12 && preview_starts_with(b, 0, "RIFF") && preview_starts_with(b, 8, "WEBP"))
        return true;
    if (b.size() >= 16 && preview_starts_with(b, 0, "FUJIFILMCCD-RAW ")) return true;
    // ISO base media files begin with a four-byte box size, so their type mark sits at offset 4.
    return b.size() >= 12 && preview_starts_with(b, 4, "ftyp");
}

bool is_valid_image_header(std::string_view bytes) {
    return is_valid_image_header(bytes_of(bytes));
}

std::optional<std::span<const std::uint8_t>> find_jpeg_in_raw_head(
    std::span<const std::uint8_t> head) {
    // `head.size()` stands for "not found"; a real match lies at least three bytes before it.
    std::size_t start = head.size();
    for (std::size_t i = 0; i + 3 <= head.size(); ++i) {
        if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF) {
            start = i;
            break;
        }
    }
    if (start == head.size()) return std::nullopt;
    // The last end marker after the start; the preview's own comes after any thumbnail's.
    for (std::size_t j = head.size(); j >= start + 4; --j) {
        // `j` is one past the marker: with the start at 20 and FF D9 at 78 and 79, `j` is 80 and
        // the result is 60 bytes long.
        if (head[j - 2] == 0xFF && head[j - 1] == 0xD9) return head.subspan(start, j - start);
    }
    // Without an end marker, as when the head stops inside the image, everything from the start
    // marker on is returned.
    return head.subspan(start);
}

base::Result<std::string> read_embedded_jpeg(const fs::path& path, std::uint64_t offset,
                                             std::uint64_t size) {
    const std::string name = path.filename().native();
    const auto ext = file_extension(name);
    if (!ext || !is_supported_photo_path(path))
        return base::Error(
            std::string(ui_text("This kind of file may not be read for a preview",
                                "Định dạng file không được phép đọc qua giao thức preview")));
    const bool raw = is_raw_extension(*ext);
    // `O_NONBLOCK` keeps the open from hanging on a named pipe with no writer; `O_CLOEXEC` keeps
    // the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::Error(os_error_text(errno));
    const FileCloser closer(fd);

    if (!raw && offset == 0) {
        // One byte beyond the limit is asked for, to tell a file exactly at the limit from a
        // larger one.
        TAVO_TRY(auto whole, read_at<std::string>(fd, 0, kWholeFileReadLimit + 1));
        if (whole.size() > kWholeFileReadLimit)
            return base::Error(
                std::string(ui_text("The photo is larger than 32MB and is not read directly",
                                    "Ảnh lớn hơn 32MB, không đọc trực tiếp")));
        if (!is_valid_image_header(whole))
            return base::Error(std::string(ui_text("The file has no valid photo header",
                                                   "File không chứa header ảnh hợp lệ")));
        return whole;
    }
    if (offset != 0 && size != 0) {
        // The slice is sized by what the file holds past the offset, so a damaged or
        // hostile size never allocates more than the file itself.
        struct stat st{};
        if (::fstat(fd, &st) != 0) return base::Error(os_error_text(errno));
        const auto file_size = static_cast<std::uint64_t>(st.st_size);
        // An offset at or past the end gives 0 instead of wrapping around. For a 1000-byte file,
        // offset 900 and size 500 leave 100 bytes to read.
        const std::uint64_t left = offset < file_size ? file_size - offset : 0;
        TAVO_TRY(auto slice,
                 read_at<std::string>(fd, offset, std::min({size, kPreviewSliceLimit, left})));
        if (!is_valid_image_header(slice))
            return base::Error(std::string(
                ui_text("The embedded preview is not valid", "Preview nhúng không hợp lệ")));
        return slice;
    }
    // Reached by a RAW file when offset or size is 0, so a probe that found no preview still leads
    // to a search.
    TAVO_TRY(auto head, read_at<std::string>(fd, 0, kRawHeadSearchLimit));
    const auto jpeg = find_jpeg_in_raw_head(bytes_of(head));
    if (!jpeg)
        return base::Error(
            std::string(ui_text("No embedded JPEG found in the RAW file",
                                "Không tìm thấy dữ liệu JPEG nhúng trong file RAW")));
    // Copied because `jpeg` only points into `head`, which ends with this call.
    return std::string(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
}

std::optional<std::string> load_raw_preview(const fs::path& path,
                                            const std::optional<fs::path>& tool) {
    if (auto probed = probe_photo_file(path); probed.ok()) {
        auto embedded = read_embedded_jpeg(path, probed->preview_offset, probed->preview_length);
        // A small image counts as a mere thumbnail and is passed over for the helper's rendering,
        // as is any failed probe or read.
        if (embedded.ok() && embedded->size() > kEmbeddedThumbnailMaxBytes)
            return std::move(*embedded);
    }
    auto rendered =
        run_vision_helper_output(tool, {"preview", path.native(), "1600", "--sensor"}, 30);
    if (!rendered || rendered->empty()) return std::nullopt;
    return rendered;
}

std::optional<std::string> load_raw_preview(const fs::path& path) {
    return load_raw_preview(path, vision_helper_path());
}

}  // namespace tavo::desktop
