// Fuzz target: any bytes as the body of POST /ingest, read as it streams into the import
// request. The body fails as a document exactly when the engine's whole-document reader
// refuses it too; a request that reads has one item per ingest resource, all for one
// project, each photo given once and carrying only its own files; a refusal says why.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <variant>

#include "engine/http/json_reader.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/ingest/ingest_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto body = ingest::read_ingest_body(text, tavo::engine::http::kMaxJsonDepth);
    const auto document = http::parse_jsonapi_document(text);
    if (body.ok() != document.ok()) std::abort();
    if (!body.ok()) {
        if (body.error().message().empty()) std::abort();
        return 0;
    }
    const auto& request = body->request;
    if (!request.ok()) {
        if (request.error().message().empty()) std::abort();
        return 0;
    }
    std::size_t resources = 0;
    if (std::holds_alternative<http::Resource>(document->data)) resources = 1;
    if (const auto* many = std::get_if<std::vector<http::Resource>>(&document->data))
        resources = many->size();
    if (request->ingestions.size() != resources) std::abort();
    std::set<tavo::base::Uuid> given;
    for (const auto& item : request->ingestions) {
        if (item.ingestion.project_id != request->ingestions.front().ingestion.project_id)
            std::abort();
        for (const auto& pending : item.assets) {
            if (!given.insert(pending.asset.id).second) std::abort();
            for (const auto& file : pending.files)
                if (file.asset_id != pending.asset.id) std::abort();
        }
    }
    if (request->project &&
        request->project->id != request->ingestions.front().ingestion.project_id)
        std::abort();
    return 0;
}
