/*
 * Builds the paths of the automatic pre-edit from the workspace folder and ids, each function
 * extending the result of a broader one, so that a change to the root or the project folder
 * reaches the paths below it. Nothing here touches the disk or creates a folder.
 */
#include "engine/cache/pre_edit_paths.hpp"

#include <string>

namespace tavo::engine::cache {

std::filesystem::path auto_pre_edit_root(const std::filesystem::path& edit_workspace_dir) {
    return edit_workspace_dir / "auto-pre-edit";
}

std::filesystem::path auto_pre_edit_dir(const std::filesystem::path& edit_workspace_dir,
                                        const base::Uuid& project_id) {
    return auto_pre_edit_root(edit_workspace_dir) / project_id.to_simple();
}

std::filesystem::path bgu_reference_path(const std::filesystem::path& edit_workspace_dir,
                                         const base::Uuid& project_id, const base::Uuid& asset_id) {
    // The suffix is a string_view, which needs the conversion to be appended to a string. It also
    // keeps this file's name apart from the style folders beside it, which are bare ids.
    return auto_pre_edit_dir(edit_workspace_dir, project_id) /
           (asset_id.to_simple() + std::string(kReferenceImageSuffix));
}

std::filesystem::path auto_pre_edit_asset_dir(const std::filesystem::path& edit_workspace_dir,
                                              const base::Uuid& project_id, const base::Uuid& id) {
    return auto_pre_edit_dir(edit_workspace_dir, project_id) / id.to_simple();
}

std::filesystem::path auto_pre_edit_xmp_path(const std::filesystem::path& edit_workspace_dir,
                                             const base::Uuid& project_id,
                                             const base::Uuid& style_id,
                                             const base::Uuid& asset_id) {
    // The file name carries no style: one photo in two styles gives the same name in two style
    // folders.
    return auto_pre_edit_asset_dir(edit_workspace_dir, project_id, style_id) /
           (asset_id.to_simple() + ".xmp");
}

std::filesystem::path intermediate_dng_path(const std::filesystem::path& edit_workspace_dir,
                                            const base::Uuid& project_id,
                                            const base::Uuid& asset_id) {
    // No style id takes part, so requests for different styles arrive at the same file.
    return auto_pre_edit_dir(edit_workspace_dir, project_id) /
           (asset_id.to_simple() + std::string(kIntermediateDngSuffix));
}

}  // namespace tavo::engine::cache
