#include "engine/handlers/edit_styles.hpp"

#include "base/log.hpp"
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
    auto started = co_await context.edit->download_style_model(std::move(authorization),
                                                               read->style_id, read->force);
    if (!started.ok()) {
        co_return http::RouteError(std::move(started).error())
            .context("Failed to download model for a style");
    }
    co_return http::Reply::empty(202);
}

filters::Task delete_style(const filters::EditContext& context, std::string authorization,
                           filters::StyleQuery query) {
    auto deleted = co_await context.edit->delete_style(std::move(authorization), query.style_id);
    if (!deleted.ok()) {
        co_return http::RouteError(std::move(deleted).error()).context("Failed to delete style");
    }
    co_return http::Reply::empty(200);
}

}  // namespace tavo::engine::handlers
