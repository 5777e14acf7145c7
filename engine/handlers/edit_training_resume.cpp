#include "engine/handlers/edit_training_resume.hpp"

#include <utility>

#include "base/log.hpp"
#include "engine/filters/edit_replies.hpp"
#include "engine/http/handlers.hpp"

namespace tavo::engine::handlers {

filters::Task resume_style(const filters::EditContext& context, std::string authorization,
                           base::Uuid account_id, filters::StyleQuery query) {
    const auto span = filters::edit_handler_span("resume_style");
    auto started =
        co_await context.edit->resume_style(std::move(authorization), query.style_id, account_id);
    if (!started.ok()) {
        co_return http::RouteError(std::move(started).error())
            .context("Failed to start task to resume training data upload for a style");
    }
    co_return filters::edit_empty_reply(202);
}

filters::Task resume_interrupted_styles(const filters::EditContext& context,
                                        std::string authorization, base::Uuid account_id) {
    const auto span = filters::edit_handler_span("resume_interrupted_styles");
    auto started = co_await context.edit->resume_interrupted_styles(
        std::move(authorization), account_id, context.shared.feature_flags);
    if (!started.ok()) {
        // A sign-in on a build without the cloud must not turn into an error the user cannot
        // act on: the log says why nothing runs.
        const auto error = std::move(started).error().context(
            "Failed to start task to resume training data upload for all styles");
        TAVO_WARN("tavo_revera_engin::handlers::edit", "{}", error.long_form());
    }
    co_return filters::edit_empty_reply(202);
}

void install_training_resume(filters::EditHandlers& handlers) {
    handlers.resume_style = &resume_style;
    handlers.resume_interrupted_styles = &resume_interrupted_styles;
}

}  // namespace tavo::engine::handlers
