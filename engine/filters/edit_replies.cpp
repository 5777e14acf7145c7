#include "engine/filters/edit_replies.hpp"

#include "base/log.hpp"

namespace tavo::engine::filters {

namespace {

template <typename J>
http::Reply json_reply(const J& value) {
    try {
        return http::Reply::with_body(200, "application/json", value.dump());
    } catch (const std::exception& e) {
        TAVO_ERROR(kEditHandlersTarget, "reply::json error: {}", e.what());
        return http::Reply::empty(500);
    }
}

}  // namespace

base::log::Span edit_handler_span(std::string name, base::log::Fields fields,
                                  std::source_location where) {
    return base::log::Span(base::log::Level::Info, kEditHandlersTarget, std::move(name),
                           std::move(fields), where);
}

http::Reply edit_empty_reply(unsigned status) { return http::Reply::empty(status); }

http::Reply edit_json_reply(const http::Json& value) { return json_reply(value); }
http::Reply edit_json_reply(const nlohmann::json& value) { return json_reply(value); }

http::Reply edit_image_reply(std::string_view content_type, std::string bytes) {
    return http::Reply::with_body(200, content_type, std::move(bytes));
}

}  // namespace tavo::engine::filters
