#pragma once
// One export and sync run over a folder's photo list: select and order the photos, then
// either sync their sidecars (and maybe hand their files to an editor) or export each
// through its per-photo job into a destination folder, hand the results off, and move
// rejects and sources into the folder's holding folders "_Loai_Bo" and "_Thung_Rac".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "desktop/export/edit_recipe.hpp"
#include "desktop/export/export_handoff.hpp"
#include "desktop/export/export_vision.hpp"
#include "desktop/export/workflow_config.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

using ExportProgress =
    std::function<void(std::uint64_t done, std::uint64_t total, std::string_view file_name)>;

// What the run reaches outside itself; tests hand in their own.
struct WorkflowServices {
    VisionExportTool tool;
    ExternalAppLauncher* launcher = nullptr;  // none: nothing can be handed off
    ExportProgress progress;
};

// The export marker's text, in the file ".tavo_export_output", in the window's language.
std::string_view export_marker_text();

// The run's result object, or the message that kept it from starting. `control` is the
// shared cancellation state, already reset for this run.
base::Result<nlohmann::json> run_workflow(std::string_view folder_key,
                                          const std::vector<PhotoItemMetadata>& photos,
                                          const WorkflowPipelineConfig& config,
                                          const BlendFilmRecipe& recipe,
                                          const std::optional<RecipesMap>& recipes,
                                          WorkflowCancellation& control,
                                          const WorkflowServices& services);

// Moves the photos' files (and their sidecars, when the target is free) into the named
// subfolder of the source folder under free names. The count and the former paths.
struct MovedPhotos {
    std::uint64_t count = 0;
    std::vector<std::string> paths;
};
MovedPhotos move_photos_to_subfolder(const std::filesystem::path& source_folder,
                                     std::string_view subfolder,
                                     const std::vector<const PhotoItemMetadata*>& photos);

// The validated `copy_to_subfolder`: none when blank, else the trimmed value without
// trailing "/"; fails with the subfolder message.
base::Result<std::optional<std::string>> validate_copy_subfolder(const std::string& value);

// A new run's start: the registered slots dropped, then the stop switch cleared, so a
// cancel sent before this point does not reach the run.
void reset_workflow_control(WorkflowCancellation& control);

// The body of `run_workflow_pipeline` on its worker thread: the folder's photo list (none
// for an empty key; a folder that fails its check ends the call with that message), the
// run, and then the photos the run moved away dropped from the cached list.
base::Result<nlohmann::json> run_workflow_pipeline_worker(AppSharedState& state,
                                                          std::string_view folder_key,
                                                          const WorkflowPipelineConfig& config,
                                                          const BlendFilmRecipe& recipe,
                                                          const std::optional<RecipesMap>& recipes,
                                                          const WorkflowServices& services);

// The photos of `trashed_paths` (text entries only) removed from the folder's cached list.
void drop_trashed_photos(PhotoListCache& cache, const std::string& folder_key,
                         const nlohmann::json& result);

// The body of `open_in_external_app`: the folder's photo list when it can be had (else
// none), then the hand-off.
base::Result<nlohmann::json> open_in_external_app_worker(
    AppSharedState& state, ExternalAppLauncher& launcher, const std::string& target_app,
    const std::vector<std::string>& paths, std::string_view folder_key, bool write_xmp);

// The folder of the system's temporary files: TMPDIR, else "/tmp".
std::filesystem::path system_temp_folder();

}  // namespace tavo::desktop
