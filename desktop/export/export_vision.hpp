#pragma once
// One photo rendered by the vision tool's `export` command into a temporary output, under
// a child slot through which the run's cancel stops it, and the rename of that output into
// place. Also the pixel size of a JPEG, with which a camera JPEG is checked against the
// export size before it stands in for a rendering.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "desktop/core/helper_process.hpp"

namespace tavo::desktop {

// The whole run of one export; no progress lines are read.
inline constexpr int kExportTimeLimitSeconds = 120;

// What the command line carries for one photo.
struct VisionExportArgs {
    std::string format;  // the normalised format name
    std::uint32_t max_long_edge_px = 0;
    std::uint8_t quality = 95;  // clamped to 50-100 on the command line
    std::filesystem::path job_file;
};

// The tool and its time limit; tests hand in their own.
struct VisionExportTool {
    std::optional<std::filesystem::path> path = vision_helper_path();
    int time_limit_seconds = kExportTimeLimitSeconds;
};

// `export source output FORMAT maxPx quality job` under the guard. Fails with "Không tìm
// thấy bộ giải mã ảnh tavo-vision-cull", "Lỗi khởi chạy bộ xuất ảnh: {}", "Bộ xuất ảnh chạy
// quá {} giây với {}, đã dừng", "Đã hủy xuất ảnh" or "Không thể xuất ảnh sang {}" (also when
// the tool exits 0 without leaving a regular file at `output`).
base::Result<void> export_photo_with_vision_tool(const VisionExportTool& tool,
                                                 const std::filesystem::path& source,
                                                 const std::filesystem::path& output,
                                                 const VisionExportArgs& args, CancelGuard guard);

// Stops whatever the slot runs, then, unless the run was cancelled ("Đã hủy xuất ảnh",
// the tool not started), renders under the slot's new generation.
base::Result<void> export_photo_cancellable(const VisionExportTool& tool, HelperSlot& slot,
                                            const std::atomic<bool>* cancelled,
                                            const std::filesystem::path& source,
                                            const std::filesystem::path& output,
                                            const VisionExportArgs& args);

// Renames the temporary output onto the final path (replacing a file there); on failure
// the temporary file is removed and the error is "Không đổi tên được file xuất {}: {}".
base::Result<void> rename_export_output(const std::filesystem::path& temporary,
                                        const std::filesystem::path& final_path);

// (width, height) from the first start-of-frame segment; none when the bytes reach the
// scan or their end first, or are no JPEG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_jpeg_dimensions(std::string_view bytes);

// "Lỗi ghi file xuất: {}".
std::string export_write_error(const std::error_code& error);

// The system's text of an error, as every export message quotes it.
std::string system_error_text(const std::error_code& error);

}  // namespace tavo::desktop
