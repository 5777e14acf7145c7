#include "engine/handlers/misc_requests.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/request_path.hpp"
#include "engine/http/json_reader.hpp"

namespace tavo::engine::handlers {
namespace {

using Json = nlohmann::ordered_json;

std::string_view json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "a sequence";
        case Json::value_t::object:
            return "a map";
        default:
            return "a number";
    }
}

base::Result<base::Uuid> uuid_value(const Json& value) {
    if (!value.is_string()) {
        return base::Error::format("invalid type: {}, expected a UUID", json_kind(value));
    }
    auto id = base::Uuid::parse(value.get<std::string>());
    if (!id.ok()) return base::Error::format("UUID parsing failed: {}", id.error().message());
    return *id;
}

base::Result<data::PreEditStyle> style_value(const Json& value) {
    data::PreEditStyle style;
    if (value.is_array()) {
        if (value.empty() || value.size() > 2) {
            return base::Error::format("invalid length {}, expected struct PreEditStyle",
                                       value.size());
        }
        TAVO_TRY(style.style_id, uuid_value(value[0]));
        if (value.size() == 2 && !value[1].is_null()) {
            TAVO_TRY(auto model, uuid_value(value[1]));
            style.model_id = model;
        }
        return style;
    }
    if (!value.is_object()) {
        return base::Error::format("invalid type: {}, expected struct PreEditStyle",
                                   json_kind(value));
    }
    const auto id = value.find("style_id");
    if (id == value.end()) return base::Error("missing field `style_id`");
    TAVO_TRY(style.style_id, uuid_value(*id));
    if (const auto model = value.find("model_id"); model != value.end() && !model->is_null()) {
        TAVO_TRY(auto model_id, uuid_value(*model));
        style.model_id = model_id;
    }
    return style;
}

// The body read whole, with duplicate members refused: the reader's message names the member.
http::FilterStatus read_strict_json(http::Request& request, Json& value,
                                    http::Rejection& rejection) {
    const auto status = http::read_json_body(request, value, rejection);
    if (status != http::FilterStatus::Pass) return status;
    auto strict = http::read_json(request.body(), true);
    if (!strict.ok()) {
        http::reject_json_body(strict.error().message(), rejection);
        return http::FilterStatus::Reject;
    }
    value = std::move(*strict);
    return http::FilterStatus::Pass;
}

}  // namespace

base::Result<DiskInfoQuery> DiskInfoQuery::from_query(const http::QueryParams& query) {
    TAVO_TRY(auto path, query.get_string("_path"));
    if (!path) return DiskInfoQuery{};
    TAVO_TRY(auto checked, base::parse_request_path("_path", *path));
    return DiskInfoQuery{std::move(checked)};
}

base::Result<PreEditPrerenderBody> PreEditPrerenderBody::from_json(const Json& value) {
    if (!value.is_object()) {
        return base::Error::format("invalid type: {}, expected struct PreEditPrerenderBody",
                                   json_kind(value));
    }
    const auto asset = value.find("asset_id");
    if (asset == value.end()) return base::Error("missing field `asset_id`");
    const auto styles = value.find("styles");
    if (styles == value.end()) return base::Error("missing field `styles`");
    PreEditPrerenderBody body;
    TAVO_TRY(body.asset_id, uuid_value(*asset));
    if (!styles->is_array()) {
        return base::Error::format("invalid type: {}, expected a sequence", json_kind(*styles));
    }
    for (const auto& element : *styles) {
        TAVO_TRY(auto style, style_value(element));
        body.styles.push_back(style);
    }
    return body;
}

std::array<capabilities::ScanModelKind, 5> scan_models_by_name() {
    auto kinds = capabilities::kScanModelKinds;
    std::sort(kinds.begin(), kinds.end(), [](auto a, auto b) {
        return capabilities::scan_model_name(a) < capabilities::scan_model_name(b);
    });
    return kinds;
}

http::FilterStatus PrerenderBodyFilter::apply(http::Request& request, std::optional<Out>& out,
                                              http::Rejection& rejection) const {
    Json value;
    const auto status = read_strict_json(request, value, rejection);
    if (status != http::FilterStatus::Pass) return status;
    auto body = PreEditPrerenderBody::from_json(value);
    if (!body.ok()) {
        http::reject_json_body(body.error().message(), rejection);
        return http::FilterStatus::Reject;
    }
    out.emplace(std::move(*body));
    return http::FilterStatus::Pass;
}

http::FilterStatus FeatureFlagParamsFilter::apply(http::Request& request, std::optional<Out>& out,
                                                  http::Rejection& rejection) const {
    Json value;
    const auto status = http::read_json_body(request, value, rejection);
    if (status != http::FilterStatus::Pass) return status;
    // The flags' own reader keeps repeated members apart, so it reads the text itself.
    auto params = feature_flags::FeatureFlagParams::from_json_text(request.body());
    if (!params.ok()) {
        http::reject_json_body(params.error().message(), rejection);
        return http::FilterStatus::Reject;
    }
    out.emplace(std::move(*params));
    return http::FilterStatus::Pass;
}

}  // namespace tavo::engine::handlers
