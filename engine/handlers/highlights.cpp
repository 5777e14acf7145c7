/*
 * Computes a project's highlight groups on the blocking pool and writes them as a JSON:API reply.
 * get checks the floor, takes a snapshot of the feature flags, decides whether the feature can
 * run, and hands all of that to the operator in one job. The job's result comes back inside
 * Outcome, so a task that broke and an operator that refused are told apart. highlights_document
 * then builds the reply text from plain values, with no access to the context.
 */
#include "engine/handlers/highlights.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "capabilities/ai_model.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"
#include "engine/sse/duplicate_events.hpp"

namespace tavo::engine::handlers::highlights {
namespace {

namespace op = operators::highlights;

constexpr const char* kTarget = "tavo_revera_engin::handlers::highlights";

// The operator's own result, kept apart from the failure of the task that ran it.
struct Outcome {
    base::Result<std::optional<op::HighlightsResult>> result;
};

// The double whose shortest decimal is the float's shortest decimal, so 0.1F is written
// 0.1 rather than as its exact widened value.
double as_written(float value) {
    // to_chars writes no terminator, so it is given one byte less than the buffer holds and the
    // terminator is put where it stopped, as strtod needs one.
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
    // If the text did not fit, the plain widened value is used, which is the same number with a
    // longer decimal.
    if (ec != std::errc()) return static_cast<double>(value);
    *end = '\0';
    return std::strtod(text, nullptr);
}

}  // namespace

filters::HighlightsHandlers handlers() {
    filters::HighlightsHandlers h;
    h.highlights = get;
    return h;
}

filters::Task get(const filters::HighlightsContext& context, base::Uuid project_id,
                  filters::HighlightsQuery query) {
    const float floor = query.undesirable_floor.value_or(kDefaultUndesirableFloor);
    // The query's number may be NaN or infinite, and JSON has no way to write either, so the floor
    // is refused before any work starts.
    if (!std::isfinite(floor))
        co_return http::HttpError(400, "undesirable_floor must be a finite number");

    // One snapshot serves both the switch and the model's settings.
    auto flags = context.shared.feature_flags.snapshot();
    // Switched on without its ranking model, the feature cannot answer: it says so rather
    // than report a shoot without highlights.
    std::optional<std::string_view> missing_model;
    // Without a capabilities object the model check is skipped and no model is reported missing.
    if (op::highlights_enabled(flags) && context.shared.capabilities &&
        !context.shared.capabilities->has(capabilities::capability::kShootHighlights)) {
        missing_model = capabilities::ai_model::kSceneRanking;
    }
    // A missing model turns the computation off just as the switch does; only missing_model in the
    // reply tells the two cases apart.
    const bool enabled = op::highlights_enabled(flags) && !missing_model;
    // The flags are moved into the job, so anything that reads them must come before this line.
    auto job = [registry = context.registry, project_id, floor, enabled, flags = std::move(flags)] {
        base::log::Span span(base::log::Level::Info, kTarget, "get",
                             {{"project_id", project_id.to_hyphenated()}});
        return Outcome{op::compute_highlights(*registry, project_id, floor, enabled, flags)};
    };
    auto ran = co_await base::run_blocking(*context.blocking, std::move(job),
                                           "highlights computation task");
    // This is a failure of the task itself and becomes a 500. An error from the operator is
    // returned below as it stands, with its own status.
    if (!ran.ok())
        co_return std::move(ran).error().context("highlights computation task").with_status(500);
    auto& computed = ran->result;
    if (!computed.ok()) co_return std::move(computed).error();

    const bool has_result = computed->has_value();
    // No result gives a default-made one. The reply's `enabled` comes from has_result, not from
    // the local `enabled`, so it tells whether the operator produced a result.
    const op::HighlightsResult result = has_result ? std::move(**computed) : op::HighlightsResult{};
    co_return http::Reply::with_body(
        200, http::kJsonApiMediaType,
        highlights_document(project_id, floor, has_result, result, missing_model));
}

std::string highlights_document(const base::Uuid& project_id, float undesirable_floor, bool enabled,
                                const op::HighlightsResult& result,
                                std::optional<std::string_view> missing_model) {
    data::Resource project;
    project.type = "project";
    project.id = project_id.to_simple();
    project.attributes = {
        {"undesirable_floor", as_written(undesirable_floor)},
        {"enabled", enabled},
        {"total_scene_count", result.total_scene_count},
        {"scored_scene_count", result.scored_scene_count},
        {"eligible_scene_count", result.eligible_scene_count},
        {"dropped_scene_count", result.dropped_scene_count},
    };
    if (missing_model) project.attributes["missing_model"] = std::string(*missing_model);
    http::JsonApiDocument document;
    document.data = std::move(project);
    // Groups keep the operator's order, and each carries its primary photo and its members by id.
    if (!result.groups.empty()) {
        std::vector<data::Resource> groups;
        groups.reserve(result.groups.size());
        for (const auto& g : result.groups)
            groups.push_back(sse::group_members_json("highlight_group", g.id, g.primary_asset_id,
                                                     g.member_asset_ids));
        document.included = std::move(groups);
    }
    return http::serialize_jsonapi_document(document);
}

}  // namespace tavo::engine::handlers::highlights
