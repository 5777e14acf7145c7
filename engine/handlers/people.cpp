/*
 * Serves the people of a project through three reads and one rename, which handlers() gathers into
 * the table the router calls. Each read packs its ids, the query and a copy of the operator bundle
 * into a job, and answer_blocking_document runs it on the blocking pool and answers with its
 * document or error. The rename checks the request body before it takes a worker, stores the
 * change in a pool job, and announces it only once that job has succeeded.
 */
#include "engine/handlers/people.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "data/person_update.hpp"
#include "engine/handlers/asset_document.hpp"
#include "engine/handlers/blocking_document.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/jsonapi_query.hpp"
#include "engine/http/reply.hpp"
#include "engine/sse/asset_events.hpp"

namespace tavo::engine::handlers::people {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::people";

using Document = http::JsonApiDocument;

// The caller must keep the returned span in a named variable: a discarded one would close at once
// and cover none of the work.
base::log::Span handler_span(const char* name, base::log::Fields fields) {
    return base::log::Span(base::log::Level::Info, kTarget, name, std::move(fields));
}

}  // namespace

filters::PeopleHandlers handlers() {
    filters::PeopleHandlers h;
    h.faces = faces;
    h.update = update;
    h.get = get;
    h.all = all;
    return h;
}

// `context` is held by reference across the wait, so the caller keeps it alive until the task
// ends; the ids and the query are the coroutine's own copies.
filters::Task all(const filters::PeopleContext& context, base::Uuid project_id, std::string query) {
    // The return type is spelled out because the lambda returns a Document at its end but an error
    // from TAVO_TRY. The span opens inside the job, so it lives on the worker's stack and covers
    // the database read.
    auto job = [bundle = context.bundle, project_id, query]() -> base::Result<Document> {
        auto span =
            handler_span("all", {{"project_id", project_id.to_hyphenated()}, {"_query", query}});
        TAVO_TRY(const auto persons, bundle.people->all_with_counts(project_id));
        Document document;
        document.data = person_resources(persons);
        return document;
    };
    co_return co_await answer_blocking_document(*context.blocking, std::move(job), "people::all");
}

filters::Task get(const filters::PeopleContext& context, base::Uuid project_id,
                  base::Uuid person_id, std::string query) {
    auto job = [bundle = context.bundle, project_id, person_id, query]() -> base::Result<Document> {
        auto span = handler_span("get", {{"project_id", project_id.to_hyphenated()},
                                         {"person_id", person_id.to_hyphenated()},
                                         {"query", query}});
        const auto parsed = http::JsonApiQuery::parse_or_empty(query);
        // Read before the faces, so a failed person lookup ends the request without the second
        // query.
        TAVO_TRY(const auto person, bundle.people->get_with_count(project_id, person_id));
        std::vector<data::Resource> included;
        // Only the exact name "faces" counts here; other included names change nothing in the
        // reply.
        if (parsed.include && std::find(parsed.include->begin(), parsed.include->end(), "faces") !=
                                  parsed.include->end()) {
            TAVO_TRY(const auto face_list, bundle.people->faces_for_person(project_id, person_id));
            append_face_resources(included, face_list);
        }
        Document document;
        document.data = person_resource(person);
        // `included` stays unset when there is nothing to put in it, so a person without faces
        // gets the same document whether or not faces were asked for.
        if (!included.empty()) document.included = std::move(included);
        return document;
    };
    co_return co_await answer_blocking_document(*context.blocking, std::move(job), "people::get");
}

filters::Task faces(const filters::PeopleContext& context, base::Uuid project_id,
                    base::Uuid person_id, std::string query) {
    auto job = [bundle = context.bundle, project_id, person_id, query]() -> base::Result<Document> {
        auto span = handler_span("faces", {{"project_id", project_id.to_hyphenated()},
                                           {"person_id", person_id.to_hyphenated()},
                                           {"query", query}});
        // Called for its error alone: a failed lookup ends the request here, where an empty face
        // list could otherwise pass for a valid answer.
        TAVO_TRY_VOID(bundle.people->get(project_id, person_id));
        TAVO_TRY(const auto face_list, bundle.people->faces_for_person(project_id, person_id));
        const auto parsed = http::JsonApiQuery::parse_or_empty(query);
        std::vector<data::Resource> included;
        if (parsed.include) {
            included = get_face_includes(*bundle.assets, *bundle.faces, face_list, *parsed.include);
        }
        Document document;
        document.data = face_resources(face_list);
        if (!included.empty()) document.included = std::move(included);
        return document;
    };
    co_return co_await answer_blocking_document(*context.blocking, std::move(job), "people::faces");
}

filters::Task update(const filters::PeopleContext& context, base::Uuid project_id,
                     base::Uuid person_id, http::JsonApiDocument document) {
    auto span = handler_span("update", {{"project_id", project_id.to_hyphenated()},
                                        {"person_id", person_id.to_hyphenated()}});
    if (!document.has_data())
        co_return http::HttpError(400, "Request document has no data attribute");
    // `data` can hold something other than one resource, such as a list; get_if then gives null
    // and the request ends with 400.
    const auto* resource = std::get_if<data::Resource>(&document.data);
    if (resource == nullptr) {
        co_return http::HttpError(400, "Expected a single data value in JSON:API request");
    }
    auto parsed = data::PersonUpdate::from_resource(*resource);
    if (!parsed.ok()) {
        // A resource of the wrong type conflicts with the URL and gets 409, as an id mismatch does
        // below; other parse failures get 400. The parse error is kept beneath the HTTP error as
        // its cause.
        const unsigned status =
            parsed.error().kind() == data::ResourceError::Kind::InvalidType ? 409 : 400;
        co_return http::RouteError(parsed.error().to_error())
            .context(http::HttpError(status, "Failed to parse person resource"));
    }
    // The store call below receives the project and the change but not `person_id`, so this
    // comparison is what ties the write to the person in the URL. It must also come before
    // `parsed` is moved into the job.
    if (parsed->id != person_id) {
        co_return http::HttpError(409, "Resource id doesn't match id given in URL");
    }
    auto job = [people = context.bundle.people, project_id, change = std::move(*parsed)] {
        return people->update(project_id, change);
    };
    auto stored = co_await base::run_blocking(*context.blocking, std::move(job), "people::update");
    // Returning here keeps a failed write from being announced. The event below carries the stored
    // row's name and face, not the values the request sent.
    if (!stored.ok()) co_return std::move(stored).error();
    // Sent on every successful update, a request without a name included.
    sse::notify_person_updated(*context.notifier, project_id, stored->id, stored->name,
                               stored->display_face_id);
    co_return http::Reply::empty(204);
}

}  // namespace tavo::engine::handlers::people
