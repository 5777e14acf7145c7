#pragma once
// The two documents an export hands the vision tool: the job file of one rendered photo
// (its recipe, the export settings the command line does not carry, its cleaned metadata
// edits and facts about the source file) and the retag file of a camera JPEG output (the
// metadata part only). Both are compact JSON with every object's keys in byte order, so
// two jobs built from the same photo and settings are the same bytes.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "desktop/export/edit_recipe.hpp"
#include "desktop/export/export_settings.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/xmp/metadata_edits.hpp"

namespace tavo::desktop {

// Fills `recipe`, `luts` (all null), `bit_depth`, `color_space`, `watermark`, `resize`,
// `ppi`, `sharpen`, `metadata`, `tiff_compression` and `limit_file_size_kb`.
void write_job_settings(nlohmann::json& job, const BlendFilmRecipe& recipe,
                        const NormalizedExportSettings& settings);

// Texts trimmed and dropped when blank, coordinates out of range, a zero ISO and
// non-positive aperture or focal length dropped, blank keywords removed.
PhotoMetadataEdits clean_export_metadata(const PhotoMetadataEdits& edits);

// The cleaned `metadata_edits` object with only the fields present; none when there are no
// edits or nothing is left after cleaning (the job then carries null).
std::optional<nlohmann::json> export_metadata_json(const std::optional<PhotoMetadataEdits>& edits);

// The capture-time text the job passes for a RAW photo ("%Y:%m:%d %H:%M:%S" as the file
// holds it): none for other photos, for a file that cannot be read and without one.
std::optional<std::string> raw_capture_time_text(const PhotoItemMetadata& photo);

// The whole job file text of one photo. `raw_capture_time` is what
// `raw_capture_time_text` gave for it.
std::string export_job_text(const PhotoItemMetadata& photo, const BlendFilmRecipe& recipe,
                            const NormalizedExportSettings& settings,
                            const std::optional<PhotoMetadataEdits>& export_metadata,
                            const std::optional<std::string>& raw_capture_time);

// The retag file text: `metadata` and `metadata_edits`.
std::string retag_job_text(const NormalizedExportSettings& settings,
                           const std::optional<PhotoMetadataEdits>& export_metadata);

}  // namespace tavo::desktop
