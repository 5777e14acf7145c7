/*
 * Turns changes to photos, projects, scenes and people into named events and publishes them
 * through the notifier that the caller passes in. Each function builds a resource, either
 * serialized from the full record or a bare type and id with attributes added, puts side
 * information such as timings or errors into `meta`, and hands the result to `make_event`. No
 * state is kept between calls. Identifiers are written hyphenated in some events and in the simple
 * form in others, so changing either one changes what clients receive.
 */
#include "engine/sse/asset_events.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "data/file_resource.hpp"
#include "data/jsonapi_resource.hpp"
#include "engine/sse/event_document.hpp"

namespace tavo::engine::sse {
namespace {

// For the log only: bits that `try_from` rejects are printed raw, so 255 would read
// "ProjectStatus(0xff)".
std::string project_status_debug(std::int32_t bits) {
    auto status = data::ProjectStatus::try_from(bits);
    return status.ok() ? status->debug() : fmt::format("ProjectStatus({:#x})", bits);
}

}  // namespace

// The views point at string literals, so they stay valid after the call.
std::pair<std::string_view, std::string_view> stage_counter_names(ProjectStage stage) {
    switch (stage) {
        case ProjectStage::MetadataRead:
            return {"metadata_read_processed", "metadata_read_total"};
        case ProjectStage::Assessments:
            return {"assessments_processed", "assessments_total"};
        case ProjectStage::Scenes:
            return {"scenes_processed", "scenes_total"};
        case ProjectStage::PreEdit:
            return {"pre_edit_processed", "pre_edit_total"};
        case ProjectStage::Duplicates:
            return {"duplicates_processed", "duplicates_total"};
        case ProjectStage::People:
            return {"people_processed", "people_total"};
    }
    // Reached only by a value outside the enumerators, since the switch covers each of them.
    return {"", ""};
}

// The lists stay empty, so the published event still has `moved`, `copied` and `failed`, all
// empty, next to `error`.
MoveCopyResult MoveCopyResult::request_failed(std::string error) {
    MoveCopyResult result;
    result.error = std::move(error);
    return result;
}

void notify_asset_status_changed(const SseNotifier& notifier, const data::Asset& asset,
                                 std::span<const std::string> xmp_not_read) {
    TAVO_DEBUG(kEventsTarget, "Asset status for {} ({}) notified as {}", asset.path,
               asset.id.to_hyphenated(), asset.status.debug());
    // Left unset when there are no reasons, which keeps `meta` out of the event instead of sending
    // an empty error list.
    std::optional<http::Json> meta;
    if (!xmp_not_read.empty()) {
        http::Json errors = http::Json::array();
        // JSON text must be valid UTF-8, and the reasons may hold arbitrary bytes, so they are
        // converted before they are stored.
        for (const auto& reason : xmp_not_read) errors.push_back({{"title", utf8_lossy(reason)}});
        meta = http::Json::object();
        (*meta)["errors"] = std::move(errors);
    }
    notifier.publish(
        make_event("asset_status_changed", asset.serialize(), std::nullopt, std::move(meta)));
}

void notify_asset_preview_generated(const SseNotifier& notifier, const data::Asset& asset,
                                    std::chrono::nanoseconds processing_time,
                                    const std::optional<base::Uuid>& style_id) {
    http::Json meta = http::Json::object();
    meta["processing_time_ms"] = duration_millis(processing_time);
    // The key is present only for a styled render; a plain preview has no `style_id` at all, not a
    // null one.
    if (style_id) meta["style_id"] = style_id->to_hyphenated();
    notifier.publish(
        make_event("asset_preview_generated", asset.serialize(), std::nullopt, std::move(meta)));
}

void notify_project_asset_added(const SseNotifier& notifier, const data::Asset& asset,
                                const std::vector<data::File>& files) {
    http::Resource resource = asset.serialize();
    // The relationship is added on top of what `serialize` gives and uses the simple id form,
    // unlike the hyphenated project ids of the events below.
    resource.set_relationship("project", "project", asset.project_id.to_simple());
    std::vector<http::Resource> included;
    included.reserve(files.size());
    for (const auto& file : files) included.push_back(data::file_resource(file));
    notifier.publish(make_event("project_asset_added", std::move(resource), std::move(included)));
}

void notify_project_metadata_read(const SseNotifier& notifier, const base::Uuid& project_id,
                                  std::chrono::nanoseconds processing_time) {
    http::Json meta = http::Json::object();
    meta["processing_time_ms"] = duration_millis(processing_time);
    notifier.publish(make_event("project_metadata_read",
                                bare_resource("project", project_id.to_hyphenated()), std::nullopt,
                                std::move(meta)));
}

void notify_project_status_changed(const SseNotifier& notifier, const data::Project& project,
                                   const std::optional<StageProgress>& progress,
                                   const std::optional<base::Error>& error) {
    http::Resource resource = project.to_resource();
    if (progress) {
        // The stage picks the attribute names: Scenes with 3 of 10 done adds `scenes_processed` =
        // 3 and `scenes_total` = 10 beside the project's own attributes.
        const auto [processed, total] = stage_counter_names(progress->stage);
        resource.attributes[std::string(processed)] = progress->processed;
        resource.attributes[std::string(total)] = progress->total;
    }
    notifier.publish(make_event("project_status_changed", std::move(resource), std::nullopt,
                                sse_error_meta(error)));
    // Reads the status from `project`, because `resource` has been moved into the event by now.
    TAVO_DEBUG(kEventsTarget, "notify_project_status_changed: `{}`",
               project_status_debug(project.status));
}

void notify_project_shoot_type_classified(const SseNotifier& notifier, const base::Uuid& project_id,
                                          std::string_view shoot_type, float confidence) {
    http::Resource resource = bare_resource("project", project_id.to_hyphenated());
    resource.attributes["shoot_type"] = std::string(shoot_type);
    resource.attributes["shoot_type_confidence"] = f32_json(confidence);
    notifier.publish(make_event("project_shoot_type_classified", std::move(resource)));
}

// The whole batch travels as one event whose data is a list; an empty batch still publishes an
// event, with an empty list.
void notify_scene_ready(const SseNotifier& notifier, const std::vector<data::Scene>& scenes) {
    std::vector<http::Resource> data;
    data.reserve(scenes.size());
    for (const auto& scene : scenes) data.push_back(scene.serialize());
    notifier.publish(make_event("scene_ready", std::move(data)));
}

void notify_person_updated(const SseNotifier& notifier, const base::Uuid& project_id,
                           const base::Uuid& person_id, const std::optional<std::string>& name,
                           const std::optional<base::Uuid>& display_face_id) {
    http::Resource resource = bare_resource("person", person_id.to_simple());
    resource.attributes["project_id"] = project_id.to_simple();
    // An unset name is sent as an explicit null, so the key is present in each event and a client
    // can see that the name was cleared. The display face below works the same way.
    resource.attributes["name"] = name ? nlohmann::json(*name) : nlohmann::json(nullptr);
    resource.attributes["display_face_id"] =
        display_face_id ? nlohmann::json(display_face_id->to_simple()) : nlohmann::json(nullptr);
    notifier.publish(make_event("person_updated", std::move(resource)));
}

void notify_movecopy_complete(const SseNotifier& notifier, const base::Uuid& request_id,
                              const MoveCopyResult& result) {
    // Starting from an explicit array or object matters when nothing is added: a default JSON
    // value would be written as null, not as [] or {}.
    nlohmann::json moved = nlohmann::json::array();
    for (const auto& id : result.moved) moved.push_back(id.to_hyphenated());
    nlohmann::json copied = nlohmann::json::object();
    // Keyed by the source photo, with the copy's id as the value. Keys are unique, so a source
    // listed twice keeps its last entry; `failed` follows the same rule.
    for (const auto& [from, to] : result.copied) copied[from.to_hyphenated()] = to.to_hyphenated();
    nlohmann::json failed = nlohmann::json::object();
    for (const auto& [id, why] : result.failed) failed[id.to_hyphenated()] = why;

    http::Resource resource = bare_resource("movecopy", request_id.to_hyphenated());
    resource.attributes["moved"] = std::move(moved);
    resource.attributes["copied"] = std::move(copied);
    resource.attributes["failed"] = std::move(failed);
    // Present only when the request failed as a whole; failures of single photos appear in
    // `failed` alone.
    if (result.error) resource.attributes["error"] = *result.error;
    notifier.publish(make_event("movecopy_complete", std::move(resource)));
}

}  // namespace tavo::engine::sse
