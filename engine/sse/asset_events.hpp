#pragma once
// Events about photos, projects, scenes, people and move-or-copy requests. Most carry the
// full resource of the changed record as the HTTP API serves it, so that a client can
// replace its copy without asking again.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "data/scene.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::sse {

// The stage a project's scan progress report names, each with its pair of counters.
enum class ProjectStage { MetadataRead, Assessments, Scenes, PreEdit, Duplicates, People };

// The names of the stage's counters: {"metadata_read_processed", "metadata_read_total"}, ...
std::pair<std::string_view, std::string_view> stage_counter_names(ProjectStage stage);

struct StageProgress {
    ProjectStage stage = ProjectStage::MetadataRead;
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
};

// The outcome of one move-or-copy request; every identifier is written hyphenated.
struct MoveCopyResult {
    std::vector<base::Uuid> moved;
    std::vector<std::pair<base::Uuid, base::Uuid>> copied;   // the photo, its copy
    std::vector<std::pair<base::Uuid, std::string>> failed;  // the photo, why
    std::optional<std::string> error;                        // the request failed as a whole

    // Nothing moved, copied or failed; only the request's error.
    static MoveCopyResult request_failed(std::string error);
};

// "asset_status_changed": the asset resource. Where the photo was read without some of its
// XMP, `meta` holds `errors`, one object a reason with only `title`, the reason's text;
// otherwise there is no `meta`.
void notify_asset_status_changed(const SseNotifier& notifier, const data::Asset& asset,
                                 std::span<const std::string> xmp_not_read = {});

// "asset_preview_generated": the asset resource with the processing time, and the style of a
// styled render, in `meta`.
void notify_asset_preview_generated(const SseNotifier& notifier, const data::Asset& asset,
                                    std::chrono::nanoseconds processing_time,
                                    const std::optional<base::Uuid>& style_id = std::nullopt);

// "project_asset_added": the asset resource with its `project` relationship and its files in
// `included` (an empty array when it has none).
void notify_project_asset_added(const SseNotifier& notifier, const data::Asset& asset,
                                const std::vector<data::File>& files);

// "project_metadata_read": the project (hyphenated id, no attributes) and the time the
// metadata pass took.
void notify_project_metadata_read(const SseNotifier& notifier, const base::Uuid& project_id,
                                  std::chrono::nanoseconds processing_time);

// "project_status_changed": the project resource, with the stage's counters when the report
// names one, and the error list when the project failed.
void notify_project_status_changed(const SseNotifier& notifier, const data::Project& project,
                                   const std::optional<StageProgress>& progress = std::nullopt,
                                   const std::optional<base::Error>& error = std::nullopt);

// "project_shoot_type_classified": the project (hyphenated id) with the classified shoot type
// and its confidence.
void notify_project_shoot_type_classified(const SseNotifier& notifier, const base::Uuid& project_id,
                                          std::string_view shoot_type, float confidence);

// "scene_ready": one scene resource per scene of the batch, in batch order.
void notify_scene_ready(const SseNotifier& notifier, const std::vector<data::Scene>& scenes);

// "person_updated": the person with its project, name and display face (null when unset).
void notify_person_updated(const SseNotifier& notifier, const base::Uuid& project_id,
                           const base::Uuid& person_id, const std::optional<std::string>& name,
                           const std::optional<base::Uuid>& display_face_id);

// "movecopy_complete": the request's outcome as the attributes of its `movecopy` resource.
void notify_movecopy_complete(const SseNotifier& notifier, const base::Uuid& request_id,
                              const MoveCopyResult& result);

}  // namespace tavo::engine::sse
