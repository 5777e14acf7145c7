#pragma once
// The settings of one export and sync run as the front-end sends them: one flat JSON
// object carrying the run's own switches and, at the same level, the photo filter and the
// export settings. Every key is optional and takes its default; unknown keys are ignored;
// a value of the wrong type refuses the whole record.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "desktop/xmp/metadata_edits.hpp"

namespace tavo::desktop {

// Which photos of the folder take part.
struct WorkflowFilter {
    bool picks_only = false;
    std::uint8_t min_stars = 0;
    std::string color_filter = "all";
    std::uint8_t quick_bin = 0;
    std::set<std::string> photo_paths;

    bool operator==(const WorkflowFilter&) const = default;
};

// How each exported file is produced, before the run normalises the values.
struct WorkflowExportSettings {
    std::string format = "JPEG";
    std::uint8_t quality = 95;
    std::uint32_t max_long_edge_px = 4096;
    std::uint8_t bit_depth = 8;
    std::string color_space = "sRGB";
    bool watermark_enabled = false;
    std::string watermark_text;
    std::string watermark_position = "bottom_right";
    float watermark_opacity = 0.75f;
    float watermark_scale = 1.0f;
    std::string resize_mode = "long_edge";
    float resize_value = 0;
    bool dont_enlarge = true;
    std::uint32_t ppi = 300;
    std::string sharpen_for = "none";
    std::string sharpen_amount = "standard";
    std::string metadata_mode = "all";
    bool remove_location = false;
    std::string tiff_compression = "none";
    std::uint32_t limit_file_size_kb = 0;

    // Numbers by value, so a NaN opacity never equals itself.
    bool operator==(const WorkflowExportSettings&) const = default;
};

struct WorkflowPipelineConfig {
    std::string workflow_name = "Xuất ảnh thành phẩm";
    std::string copy_to_subfolder = "01_Anh_Xuat";
    bool move_rejected_to_trash_folder = false;
    std::string rename_pattern;
    std::uint32_t rename_seq_start = 1;
    std::uint8_t rename_seq_digits = 4;
    bool write_xmp_sidecar = false;
    bool write_xmp_ratings = true;
    // Accepted and kept; the run writes the colour label whenever it writes sidecar
    // ratings, so nothing reads it.
    bool write_xmp_color = true;
    bool write_metadata_edits_to_sidecars = false;
    // By a photo's file path or its id.
    std::map<std::string, PhotoMetadataEdits, std::less<>> metadata_edits;
    std::string target_app = "export_folder";
    std::string dest_folder;
    bool extract_embedded_jpeg = false;
    std::optional<bool> render_for_handoff;  // unset: the run decides
    bool move_sources_to_trash_folder = false;
    std::vector<std::string> photo_order;  // file paths
    bool include_raw_jpeg_partners = false;

    WorkflowFilter filter;
    WorkflowExportSettings export_settings;

    bool operator==(const WorkflowPipelineConfig&) const = default;
};

const WorkflowExportSettings& default_export_settings();
const WorkflowPipelineConfig& default_workflow_config();

// The `config` argument, which must be an object. The first value that does not fit its
// field fails the whole record with the reader's text, naming the key.
base::Result<WorkflowPipelineConfig> decode_workflow_config(const nlohmann::json& value);

}  // namespace tavo::desktop
