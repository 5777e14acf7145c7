#pragma once
// What every handler of the /edit routes shares: the span it runs in, and its success
// replies (a bare status, a plain JSON value or an image's bytes). Only their failures are
// JSON:API documents (built by reply_jsonapi_result).

#include <source_location>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::filters {

inline constexpr std::string_view kEditHandlersTarget = "tavo_revera_engin::handlers::edit";

// The info span a handler of the /edit routes runs in, named after the handler; held for
// the whole handler, the awaited operator call included. The caller's credential is never
// one of its fields: a field named like one is shown redacted all the same.
[[nodiscard]] base::log::Span edit_handler_span(
    std::string name, base::log::Fields fields = {},
    std::source_location where = std::source_location::current());

// 200 or 202 with no body and no content type.
http::Reply edit_empty_reply(unsigned status);
// The value as "application/json", 200. A value that cannot be written (text that is not
// UTF-8) is logged and answered with an empty 500, never with half a document.
http::Reply edit_json_reply(const http::Json& value);
http::Reply edit_json_reply(const nlohmann::json& value);
// An image file's bytes with its media type, 200.
http::Reply edit_image_reply(std::string_view content_type, std::string bytes);

}  // namespace tavo::engine::filters
