#pragma once
// The last step of the reading handlers: their database work runs on the blocking pool,
// and the document it builds is the reply.

#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/handlers/jsonapi_reply.hpp"

namespace tavo::engine::handlers {

// Runs `job` (returning a base::Result<http::JsonApiDocument>) on `pool` under `name`. Its
// error ends the request unchanged; its document is answered 200 as
// "application/vnd.api+json".
template <typename Job>
filters::Task answer_blocking_document(base::BlockingPool& pool, Job job, const char* name) {
    auto document = co_await base::run_blocking(pool, std::move(job), name);
    if (!document.ok()) co_return std::move(document).error();
    co_return jsonapi_reply(*document);
}

}  // namespace tavo::engine::handlers
