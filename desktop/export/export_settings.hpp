#pragma once
// The export settings of a run in their one canonical form: a fixed format name, the
// canonical names of every choice and numbers clamped to what the vision tool accepts.
// Unrecognised names take their defaults; only an unsupported format and a missing size
// stop the run.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "desktop/export/workflow_config.hpp"

namespace tavo::desktop {

struct NormalizedExportSettings {
    std::string format = "JPEG";  // "ORIGINAL", "JPEG", "TIFF", "HEIC" or "PNG"
    bool renders = true;          // false for "ORIGINAL": files are copied
    std::uint8_t bit_depth = 8;
    std::string color_space = "sRGB";
    std::string resize_mode = "long_edge";
    float resize_value = 0;
    bool dont_enlarge = true;
    std::uint32_t max_long_edge_px = 4096;
    std::uint8_t quality = 95;
    std::uint32_t ppi = 300;
    std::string sharpen_for = "none";
    std::string sharpen_amount = "standard";
    std::string metadata_mode = "all";
    bool remove_location = false;
    std::string tiff_compression = "none";
    std::uint32_t limit_file_size_kb = 0;
    bool watermark_enabled = false;
    std::string watermark_text;
    std::string watermark_position = "bottom_right";
    float watermark_opacity = 0.75f;
    float watermark_scale = 1.0f;

    bool operator==(const NormalizedExportSettings&) const = default;
};

// Fails with "Định dạng xuất không được hỗ trợ: {}" or "Kích thước xuất phải lớn hơn 0".
base::Result<NormalizedExportSettings> normalize_export_settings(
    const WorkflowExportSettings& settings);

}  // namespace tavo::desktop
