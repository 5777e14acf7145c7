#include "engine/handlers/duplicates.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "config/app_support.hpp"
#include "config/duplicate_thresholds_patch.hpp"
#include "config/overlays.hpp"
#include "engine/handlers/jsonapi_reply.hpp"
#include "engine/http/reply.hpp"
#include "engine/operators/duplicates.hpp"
#include "engine/sse/duplicate_events.hpp"

namespace tavo::engine::handlers::duplicates {
namespace {

using nlohmann::json;

constexpr const char* kTarget = "tavo_revera_engin::handlers::duplicates";

// A blocking job's own result, kept apart from the failure of the task that ran it.
template <typename T>
struct Outcome {
    base::Result<T> result;
};

template <typename T>
base::Result<T> joined(base::Result<Outcome<T>> ran) {
    if (!ran.ok()) return std::move(ran).error().context("Task join error").with_status(500);
    return std::move(ran->result);
}

http::Reply resource_reply(unsigned status, data::Resource resource) {
    http::JsonApiDocument document;
    document.data = std::move(resource);
    return jsonapi_reply(status, document);
}

template <typename T>
json number(T value) {
    const auto wide = static_cast<double>(value);
    if (!std::isfinite(wide)) return json(nullptr);
    return json(wide);
}

using PathSource = std::function<base::Result<std::filesystem::path>()>;

base::Result<std::filesystem::path> config_path(const PathSource& source) {
    return source ? source() : config::config_yml_path();
}

}  // namespace

filters::DuplicatesHandlers handlers() {
    filters::DuplicatesHandlers h;
    h.change_primary = change_primary;
    h.delete_group = delete_group;
    h.config_patch = config_patch;
    h.config_get = config_get;
    return h;
}

filters::Task change_primary(const filters::DuplicatesContext& context, base::Uuid project_id,
                             base::Uuid group_id, http::JsonApiDocument document) {
    const auto* resource = std::get_if<data::Resource>(&document.data);
    if (resource == nullptr)
        co_return http::HttpError(400, "Expected a single resource with asset_id attribute");
    const json* value = resource->attribute("asset_id");
    std::optional<base::Uuid> asset_id;
    if (value != nullptr && value->is_string()) {
        auto parsed = base::Uuid::parse(value->get_ref<const std::string&>());
        if (parsed.ok()) asset_id = *parsed;
    }
    if (!asset_id) co_return http::HttpError(400, "Missing or invalid asset_id attribute");

    auto job = [registry = context.registry, project_id, group_id, asset_id = *asset_id] {
        base::log::Span span(
            base::log::Level::Info, kTarget, "change_primary",
            {{"project_id", project_id.to_hyphenated()}, {"group_id", group_id.to_hyphenated()}});
        return Outcome<std::optional<base::Uuid>>{
            operators::duplicates::set_duplicate_group_primary(*registry, project_id, group_id,
                                                               asset_id)};
    };
    auto previous = joined(co_await base::run_blocking(*context.blocking, std::move(job),
                                                       "duplicates::change_primary"));
    if (!previous.ok()) co_return std::move(previous).error();
    if (previous->has_value() && context.notifier)
        sse::notify_duplicate_primary_changed(*context.notifier, project_id, group_id, *asset_id,
                                              **previous);

    data::Resource group;
    group.type = "duplicate_group";
    group.id = group_id.to_simple();
    group.attributes["project_id"] = project_id.to_simple();
    group.attributes["primary_asset_id"] = asset_id->to_simple();
    co_return resource_reply(200, std::move(group));
}

filters::Task delete_group(const filters::DuplicatesContext& context, base::Uuid project_id,
                           base::Uuid group_id) {
    auto job = [registry = context.registry, project_id, group_id] {
        base::log::Span span(
            base::log::Level::Info, kTarget, "delete_group",
            {{"project_id", project_id.to_hyphenated()}, {"group_id", group_id.to_hyphenated()}});
        return Outcome<std::vector<base::Uuid>>{
            operators::duplicates::delete_duplicate_group(*registry, project_id, group_id)};
    };
    auto members = joined(
        co_await base::run_blocking(*context.blocking, std::move(job), "duplicates::delete_group"));
    if (!members.ok()) co_return std::move(members).error();
    if (context.notifier)
        sse::notify_duplicate_group_deleted(*context.notifier, project_id, group_id, *members);
    co_return http::Reply::empty(204);
}

filters::Task config_get(const filters::DuplicatesContext& context) {
    auto job = [source = context.config_path, flags = context.shared.feature_flags] {
        base::log::Span span(base::log::Level::Info, kTarget, "config_get");
        auto path = config_path(source);
        if (!path.ok()) return Outcome<features::DuplicateThresholds>{std::move(path).error()};
        return Outcome<features::DuplicateThresholds>{features::duplicate_detection_config(
            config::load_duplicate_thresholds_overlay(*path), flags)};
    };
    auto config = joined(
        co_await base::run_blocking(*context.blocking, std::move(job), "duplicates::config_get"));
    if (!config.ok()) co_return std::move(config).error();
    co_return resource_reply(200, duplicate_detection_config_resource(*config));
}

filters::Task config_patch(const filters::DuplicatesContext& context,
                           http::JsonApiDocument document) {
    auto patch = extract_config_patch(document);
    if (!patch.ok()) co_return std::move(patch).error();
    auto job = [source = context.config_path, flags = context.shared.feature_flags,
                patch = std::move(*patch)] {
        base::log::Span span(base::log::Level::Info, kTarget, "config_patch");
        auto path = config_path(source);
        if (!path.ok()) return Outcome<features::DuplicateThresholds>{std::move(path).error()};
        return Outcome<features::DuplicateThresholds>{
            apply_duplicate_thresholds_patch(*path, flags, patch)};
    };
    auto config = joined(
        co_await base::run_blocking(*context.blocking, std::move(job), "duplicates::config_patch"));
    if (!config.ok()) co_return std::move(config).error();
    co_return resource_reply(200, duplicate_detection_config_resource(*config));
}

data::Resource duplicate_detection_config_resource(const features::DuplicateThresholds& config) {
    const auto& m = config.metadata;
    const auto& f = config.faces;
    const auto& g = config.gaze;
    const auto& p = config.pose;
    const auto& s = config.segmentation;
    data::Resource resource;
    resource.type = "duplicate-detection-config";
    resource.id = "current";
    resource.attributes = {
        {"metadata",
         {{"msmsSimilarityMin", number(m.msms_similarity_min)},
          {"captureTimeDiffMax", number(m.capture_time_diff_max)},
          {"focusScoreDiffMax", number(m.focus_score_diff_max)},
          {"greyScoreDiffMax", number(m.grey_score_diff_max)},
          {"isoDiffMax", number(m.iso_diff_max)}}},
        {"faces",
         {{"faceMssvMin", number(f.face_mssv_min)},
          {"headYawDiffMax", number(f.head_yaw_diff_max)},
          {"headPitchDiffMax", number(f.head_pitch_diff_max)},
          {"mouthCosineMin", number(f.mouth_cosine_min)},
          {"eyeCosineMin", number(f.eye_cosine_min)},
          {"neutralAmbiguityLow", number(f.neutral_ambiguity_low)},
          {"neutralAmbiguityHigh", number(f.neutral_ambiguity_high)}}},
        {"gaze",
         {{"gazeYawDiffMax", number(g.gaze_yaw_diff_max)},
          {"gazePitchDiffMax", number(g.gaze_pitch_diff_max)}}},
        {"pose",
         {{"kpMaxAbsDiffMax", number(p.kp_max_abs_diff_max)},
          {"kpHandMaxAbsDiffMax", number(p.kp_hand_max_abs_diff_max)},
          {"phantomKeypointEntropyMax", number(p.phantom_keypoint_entropy_max)}}},
        {"segmentation",
         {{"iouAvgMax", number(s.iou_avg_max)},
          {"iouDirectionalDiffMax", number(s.iou_directional_diff_max)},
          {"centroidDistRatioMax", number(s.centroid_dist_ratio_max)},
          {"sharpLapmDiffMax", number(s.sharp_lapm_diff_max)},
          {"sharpTengDiffMax", number(s.sharp_teng_diff_max)}}},
    };
    return resource;
}

base::Result<json> extract_config_patch(const http::JsonApiDocument& document) {
    const auto* resource = std::get_if<data::Resource>(&document.data);
    if (resource == nullptr)
        return base::Error(
            "PATCH /config/duplicate-detection requires a single resource with attributes", 400);
    if (!resource->attributes.is_object())
        return base::Error("config attributes must be an object", 400);
    return resource->attributes;
}

base::Result<features::DuplicateThresholds> apply_duplicate_thresholds_patch(
    const std::filesystem::path& path, const feature_flags::FeatureFlags& flags,
    const json& patch) {
    TAVO_TRY_VOID(config::persist_duplicate_thresholds_patch(path, patch));
    return features::duplicate_detection_config(config::load_duplicate_thresholds_overlay(path),
                                                flags);
}

}  // namespace tavo::engine::handlers::duplicates
