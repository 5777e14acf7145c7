#pragma once
// Where the automatic pre-edit keeps its renders in the edit workspace. Path arithmetic
// only: the previews read the reference images, the pre-edit writes and sweeps them.

#include <filesystem>
#include <string_view>

#include "base/uuid.hpp"

namespace tavo::engine::cache {

// The folder "auto-pre-edit" in the edit workspace.
std::filesystem::path auto_pre_edit_root(const std::filesystem::path& edit_workspace_dir);
// A project's folder: the root joined with the project id in its 32-digit simple form.
// It holds one entry per style session, named by the style id in the same form, and the
// style-independent reference images, whose names end in ".reference.jpg".
std::filesystem::path auto_pre_edit_dir(const std::filesystem::path& edit_workspace_dir,
                                        const base::Uuid& project_id);
inline constexpr std::string_view kReferenceImageSuffix = ".reference.jpg";
// The full-size unstyled reference image of one photo of a project:
// "<project folder>/<asset id, 32 digits>.reference.jpg".
std::filesystem::path bgu_reference_path(const std::filesystem::path& edit_workspace_dir,
                                         const base::Uuid& project_id, const base::Uuid& asset_id);

// A style's folder in the project's folder, named by the style id in its 32-digit form.
std::filesystem::path auto_pre_edit_asset_dir(const std::filesystem::path& edit_workspace_dir,
                                              const base::Uuid& project_id, const base::Uuid& id);
// The pre-edit XMP of one photo in one style: "<style folder>/<asset id, 32 digits>.xmp".
std::filesystem::path auto_pre_edit_xmp_path(const std::filesystem::path& edit_workspace_dir,
                                             const base::Uuid& project_id,
                                             const base::Uuid& style_id,
                                             const base::Uuid& asset_id);
// The photo's intermediate DNG, shared by every style: "<project folder>/<asset id>.v2.dng".
inline constexpr std::string_view kIntermediateDngSuffix = ".v2.dng";
std::filesystem::path intermediate_dng_path(const std::filesystem::path& edit_workspace_dir,
                                            const base::Uuid& project_id,
                                            const base::Uuid& asset_id);

}  // namespace tavo::engine::cache
