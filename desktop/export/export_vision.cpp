/*
 * Runs the external vision tool for one photo, moves its finished output into place and reads a
 * JPEG's pixel size from its headers. A cancellable export first clears the worker's slot, then
 * checks the run's flag, then starts the tool under a guard tied to that slot. Each way the tool
 * can end becomes either success or a message for the user. Nothing here retries, and the export
 * calls leave any partial output for the caller to deal with.
 */
#include "desktop/export/export_vision.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "desktop/core/ui_language.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

std::string system_error_text(const std::error_code& error) { return error.message(); }

std::string export_write_error(const std::error_code& error) {
    return ui_format("Could not write the exported file: {}", "Lỗi ghi file xuất: {}",
                     system_error_text(error));
}

base::Result<void> export_photo_with_vision_tool(const VisionExportTool& tool,
                                                 const fs::path& source, const fs::path& output,
                                                 const VisionExportArgs& args, CancelGuard guard) {
    if (!tool.path)
        return base::Error(std::string(ui_text("The photo decoder tavo-vision-cull was not found",
                                               "Không tìm thấy bộ giải mã ảnh tavo-vision-cull")));
    // Clamped here as well, so the tool gets 50 to 100 even from a caller whose arguments did not
    // come from the normalized settings.
    const unsigned quality = std::clamp<unsigned>(args.quality, 50, 100);
    const HelperRunOutcome outcome = run_vision_helper(
        *tool.path,
        {"export", source.string(), output.string(), args.format,
         std::to_string(args.max_long_edge_px), std::to_string(quality), args.job_file.string()},
        tool.time_limit_seconds, {}, guard);
    switch (outcome.kind) {
        case HelperRunOutcome::Kind::Finished: {
            std::error_code ec;
            // Exit status 0 alone is not enough: the output must also exist as a regular file. If
            // that query itself fails it counts as no file, and `ec` is not reported.
            if (outcome.status == 0 && fs::is_regular_file(output, ec)) return {};
            return base::Error(ui_format("Could not export the photo to {}",
                                         "Không thể xuất ảnh sang {}", output.string()));
        }
        case HelperRunOutcome::Kind::Failed:
            return base::Error(ui_format("Could not start the exporter: {}",
                                         "Lỗi khởi chạy bộ xuất ảnh: {}", outcome.message));
        case HelperRunOutcome::Kind::TimedOut:
            return base::Error(ui_format("The exporter ran past {} seconds on {} and was stopped",
                                         "Bộ xuất ảnh chạy quá {} giây với {}, đã dừng",
                                         tool.time_limit_seconds, output.string()));
        case HelperRunOutcome::Kind::Cancelled:
            break;
    }
    return base::Error(std::string(ui_text("Export cancelled", "Đã hủy xuất ảnh")));
}

base::Result<void> export_photo_cancellable(const VisionExportTool& tool, HelperSlot& slot,
                                            const std::atomic<bool>* cancelled,
                                            const fs::path& source, const fs::path& output,
                                            const VisionExportArgs& args) {
    // The generation is taken before the flag is read. A cancel flagged by then is seen in the
    // check below, and the guard carries this earlier generation into the run for one that comes
    // later. Swapping the two steps would leave a gap between them.
    const std::uint64_t generation = kill_helper_child(slot);
    if (cancelled != nullptr && cancelled->load(std::memory_order_acquire))
        return base::Error(std::string(ui_text("Export cancelled", "Đã hủy xuất ảnh")));
    return export_photo_with_vision_tool(tool, source, output, args,
                                         CancelGuard{&slot, generation});
}

// The temporary file is gone afterwards on success, and on failure its removal is attempted. A
// rename does not copy across file systems, so both paths need to be on the same one.
base::Result<void> rename_export_output(const fs::path& temporary, const fs::path& final_path) {
    std::error_code ec;
    fs::rename(temporary, final_path, ec);
    if (!ec) return {};
    // A separate code keeps the rename's error intact for the message, whatever the removal does.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return base::Error(ui_format("Could not rename the exported file {}: {}",
                                 "Không đổi tên được file xuất {}: {}", final_path.string(),
                                 system_error_text(ec)));
}

// Walks the marker segments from the start of the file until a frame header gives the size, as
// {width, height}. Pixel data is never decoded, and malformed or truncated input yields nullopt.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_jpeg_dimensions(
    std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t n = bytes.size();
    // Six bytes cover the start marker plus the four bytes the first pass of the loop may read at
    // offset 2.
    if (n < 6 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
    std::size_t p = 2;
    while (true) {
        if (at(p) != 0xFF) return std::nullopt;
        const std::uint8_t m = at(p + 1);
        // These markers stand alone with no length field, so only their two bytes are skipped.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            p += 2;
        } else if (m == 0xFF) {
            // A repeated 0xFF is padding before a marker. Moving one byte keeps the second 0xFF as
            // the possible start of the marker.
            p += 1;
        } else if (m == 0xD9 || m == 0xDA) {
            // The image ended or its scan data began before any frame header, so there is no size
            // to report.
            return std::nullopt;
        } else {
            const std::size_t length = (std::size_t{at(p + 2)} << 8) | at(p + 3);
            // C4, C8 and CC fall inside the frame range but are not frame headers; reading them as
            // such would give a false size.
            const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
            if (frame) {
                // The length must cover itself, the precision byte and both dimensions (2 + 1 +
                // 4), and the reads below reach p + 8. Height comes first in the file: bytes 0C 00
                // 10 00 at p + 5 give height 3072 and width 4096.
                if (length < 7 || p + 9 > n) return std::nullopt;
                const std::uint32_t height = (std::uint32_t{at(p + 5)} << 8) | at(p + 6);
                const std::uint32_t width = (std::uint32_t{at(p + 7)} << 8) | at(p + 8);
                return std::pair{width, height};
            }
            // The length counts its own two bytes but not the marker, so a smaller value is
            // malformed. A segment at 2 with length 16 puts the next marker at 20.
            if (length < 2) return std::nullopt;
            p += 2 + length;
        }
        // Every step above reads at most four bytes from `p` before the next check.
        if (p + 4 > n) return std::nullopt;
    }
}

}  // namespace tavo::desktop
