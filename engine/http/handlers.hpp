#pragma once
// The last step of every route and the handler of rejections that no route answered.

#include "engine/http/error.hpp"
#include "engine/http/rejection.hpp"

namespace tavo::engine::http {

// A finished reply passes unchanged. An error chain becomes a JSON:API error document with
// one error object per link, outermost first; the status is that of the outermost link that
// carries one, else 500. Chains without a status, and those whose status is exactly 500, are
// reported to the crash-report service. Never fails.
Reply reply_jsonapi_result(RouteResult result);

// Answers a rejection caused by a body that is not a JSON:API document with the fixed 400
// document; passes every other rejection on unchanged.
Outcome handle_rejection(Rejection rejection);

// The rejection that a body which is not a JSON:API document causes.
inline constexpr std::string_view kJsonApiBodyError = "JsonApiBodyError";

// The fixed body of the reply to it.
inline constexpr std::string_view kJsonApiBodyErrorDocument =
    R"({"errors":[{"status":"400","detail":"Failed to parse body as a JSON:API document"}]})";

}  // namespace tavo::engine::http
