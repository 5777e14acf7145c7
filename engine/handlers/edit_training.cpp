#include "engine/handlers/edit_training.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "engine/filters/edit_replies.hpp"
#include "engine/http/handlers.hpp"

namespace tavo::engine::handlers {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::edit";

}  // namespace

filters::Task submit_training_data_dry_run(const filters::EditContext& context,
                                           filters::SubmitTrainingDataDryRunParameters params) {
    const auto span = filters::edit_handler_span("submit_training_data_dry_run");
    auto counted = co_await context.edit->submit_training_data_dry_run(std::move(params.lrcats),
                                                                       params.style_id);
    if (!counted.ok()) {
        co_return http::RouteError(std::move(counted).error())
            .context("Failed to perform submit training data dry run");
    }
    http::Json lrcats = http::Json::array();
    for (const auto& count : *counted) {
        http::Json item = http::Json::object();
        item["lrcat_path"] = count.lrcat_path;
        item["image_count"] = count.image_count;
        lrcats.push_back(std::move(item));
    }
    http::Json reply = http::Json::object();
    reply["lrcats"] = std::move(lrcats);
    co_return filters::edit_json_reply(reply);
}

filters::Task submit_training_data(const filters::EditContext& context, std::string authorization,
                                   base::Uuid account_id,
                                   filters::SubmitTrainingDataParameters params) {
    const auto span = filters::edit_handler_span("submit_training_data");
    TAVO_DEBUG(kTarget, "Submitting training data for new style {}",
               params.style_id.to_hyphenated());
    std::optional<operators::StyleCover> cover;
    if (params.style_cover) {
        cover =
            operators::StyleCover{std::move(params.style_cover->lrcat), params.style_cover->item};
    }
    auto started = co_await context.edit->submit_training_data(
        std::move(authorization), account_id, params.style_id, std::move(params.lrcats),
        std::move(cover));
    if (!started.ok()) {
        co_return http::RouteError(std::move(started).error())
            .context("Failed to start training data submission task");
    }
    co_return filters::edit_empty_reply(202);
}

filters::Task submit_edit_corrections(const filters::EditContext& context,
                                      std::string authorization, base::Uuid account_id) {
    const auto span = filters::edit_handler_span("submit_edit_corrections");
    auto started = co_await context.edit->upload_edit_corrections(std::move(authorization),
                                                                  account_id, context.corrections);
    if (!started.ok()) {
        co_return http::RouteError(std::move(started).error())
            .context("Failed to upload edit corrections");
    }
    co_return filters::edit_empty_reply(202);
}

void install_edit_training(filters::EditHandlers& handlers) {
    handlers.submit_training_data_dry_run = &submit_training_data_dry_run;
    handlers.submit_training_data = &submit_training_data;
    handlers.submit_edit_corrections = &submit_edit_corrections;
}

}  // namespace tavo::engine::handlers
