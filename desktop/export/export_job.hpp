#pragma once
// The per-photo job of an export run. One mode per run: render through the vision tool
// with a job file (falling back to the camera's embedded JPEG when that can stand in),
// copy the source with its sidecar and partner, or write the camera JPEG and retag it
// with the metadata the user asked for. Each job's failures stay in its result; the run
// goes on with the next photo.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/core/helper_process.hpp"
#include "desktop/export/edit_recipe.hpp"
#include "desktop/export/export_settings.hpp"
#include "desktop/export/export_vision.hpp"
#include "desktop/export/rename_patterns.hpp"
#include "desktop/export/workflow_config.hpp"
#include "desktop/photos/photo_item.hpp"

namespace tavo::desktop {

// "tavo-export-{pid}-{ns}" in TMPDIR (else /tmp), a new folder only its owner can enter.
// Fails with "Không tạo được thư mục tạm cho xuất ảnh: {}" or "Không đặt được quyền thư mục
// tạm: {}".
base::Result<std::filesystem::path> create_export_temp_dir();

// The run's folder of job files, with the counter that numbers them; removed with
// everything in it when the run drops it.
struct ExportWorkFolder {
    explicit ExportWorkFolder(std::filesystem::path folder) : path(std::move(folder)) {}
    ExportWorkFolder(const ExportWorkFolder&) = delete;
    ExportWorkFolder& operator=(const ExportWorkFolder&) = delete;
    ~ExportWorkFolder();

    const std::filesystem::path path;
    std::mutex mutex;
    std::uint64_t job_counter = 0;  // under `mutex`
};

// One worker's own: the child slot that the run's cancel reaches, and the folder of its
// retag files, made at its first retag and removed with the worker.
struct ExportWorkerState {
    ExportWorkerState() = default;
    ExportWorkerState(const ExportWorkerState&) = delete;
    ExportWorkerState& operator=(const ExportWorkerState&) = delete;
    ~ExportWorkerState();

    std::shared_ptr<HelperSlot> slot = std::make_shared<HelperSlot>();
    std::mutex retag_mutex;
    std::optional<std::filesystem::path> retag_folder;  // under `retag_mutex`
};

// What the run prepared for its jobs.
struct ExportJobContext {
    const WorkflowPipelineConfig& config;
    const NormalizedExportSettings& settings;
    const std::optional<BlendFilmRecipe>& run_recipe;
    const std::optional<RecipesMap>& recipes;
    ExportWorkerState& worker;
    const std::atomic<bool>* cancelled = nullptr;
    // Render mode: both set. The partial folder lies in the destination.
    ExportWorkFolder* work_folder = nullptr;
    std::optional<std::filesystem::path> partial_folder;
    VisionExportTool tool;
};

struct PhotoExportResult {
    std::vector<std::string> failed_names;
    std::vector<std::string> failures;  // "{file_name}: {message}"
    std::vector<std::string> warnings;
    std::uint64_t exported = 0;
    std::uint64_t embedded_fallbacks = 0;
    std::uint64_t sidecars_written = 0;
    // The produced file and whether it holds the camera's JPEG bytes; none on failure.
    std::optional<std::filesystem::path> output;
    bool camera_jpeg = false;
    std::string failure;  // the job's message when it failed
    bool cancelled = false;
};

PhotoExportResult write_export_job(const ExportJobContext& context, const PhotoItemMetadata& photo,
                                   const ExportPlanEntry& entry);

// Copies into a file that must not exist yet (8 KiB at a time); a failed copy removes
// what it made.
base::Result<void> copy_to_new_file(const std::filesystem::path& source,
                                    const std::filesystem::path& target);

// The sidecar is "{file_name}.xmp", ASCII letters in any case.
bool sidecar_named_after_file_name(const std::filesystem::path& sidecar,
                                   const PhotoItemMetadata& photo);

}  // namespace tavo::desktop
