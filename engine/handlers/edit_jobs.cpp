#include "engine/handlers/edit_jobs.hpp"

#include <nlohmann/json.hpp>

#include "engine/filters/edit_replies.hpp"

namespace tavo::engine::handlers {

filters::Task infer_edit(const filters::EditContext& context, std::string authorization,
                         filters::EditInferenceForm form) {
    const auto span = filters::edit_handler_span("infer_edit");
    operators::edit::InferenceRequestContext request{
        std::move(authorization), context.shared.feature_flags.snapshot(), context.session};
    auto started =
        co_await context.edit->infer_edit(std::move(form.parameters), std::move(request));
    if (!started.ok()) {
        base::Error error = std::move(started).error();
        // A request that names no style is the client's mistake, not the engine's.
        const bool no_styles = error.message() == "No styles provided for edit inference";
        base::Error answered =
            std::move(error).context("Failed to start edit parameter inference task");
        if (no_styles) answered.with_status(400);
        co_return http::RouteError(std::move(answered));
    }
    co_return filters::edit_empty_reply(202);
}

filters::Task cancel_edit_inference(const filters::EditContext& context) {
    const auto span = filters::edit_handler_span("cancel_edit_inference");
    // Awaited before the test: some optimising compilers mishandle a co_await inside a condition.
    const auto cancelled = co_await context.edit->cancel_edit_inference();
    if (cancelled) co_return filters::edit_empty_reply(200);
    co_return base::Error("No inference task found").with_status(404);
}

filters::Task cancel_apply_edit_snapshots(const filters::EditContext& context) {
    const auto span = filters::edit_handler_span("cancel_apply_edit_snapshots");
    context.edit->cancel_apply_snapshots();
    co_return filters::edit_empty_reply(202);
}

filters::Task cancel_reship(const filters::EditContext& context) {
    const auto span = filters::edit_handler_span("cancel_reship");
    context.edit->cancel_reship();
    co_return filters::edit_empty_reply(202);
}

filters::Task reship(const filters::EditContext& context, filters::ReshipRequest request) {
    const auto span = filters::edit_handler_span("reship");
    auto started = co_await context.edit->start_reship(std::move(request.parameters));
    if (!started.ok()) {
        co_return http::RouteError(std::move(started).error())
            .context("Failed to start reship task");
    }
    co_return filters::edit_json_reply(nlohmann::json{{"id", started->to_hyphenated()}});
}

filters::Task apply_edit_snapshots(const filters::EditContext& context,
                                   filters::ApplySnapshotsRequest request) {
    const auto span = filters::edit_handler_span("apply_edit_snapshots");
    auto started = co_await context.edit->start_apply_snapshots(std::move(request.parameters));
    if (!started.ok()) {
        co_return http::RouteError(std::move(started).error())
            .context("Failed to apply edit snapshots");
    }
    co_return filters::edit_json_reply(nlohmann::json{{"id", started->to_hyphenated()}});
}

void install_edit_jobs(filters::EditHandlers& handlers) {
    handlers.reship = &reship;
    handlers.apply_edit_snapshots = &apply_edit_snapshots;
    handlers.infer_edit = &infer_edit;
    handlers.cancel_edit_inference = &cancel_edit_inference;
    handlers.cancel_apply_edit_snapshots = &cancel_apply_edit_snapshots;
    handlers.cancel_reship = &cancel_reship;
}

}  // namespace tavo::engine::handlers
