#pragma once
// What the route tests read back from the event stream.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/http/jsonapi.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::handlers::testing {

// Every event the receiver holds, in order, as (name, the document's data member).
inline std::vector<std::pair<std::string, nlohmann::json>> drain_sent(
    base::broadcast::Receiver<sse::SseEvent>& events) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto r = events.try_recv(); r.ok(); r = events.try_recv()) {
        const auto doc = nlohmann::json::parse(http::serialize_jsonapi_document(r->document));
        out.emplace_back(r->name, doc.at("data"));
    }
    return out;
}

}  // namespace tavo::engine::handlers::testing
