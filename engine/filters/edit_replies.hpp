#pragma once
// The success replies of the /edit routes: a bare status, a plain JSON value or an image's
// bytes. Only their failures are JSON:API documents (built by reply_jsonapi_result).

#include <string>
#include <string_view>

#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::filters {

// 200 or 202 with no body and no content type.
http::Reply edit_empty_reply(unsigned status);
// The value as "application/json", 200. A value that cannot be written (text that is not
// UTF-8) is logged and answered with an empty 500, never with half a document.
http::Reply edit_json_reply(const http::Json& value);
http::Reply edit_json_reply(const nlohmann::json& value);
// An image file's bytes with its media type, 200.
http::Reply edit_image_reply(std::string_view content_type, std::string bytes);

}  // namespace tavo::engine::filters
