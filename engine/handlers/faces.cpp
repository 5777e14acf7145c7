/*
 * Answers requests about a single face by turning a stored face into a JSON:API document or a JPEG
 * reply. The lookup in get is packed into a job that answer_blocking_document runs with the
 * context's blocking pool, so the handler only awaits the outcome. preview awaits the face store
 * directly and builds its reply by hand, because its body is image bytes rather than a document.
 */
#include "engine/handlers/faces.hpp"

#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/handlers/asset_document.hpp"
#include "engine/handlers/blocking_document.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/jsonapi_query.hpp"
#include "engine/http/reply.hpp"
#include "image/util.hpp"

namespace tavo::engine::handlers::faces {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::faces";

}  // namespace

filters::FacesHandlers handlers() {
    filters::FacesHandlers h;
    h.get = get;
    h.preview = preview;
    return h;
}

filters::Task get(const filters::FacesContext& context, base::Uuid face_id, std::string query) {
    // The job holds its own copies of the bundle, id and query, so it does not depend on the
    // handler's parameters while it runs.
    auto job = [bundle = context.bundle, face_id, query]() -> base::Result<http::JsonApiDocument> {
        base::log::Span span(base::log::Level::Info, kTarget, "get",
                             {{"face_id", face_id.to_hyphenated()}, {"query", query}});
        const auto parsed = http::JsonApiQuery::parse_or_empty(query);
        // A failed lookup leaves the job here with its error, before any includes are gathered.
        TAVO_TRY(const data::Face face, bundle.faces->get(face_id));
        std::vector<data::Resource> included;
        if (parsed.include) {
            // get_face_includes works on a list, so the single face is wrapped in one.
            const std::vector<data::Face> one{face};
            included = get_face_includes(*bundle.assets, *bundle.faces, one, *parsed.include);
        }
        http::JsonApiDocument document;
        document.data = face.serialize();
        // With nothing to include the member stays unset instead of becoming an empty list.
        if (!included.empty()) document.included = std::move(included);
        return document;
    };
    co_return co_await answer_blocking_document(*context.blocking, std::move(job), "faces::get");
}

filters::Task preview(const filters::FacesContext& context, base::Uuid project_id,
                      base::Uuid face_id) {
    base::log::Span span(
        base::log::Level::Info, kTarget, "preview",
        {{"project_id", project_id.to_hyphenated()}, {"face_id", face_id.to_hyphenated()}});
    auto jpeg = co_await context.bundle.faces->preview(project_id, face_id);
    if (!jpeg.ok()) co_return std::move(jpeg).error();
    // The size is read from the finished JPEG itself, so the two size headers describe the bytes
    // sent. Bytes whose size cannot be read end in an error, not in a reply without those headers.
    auto size = image::jpeg_size(*jpeg);
    if (!size.ok()) co_return std::move(size).error();
    http::Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("Content-Type", "image/jpeg");
    reply.headers.emplace_back("Content-Width", std::to_string(size->width));
    reply.headers.emplace_back("Content-Height", std::to_string(size->height));
    reply.body.assign(jpeg->begin(), jpeg->end());
    co_return reply;
}

}  // namespace tavo::engine::handlers::faces
