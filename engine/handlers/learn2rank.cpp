#include "engine/handlers/learn2rank.hpp"

#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "config/app_support.hpp"
#include "config/config_file.hpp"
#include "config/duplicate_thresholds_patch.hpp"
#include "config/overlays.hpp"
#include "engine/handlers/jsonapi_reply.hpp"
#include "engine/http/reply.hpp"
#include "features/effective_values.hpp"

namespace tavo::engine::handlers::learn2rank {
namespace {

using base::Error;
using nlohmann::json;

constexpr const char* kTarget = "tavo_revera_engin::handlers::learn2rank";
constexpr const char* kPenaltyKey = "primarySubjectMidblinkPenalty";

// A blocking job's own result, kept apart from the failure of the task that ran it.
struct Outcome {
    base::Result<float> result;
};

base::Result<float> joined(base::Result<Outcome> ran, const char* task) {
    if (!ran.ok()) return std::move(ran).error().context(task).with_status(500);
    return std::move(ran->result);
}

using PathSource = std::function<base::Result<std::filesystem::path>()>;

base::Result<std::filesystem::path> config_path(const PathSource& source) {
    return source ? source() : config::config_yml_path();
}

http::Reply config_reply(float penalty) {
    http::JsonApiDocument document;
    document.data = learn2rank_config_resource(penalty);
    return jsonapi_reply(document);
}

// How a value that is not a number is named in a type error.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            return "string " + base::debug_quoted(value.get_ref<const std::string&>());
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "unit value";
    }
}

// The merged override read back, members in key order: only the penalty is known; null
// leaves it unset and any number is narrowed to single precision (beyond its range:
// infinity).
base::Result<config::Learn2RankOverlay> overlay_from_json(const json& merged) {
    config::Learn2RankOverlay overlay;
    for (const auto& [name, value] : merged.items()) {
        if (name != kPenaltyKey)
            return Error(fmt::format("unknown field `{}`, expected `{}`", name, kPenaltyKey));
        if (value.is_null()) {
            overlay.primary_subject_midblink_penalty.reset();
        } else if (value.is_number()) {
            overlay.primary_subject_midblink_penalty =
                config::to_single_precision(value.get<double>());
        } else {
            return Error(fmt::format("invalid type: {}, expected f32", describe(value)));
        }
    }
    return overlay;
}

YAML::Node learn2rank_section(const config::Learn2RankOverlay& overlay) {
    YAML::Node section(YAML::NodeType::Map);
    if (overlay.primary_subject_midblink_penalty)
        section[kPenaltyKey] = config::yaml_double_text(*overlay.primary_subject_midblink_penalty);
    // "learn2Rank: {}" rather than a block holding only "{}".
    if (section.size() == 0) section.SetStyle(YAML::EmitterStyle::Flow);
    return section;
}

}  // namespace

filters::Learn2rankHandlers handlers() {
    filters::Learn2rankHandlers h;
    h.config_get = config_get;
    h.config_patch = config_patch;
    return h;
}

filters::Task config_get(const filters::Learn2rankContext& context) {
    auto job = [source = context.config_path, flags = context.shared.feature_flags] {
        base::log::Span span(base::log::Level::Info, kTarget, "config_get");
        auto path = config_path(source);
        if (!path.ok()) return Outcome{std::move(path).error()};
        return Outcome{
            features::effective_midblink_penalty(config::load_learn2rank_overlay(*path), flags)};
    };
    auto penalty = joined(co_await base::run_blocking(*context.blocking, std::move(job),
                                                      "learn2rank config read task"),
                          "learn2rank config read task");
    if (!penalty.ok()) co_return std::move(penalty).error();
    co_return config_reply(*penalty);
}

filters::Task config_patch(const filters::Learn2rankContext& context,
                           http::JsonApiDocument document) {
    auto patch = extract_learn2rank_patch(document);
    if (!patch.ok()) co_return std::move(patch).error();
    auto job = [source = context.config_path, flags = context.shared.feature_flags,
                patch = std::move(*patch)] {
        base::log::Span span(base::log::Level::Info, kTarget, "config_patch");
        auto path = config_path(source);
        if (!path.ok()) return Outcome{std::move(path).error()};
        return Outcome{apply_learn2rank_patch(*path, flags, patch)};
    };
    auto penalty = joined(co_await base::run_blocking(*context.blocking, std::move(job),
                                                      "learn2rank config write task"),
                          "learn2rank config write task");
    if (!penalty.ok()) co_return std::move(penalty).error();
    co_return config_reply(*penalty);
}

data::Resource learn2rank_config_resource(float penalty) {
    data::Resource resource;
    resource.type = "learn2rank-config";
    resource.id = "current";
    resource.attributes = {{kPenaltyKey, static_cast<double>(penalty)}};
    return resource;
}

base::Result<json> extract_learn2rank_patch(const http::JsonApiDocument& document) {
    const auto* resource = std::get_if<data::Resource>(&document.data);
    if (resource == nullptr)
        return Error("PATCH /config/learn2rank requires a single resource with attributes", 400);
    if (!resource->attributes.is_object()) return Error("config attributes must be an object", 400);
    return resource->attributes;
}

base::Result<float> apply_learn2rank_patch(const std::filesystem::path& path,
                                           const feature_flags::FeatureFlags& flags,
                                           const json& patch) {
    json merged = json::object();
    const auto current = config::load_learn2rank_overlay(path);
    if (current.primary_subject_midblink_penalty)
        merged[kPenaltyKey] = static_cast<double>(*current.primary_subject_midblink_penalty);
    // A json object keeps its members in ascending byte order of their names.
    for (const auto& [name, value] : patch.items()) {
        if (value.is_null())
            merged.erase(name);
        else
            merged[name] = value;
    }
    auto overlay = overlay_from_json(merged);
    if (!overlay.ok()) return Error("invalid config: " + overlay.error().message(), 400);
    if (overlay->primary_subject_midblink_penalty) {
        if (auto problem =
                features::midblink_penalty_problem(*overlay->primary_subject_midblink_penalty))
            return Error(std::move(*problem), 400);
    }

    const auto section = learn2rank_section(*overlay);
    auto written = config::update_config_file(path, [&](YAML::Node& root) -> base::Result<void> {
        config::set_section(root, std::string(config::kLearn2RankSection), section);
        return {};
    });
    if (!written.ok())
        return std::move(written).error().context("persisting learn2rank config").with_status(500);
    return features::effective_midblink_penalty(*overlay, flags);
}

}  // namespace tavo::engine::handlers::learn2rank
