#pragma once
// The request the route tests send: a method and a target, and when there is a body, the
// JSON:API document with the content type the routes read it by.

#include <optional>
#include <string>
#include <utility>

#include "engine/http/request.hpp"

namespace tavo::engine::handlers::testing {

inline const std::string kJsonApiType = "application/vnd.api+json";

inline http::Request json_api_request(std::string method, std::string target,
                                      std::optional<std::string> body = std::nullopt,
                                      const std::string& content_type = kJsonApiType) {
    http::Headers headers;
    if (body) headers.emplace_back("content-type", content_type);
    http::Request request(std::move(method), std::move(target), std::move(headers));
    if (body) request.set_body(std::move(*body));
    return request;
}

}  // namespace tavo::engine::handlers::testing
