#include "engine/handlers/lrcat_index_build.hpp"

#include <utility>

#include "base/log.hpp"

namespace tavo::engine::handlers {

std::function<filters::Task(const filters::EditContext&, filters::BuildLrcatIndexParameters)>
build_lrcat_index() {
    return [](const filters::EditContext& context,
              filters::BuildLrcatIndexParameters parameters) -> filters::Task {
        const base::log::Span span(base::log::Level::Info, "tavo_revera_engin::handlers::edit",
                                   "build_lrcat_index");
        auto started = context.edit
                           ? context.edit->build_lrcat_index(std::move(parameters.lrcat_path),
                                                             std::move(parameters.request))
                           : base::Result<void>(base::Error("the edit operator is not running"));
        if (!started.ok()) {
            co_return http::RouteError(std::move(started).error())
                .context("Failed to start lrcat index task");
        }
        co_return http::Reply::empty(202);
    };
}

}  // namespace tavo::engine::handlers
