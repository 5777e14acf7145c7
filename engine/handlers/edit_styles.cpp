#include "engine/handlers/edit_styles.hpp"

#include "base/log.hpp"
#include "engine/filters/edit_replies.hpp"
#include "engine/handlers/style_listing_reply.hpp"
#include "engine/http/handlers.hpp"

namespace tavo::engine::handlers {
namespace {

base::Result<base::Uuid> read_style_id(const http::QueryParams& q) {
    auto text = http::QueryParams::required(q.get_string("style_id"), "style_id");
    if (!text.ok()) return std::move(text).error();
    auto id = base::Uuid::parse(*text);
    if (!id.ok()) return base::Error::format("UUID parsing failed: {}", id.error().message());
    return *id;
}

std::string query_text(const http::QueryParams& q) {
    std::string out;
    for (const auto& [k, v] : q.pairs()) out += (out.empty() ? "" : "&") + k + "=" + v;
    return out;
}

// What the update span shows of a request: every property it names, never a credential.
std::string update_params_text(const operators::edit::UpdateStyleParameters& p) {
    const auto flag = [](const std::optional<bool>& v) {
        return v ? std::string(*v ? "true" : "false") : std::string("None");
    };
    return fmt::format(
        "UpdateStyleParameters {{ style_id: {}, name: {}, locked: {}, "
        "allow_corrections: {} }}",
        p.style_id.to_hyphenated(), p.name ? "\"" + *p.name + "\"" : "None", flag(p.locked),
        flag(p.allow_corrections));
}

}  // namespace

base::Result<DownloadModelQuery> DownloadModelQuery::from_query(const http::QueryParams& q) {
    auto style_id = read_style_id(q);
    if (!style_id.ok()) return std::move(style_id).error();
    auto force = q.get_bool("force");
    if (!force.ok()) return std::move(force).error();
    return DownloadModelQuery{*style_id, force->value_or(false)};
}

filters::Task download_style_model(const filters::EditContext& context, std::string authorization,
                                   filters::RawQuery query) {
    auto read = DownloadModelQuery::from_query(query.params);
    if (!read.ok()) {
        // Answered as every route answers a query it cannot read.
        TAVO_DEBUG("tavo_revera_engin::http", "failed to decode query string '{}': {}",
                   query_text(query.params), read.error().chain());
        co_return http::Reply::text(400, "Invalid query string");
    }
    const auto span = filters::edit_handler_span(
        "download_model",
        {{"style_id", read->style_id.to_hyphenated()}, {"force", read->force ? "true" : "false"}});
    auto started = co_await context.edit->download_style_model(std::move(authorization),
                                                               read->style_id, read->force);
    if (!started.ok()) {
        co_return http::RouteError(std::move(started).error())
            .context("Failed to download model for a style");
    }
    co_return http::Reply::empty(202);
}

filters::Task list_styles(const filters::EditContext& context, std::string authorization,
                          base::Uuid account_id, filters::ListStylesQuery query) {
    const auto span = filters::edit_handler_span(
        "list_styles", {{"account_id", account_id.to_hyphenated()},
                        {"download_models", query.download_models ? "true" : "false"},
                        {"reap_style_covers", query.reap_style_covers ? "true" : "false"}});
    auto listed = co_await context.edit->list_styles(
        std::move(authorization), account_id, query.download_models, query.reap_style_covers);
    if (!listed.ok()) {
        co_return http::RouteError(std::move(listed).error()).context("Failed to list styles");
    }
    co_return reply_style_list(*listed);
}

filters::Task create_style(const filters::EditContext& context, std::string authorization,
                           base::Uuid account_id, filters::CreateStyleParameters query) {
    const auto span = filters::edit_handler_span("create_style");
    auto created = co_await context.edit->create_style(std::move(authorization), account_id,
                                                       std::move(query.name));
    if (!created.ok()) {
        co_return http::RouteError(std::move(created).error()).context("Failed to create style");
    }
    co_return reply_style_record(*created);
}

filters::Task update_style(const filters::EditContext& context, std::string authorization,
                           filters::UpdateStyleForm params) {
    const auto span =
        filters::edit_handler_span("update_style", {{"params", update_params_text(params)}});
    auto updated = co_await context.edit->update_style(std::move(authorization), params);
    if (!updated.ok()) {
        co_return http::RouteError(std::move(updated).error()).context("Failed to update style");
    }
    co_return http::Reply::empty(200);
}

filters::Task delete_style(const filters::EditContext& context, std::string authorization,
                           filters::StyleQuery query) {
    const auto span = filters::edit_handler_span("delete_style");
    auto deleted = co_await context.edit->delete_style(std::move(authorization), query.style_id);
    if (!deleted.ok()) {
        co_return http::RouteError(std::move(deleted).error()).context("Failed to delete style");
    }
    co_return http::Reply::empty(200);
}

filters::Task cancel_upload(const filters::EditContext& context, filters::StyleQuery query) {
    const auto span = filters::edit_handler_span("cancel_upload");
    // Awaited before the test: some optimising compilers mishandle a co_await inside a condition.
    const auto cancelled = co_await context.edit->cancel_style_upload(query.style_id);
    if (!cancelled) {
        co_return http::RouteError(
            base::Error("No matching upload process found").with_status(404));
    }
    co_return http::Reply::empty(200);
}

}  // namespace tavo::engine::handlers
