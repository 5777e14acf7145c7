#pragma once
// A JSON:API document as a handler's reply.

#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::handlers {

// The document written compactly as "application/vnd.api+json", with `status`.
inline http::Reply jsonapi_reply(unsigned status, const http::JsonApiDocument& document) {
    return http::Reply::with_body(status, http::kJsonApiMediaType,
                                  http::serialize_jsonapi_document(document));
}
inline http::Reply jsonapi_reply(const http::JsonApiDocument& document) {
    return jsonapi_reply(200, document);
}

}  // namespace tavo::engine::handlers
