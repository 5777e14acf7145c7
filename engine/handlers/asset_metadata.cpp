/*
 * Re-reads a photo's metadata on the blocking pool and answers with it as a JSON:API document
 * holding one resource; a failed refresh becomes the reply before any document is built.
 */
#include "engine/handlers/asset_metadata.hpp"

#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "data/metadata.hpp"
#include "engine/handlers/jsonapi_reply.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::handlers::assets {

filters::Task metadata(const filters::AssetsContext& context, base::Uuid id) {
    // The job holds its own copies of `op` and `id`.
    auto job = [op = context.bundle.assets, id] { return op->refresh_metadata(id); };
    auto record =
        co_await base::run_blocking(*context.blocking, std::move(job), "assets::metadata");
    if (!record.ok()) co_return std::move(record).error();
    http::JsonApiDocument document;
    document.data = data::metadata_resource(*record);
    co_return jsonapi_reply(document);
}

}  // namespace tavo::engine::handlers::assets
