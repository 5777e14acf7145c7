#pragma once
// Output names of an export run: a new base name from the user's rename pattern, the
// extension of the export format, and a name in the destination folder that neither an
// existing file nor another photo of the same run already uses. The holding-folder moves
// name their files by the same free-name rule.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/export/workflow_config.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/xmp/metadata_edits.hpp"

namespace tavo::desktop {

// One selected photo's place in the run.
struct ExportPlanEntry {
    std::filesystem::path output_path;
    // The photo's metadata edits with any capture-time shift resolved.
    std::optional<PhotoMetadataEdits> export_metadata;
    // Why the edits could not be prepared; the photo's job reports it.
    std::optional<std::string> metadata_error;
};

// The pattern's tokens replaced for the photo at `position` (0-based) of the ordered
// selection, unsafe characters made "_", white space and leading dots cut; the stem when
// the pattern is blank or nothing is left.
std::string new_base_name(const PhotoItemMetadata& photo, std::size_t position,
                          const WorkflowPipelineConfig& config, std::string_view folder_key);

// The output extension for a normalised format name, without the dot; empty for an
// "ORIGINAL" copy of a file without extension.
std::string output_extension(std::string_view format, bool extract_embedded_jpeg,
                             std::string_view source_file_name);

// The first free name of B, B_EXT, B_EXT-2, B_EXT-3 … (EXT the source's extension in upper
// case) with ".ext" appended: free means not chosen earlier in this run (compared as text)
// and nothing at that path, links included. The chosen path joins `chosen`.
std::filesystem::path choose_free_output_path(const std::filesystem::path& folder,
                                              std::string_view base_name,
                                              std::string_view source_file_name,
                                              std::string_view extension,
                                              std::set<std::string>& chosen);

// One entry per selected photo, in selection order. Only reads the file system.
std::vector<ExportPlanEntry> plan_output_names(const std::vector<PhotoItemMetadata>& selection,
                                               const std::filesystem::path& dest_folder,
                                               const WorkflowPipelineConfig& config,
                                               std::string_view folder_key,
                                               bool extract_embedded_jpeg, std::string_view format);

}  // namespace tavo::desktop
