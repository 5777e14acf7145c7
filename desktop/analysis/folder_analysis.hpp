#pragma once
// The cull screen's photo list of one folder with its focus and eye signals: the vision
// tool's analysis when it gives one, else the application's own focus measure of each
// photo's small thumbnail; then bursts, their heroes and the user's stored ratings.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/core/helper_process.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

// Called with (done, total) as the analysis advances; possibly from another thread.
using AnalysisProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The thumbnail side the focus measure asks the tool for.
inline constexpr std::size_t kFocusThumbnailSide = 256;

// Scores a photo from the tool's packed RGB thumbnail of it: sharpness, focus score, the
// overall score and, for a soft picture, what went wrong ("missed_focus", "camera_shake"
// or "soft"). Bytes that do not make a usable thumbnail leave the record as it is.
void score_focus_from_thumbnail(PhotoItemMetadata& photo, std::string_view rgb);

// What went wrong with a soft picture whose green plane `plane` (w x h) measured `sharpness`.
std::string classify_focus_issue(const std::uint8_t* plane, std::size_t width, std::size_t height,
                                 float sharpness);

// The decision behind `classify_focus_issue`, from the sharpness of the 12 regions (3 rows
// of 4) and the sums of horizontal and vertical edge strength.
std::string focus_issue_from(float sharpness, std::vector<float> regions, double horizontal,
                             double vertical);

// Measures one photo itself: the tool's 256-pixel RGB thumbnail (30 s at most), scored as
// above. No tool, a failed run or unusable bytes leave the record as probed.
void analyze_photo_focus(PhotoItemMetadata& photo,
                         const std::optional<std::filesystem::path>& tool);

// The photo list of a folder. With a tool its analysis (`analyze`, the folder, `--fresh`
// when asked) is read and completed with the photos it left out; when the tool is missing,
// fails, stays silent or prints something unreadable, every photo is probed and measured
// here instead, with progress after each file. Fails with "Thư mục không tồn tại: {}",
// "Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa" or, once the guard is stale,
// "Đã hủy phân tích thư mục cũ". Blocks, for minutes on a large folder.
base::Result<std::vector<PhotoItemMetadata>> analyze_folder(
    std::string_view folder, const std::optional<std::filesystem::path>& tool,
    std::optional<CancelGuard> guard, const AnalysisProgress& progress, bool fresh);

// The folder load of the cull screen: the folder (as sent) analysed under `guard`, its
// list completed with the ratings stored and saved meanwhile, its embedded previews
// remembered and the list cached under the folder key. Fails with "Đường dẫn thư mục
// trống", "Thư mục ảnh không hợp lệ hoặc không được cấp quyền" for a relative folder, or
// the analysis's message (the shared tables then stay as they were).
base::Result<std::vector<PhotoItemMetadata>> load_folder_photos(
    AppSharedState& state, std::string_view folder_path, std::optional<CancelGuard> guard,
    bool fresh, const std::optional<std::filesystem::path>& tool, const AnalysisProgress& progress);

}  // namespace tavo::desktop
