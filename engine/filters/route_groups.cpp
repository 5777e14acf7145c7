/*
 * Builds the route tables of the engine's HTTP groups and the typed readers of their query
 * strings. A group function moves its context and handlers into shared constant storage and joins
 * its routes. A route is a chain of filters that match the method and path, check and read the
 * request, and pass the extracted values on to one handler. The order of filters in a chain
 * therefore decides both which refusal a client gets and the order of the handler's arguments. The
 * ingest group is also wrapped in a node that rewrites some of its rejections.
 */
#include "engine/filters/route_groups.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "engine/http/handlers.hpp"
#include "engine/http/json_reader.hpp"

namespace tavo::engine::filters {

using http::any_of;
using http::BoxedFilter;
using http::end;
using http::jsonapi_content_type;
using http::jsonapi_document_body;
using http::Method;
using http::method;
using http::param;
using http::route;
using http::segment;
using http::text_header;
using U = base::Uuid;

// Gives a 501 that names the handler: not_built("cover") says "cover is not implemented yet".
http::HttpError not_built(std::string_view handler) {
    return http::HttpError(501, fmt::format("{} is not implemented yet", handler));
}

namespace {

// What a route lambda captures by value. A copy costs two shared pointers, so all routes of a
// group work on one context and one handler set. Both are const, so a handler gets the context as
// a constant reference and can't replace its members.
template <typename H, typename C>
struct Bound {
    std::shared_ptr<const C> context;
    std::shared_ptr<const H> handlers;
};

// The end of a path: nothing left, or a single "/" after the last segment
// ("/assets/{id}/" is "/assets/{id}", "/assets/{id}//" is no match).
struct PathEnd {
    using Out = std::tuple<>;
    static constexpr http::FilterKind kind = http::FilterKind::Path;
    http::FilterStatus apply(http::Request& request, std::optional<Out>& out,
                             http::Rejection& rejection) const {
        const auto path = request.path();
        // In "/assets/7/" the last slash is at index 9 of 10 characters, so 9 + 1 equals the size
        // and the path ends there. "/assets/7//" has 11 characters, two of them still unread, and
        // fails. The size is compared first, so back() is not reached for an empty path.
        const bool trailing_slash = request.path_pos() + 1 == path.size() && path.back() == '/';
        if (!request.path_done() && !trailing_slash) {
            rejection = http::Rejection::not_found();
            return http::FilterStatus::Reject;
        }
        out.emplace();
        return http::FilterStatus::Pass;
    }
};

// POST /ingest's body read straight into the import request as it streams (a whole card's
// request would take several times its size as a document tree); the rejection
// "JsonApiBodyError" when it is no JSON:API document, as for any other route.
struct IngestBodyFilter {
    using Out = std::tuple<engine::ingest::IngestBody>;
    static constexpr http::FilterKind kind = http::FilterKind::Other;
    http::FilterStatus apply(http::Request& request, std::optional<Out>& out,
                             http::Rejection& rejection) const {
        // The filter can't decide without the body, and NeedBody tells the caller to load it.
        // Reading request.body() before that would judge a body that has not arrived.
        if (!request.body_loaded()) return http::FilterStatus::NeedBody;
        // This reader does not go through the document body filter, so the HTTP layer's nesting
        // limit has to be handed to it here.
        auto body = engine::ingest::read_ingest_body(request.body(),
                                                     static_cast<std::size_t>(http::kMaxJsonDepth));
        if (!body.ok()) {
            // The reader's own reason is dropped and the rejection carries only the fixed name,
            // which matches what the comment above promises for other routes.
            rejection = http::Rejection::custom(std::string(http::kJsonApiBodyError));
            return http::FilterStatus::Reject;
        }
        out.emplace(std::move(*body));
        return http::FilterStatus::Pass;
    }
};

// A decimal number read straight into single precision (reading a double first would round
// twice): an optional sign, digits with an optional fraction and exponent, or the words
// for infinity and not-a-number in any case. A value beyond the type's range reads as
// infinity (or zero), as a float literal would, rather than failing.
std::optional<float> parse_f32(std::string_view text) {
    // from_chars takes a minus sign but no plus, so a single plus is removed first: "+1.5" becomes
    // "1.5". "+-1" and "++1" keep theirs and are refused below; without the look at the second
    // character "+-1" would read as -1. A lone "+" is also kept, and refused.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    float value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "0.5x" stops at the x and is refused. A number out of range
    // still has ptr at its end, so it passes this test and is dealt with next.
    if (ptr != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched when it is out of range, so strtof is asked for
        // the result: 1e50 comes back as infinity. It needs a terminated string, which a view
        // doesn't promise, hence the copy.
        const std::string copy(text);
        return std::strtof(copy.c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// The ingest group: a path under "ingest" that no ingest route takes is refused for its
// method, since every ingest route checks the method before the path; other paths are left
// to the other groups as the routes found them.
class IngestGroupNode final : public http::FilterNode {
  public:
    // Takes over the joined ingest routes; both precheck() and apply() pass the request to them
    // first and then look at what came back.
    explicit IngestGroupNode(BoxedFilter routes) : m_routes(std::move(routes)) {}

    // Gives an early rejection or nullopt when there is none to give. The path position is left as
    // it was found, and the rejection is translated by the same rule for ingest paths that apply()
    // uses, so a change to that rule belongs in both.
    std::optional<http::Rejection> precheck(http::Request& request) const override {
        const auto start = request.path_pos();
        // Asked before the routes run, because the answer depends on the next unread segment and
        // the routes move that position.
        const bool under_ingest = is_under_ingest(request);
        auto rejection = m_routes.precheck(request);
        // The routes may have consumed segments while matching. Without this reset a later apply()
        // would start in the middle of the path, and is_under_ingest() would look at the wrong
        // segment.
        request.set_path_pos(start);
        // A not-found for "/ingest/a/b" leaves as method-not-allowed, while one for "/projects"
        // stays not-found, so that another group can still take the request.
        if (rejection && under_ingest && rejection->is_not_found())
            return http::Rejection::method_not_allowed();
        // Answered by apply(), as the route's own error.
        if (rejection && refused_path(*rejection)) return std::nullopt;
        return rejection;
    }

    // Runs the routes and passes replies through untouched. Of the rejections, a not-found under
    // ingest becomes method-not-allowed, a refused path becomes a finished 400 reply, and the rest
    // go on unchanged.
    boost::asio::awaitable<http::Outcome> apply(http::Request& request) const override {
        // Has to be read before the co_await, for the same reason as in precheck(): afterwards the
        // path position may have moved.
        const bool under_ingest = is_under_ingest(request);
        auto outcome = co_await m_routes.apply(request);
        if (under_ingest && !outcome.is_reply() && outcome.rejection().is_not_found())
            co_return http::Outcome(http::Rejection::method_not_allowed());
        // A path of the query that the request-path check refused is answered as the routes
        // always answered it: a JSON:API error naming the field and the reason.
        if (!outcome.is_reply() && refused_path(outcome.rejection())) {
            // preferred() can't be null here, since refused_path() has just tested the same
            // rejection. Its detail becomes the text of the error.
            co_return http::Outcome(http::reply_jsonapi_result(
                base::Error(outcome.rejection().preferred()->detail, 400)));
        }
        co_return outcome;
    }

    // Adds nothing of its own, so the descriptions list the wrapped routes as if the node were not
    // there.
    void describe(std::vector<http::RouteDescription>& out) const override {
        m_routes.describe(out);
    }

  private:
    // Only a query error with a 400 of its own carries its reason: a refused path.
    static bool refused_path(const http::Rejection& rejection) {
        const auto* cause = rejection.preferred();
        // The null test comes first because a rejection may have no preferred cause. A query error
        // without a detail is not counted as a refused path and keeps its usual answer.
        return cause != nullptr && cause->kind == http::RejectionKind::InvalidQuery &&
               !cause->detail.empty();
    }
    static bool is_under_ingest(http::Request& request) {
        // Peeking leaves the segment unread for the routes. A path with no segment left is not
        // under ingest.
        const auto first = request.peek_segment();
        return first && *first == "ingest";
    }
    BoxedFilter m_routes;
};

using http::path_fields;
using http::PathField;
using http::PathPlace::Body;
using http::PathPlace::Query;

// The paths each route's body or query names, and a request that names one: what the door
// checks for every route (see PathField).
constexpr PathField kProjectCreatePaths[] = {
    {Body, "path",
     R"({"data":{"type":"project","id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
     R"("attributes":{"name":"W","path":$P,"generate_previews":false}}})",
     0}};
// A new location is refused as "not an existing folder" by the update itself.
constexpr PathField kProjectUpdatePaths[] = {
    {Body, "path",
     R"({"data":{"type":"project","id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
     R"("attributes":{"path":$P}}})",
     400}};
// The destinations are a map keyed by asset id, so the field name contains the very id that the
// sample body uses as key. Change one and the other has to follow.
constexpr PathField kMoveCopyPaths[] = {
    {Body, "asset_ids_destinations.00000000-0000-4000-8000-000000000002",
     R"({"data":{"type":"movecopy","id":"00000000-0000-4000-8000-000000000002",)"
     R"("attributes":{"is_copy":true,"asset_ids_destinations":)"
     R"({"00000000-0000-4000-8000-000000000002":$P}}}})",
     0}};
constexpr PathField kAssetMovePaths[] = {
    {Body, "data[0].path",
     R"({"data":[{"type":"asset","id":"00000000-0000-4000-8000-000000000002",)"
     R"("attributes":{"path":$P}}]})",
     0}};
constexpr PathField kSummarizeImportPaths[] = {
    {Body, "catalog_path", R"({"catalog_path":$P})", 404}};
constexpr PathField kIngestListPaths[] = {{Query, "_path", "_path=$P", 404}};
constexpr PathField kIngestDirectoryPaths[] = {{Query, "_path", "_path=$P", 404}};
constexpr PathField kIngestDestinationPaths[] = {{Query, "_path", "_path=$P", 200}};
constexpr PathField kIngestSessionPaths[] = {{Query, "_path", "_path=$P", 404}};
// The photo a thumbnail or metadata request names, as a JSON:API document (in the query for
// the thumbnail).
#define TAVO_PHOTO_DOCUMENT                                                   \
    R"({"data":{"type":"asset","id":"00000000-0000-4000-8000-000000000002",)" \
    R"("attributes":{"path":$P}}})"
// The path is one level deeper than in the entries above: the value of "_asset" is a JSON
// document, and the path is a member of that document. That is why the place is QueryJson and not
// Query.
constexpr PathField kIngestThumbPaths[] = {
    {http::PathPlace::QueryJson, "path", "_asset=" TAVO_PHOTO_DOCUMENT, 404}};
// A photo that is not there is read as far as it goes: its metadata stays empty.
constexpr PathField kIngestMetadataPaths[] = {{Body, "path", TAVO_PHOTO_DOCUMENT, 200}};
#undef TAVO_PHOTO_DOCUMENT
// An import from a card to a new project: every path of the ingestion and of what it
// includes.
#define TAVO_INGESTION(source, destination, backup)                                      \
    R"({"data":[{"type":"ingest","id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"          \
    R"("attributes":{"source":)" source R"(,"destination":)" destination                 \
    R"(,"backup_destinations":[)" backup R"(],"copy_duplicates":false,"flatten":true},)" \
    R"("relationships":{"project":{"data":)"                                             \
    R"({"type":"project","id":"00000000-0000-4000-8000-000000000002"}}}}],"included":[)"
// Completes what TAVO_INGESTION begins. That macro ends with the "included" array still open; this
// one writes its single element and closes the array and the document, so the two form valid JSON
// only together and in this order.
#define TAVO_INCLUDED(kind, path)                                           \
    R"({"type":")" kind R"(","id":"00000000-0000-4000-8000-000000000002",)" \
    R"("attributes":{"name":"W","generate_previews":false,"path":)" path "}}]}"
// Each entry puts $P in one place and fixed absolute paths in the others, so the path in question
// is the only one that varies. The last three share a field name but differ in the kind of the
// included resource: project, asset and file.
constexpr PathField kIngestPaths[] = {
    {Body, "data[0].attributes.source",
     TAVO_INGESTION("$P", R"("/nowhere/b")", "") TAVO_INCLUDED("project", R"("/nowhere/c")"), 0},
    // A relative destination is a folder inside the new project's.
    {Body, "data[0].attributes.destination",
     TAVO_INGESTION(R"("/nowhere/a")", "$P", "") TAVO_INCLUDED("project", R"("/nowhere/c")"), 0,
     true},
    {Body, "data[0].attributes.backup_destinations[0]",
     TAVO_INGESTION(R"("/nowhere/a")", R"("/nowhere/b")", "$P")
         TAVO_INCLUDED("project", R"("/nowhere/c")"),
     0},
    {Body, "included[0].attributes.path",
     TAVO_INGESTION(R"("/nowhere/a")", R"("/nowhere/b")", "") TAVO_INCLUDED("project", "$P"), 0},
    {Body, "included[0].attributes.path",
     TAVO_INGESTION(R"("/nowhere/a")", R"("/nowhere/b")", "") TAVO_INCLUDED("asset", "$P"), 0},
    {Body, "included[0].attributes.path",
     TAVO_INGESTION(R"("/nowhere/a")", R"("/nowhere/b")", "") TAVO_INCLUDED("file", "$P"), 0},
};
#undef TAVO_INCLUDED
#undef TAVO_INGESTION

}  // namespace

// Every route lambda keeps the group's context and handler set alive; the handler's
// coroutine reads the context through the reference it is given.
#define TAVO_ROUTE_TO(member, ...)                                                        \
    to([b](auto&&... values) -> Task {                                                    \
        return b.handlers->member(*b.context, std::forward<decltype(values)>(values)...); \
    })

// An absent flag stays unset; no default is chosen at this point. A value that get_bool refuses
// ends the reading with its error, as in the other query readers here.
base::Result<CreateQuery> CreateQuery::from_query(const http::QueryParams& q) {
    CreateQuery out;
    TAVO_TRY(out.skip_disk_detect, q.get_bool("_skip_disk_detect"));
    return out;
}

base::Result<RescanQuery> RescanQuery::from_query(const http::QueryParams& q) {
    RescanQuery out;
    TAVO_TRY(const auto mode, q.get_string("mode"));
    // Without a mode the member keeps its initial value. A mode that is present must be one the
    // parser knows, otherwise its error is returned and the shortcut flag is not looked at.
    if (mode) {
        TAVO_TRY(out.mode, operators::parse_rescan_mode(*mode));
    }
    TAVO_TRY(out.shortcut, q.get_bool("shortcut"));
    return out;
}

// Joins the routes for projects. Handler arguments follow the filters: create gets the document
// before the host header, while log_ai_metadata gets the user agent before the document. Moving a
// filter in a chain therefore also means changing the handler's parameters.
BoxedFilter projects_routes(ProjectsContext context, ProjectsHandlers handlers) {
    // The arguments are moved into shared storage once; each route below then copies only the two
    // pointers.
    const Bound<ProjectsHandlers, ProjectsContext> b{
        std::make_shared<const ProjectsContext>(std::move(context)),
        std::make_shared<const ProjectsHandlers>(std::move(handlers))};
    // A small factory, called anew for each route, because every chain is built from a segment
    // filter of its own.
    auto s = [] { return segment("projects"); };
    // end() keeps a route from matching the start of a longer path. Without it GET
    // "/projects/{id}" would also take "/projects/{id}/assets", which comes later in the list.
    return any_of({
        route(method(Method::Get), s(), end()).TAVO_ROUTE_TO(all),
        route(method(Method::Get), s(), param(), end()).TAVO_ROUTE_TO(get),
        // The content type is checked before the body is read.
        route(method(Method::Post), s(), end(), path_fields(kProjectCreatePaths),
              jsonapi_content_type(), jsonapi_document_body(), text_header("host"),
              http::query<CreateQuery>())
            .TAVO_ROUTE_TO(create),
        route(method(Method::Patch), s(), param(), end(), path_fields(kProjectUpdatePaths),
              jsonapi_content_type(), jsonapi_document_body())
            .TAVO_ROUTE_TO(update),
        route(method(Method::Delete), s(), param(), end()).TAVO_ROUTE_TO(del),
        route(method(Method::Get), s(), param(), segment("assets"), end(), http::raw_query())
            .TAVO_ROUTE_TO(assets),
        route(method(Method::Get), s(), param(), segment("cover"), end()).TAVO_ROUTE_TO(cover),
        route(method(Method::Patch), s(), param(), segment("rescan"), end(),
              http::query<RescanQuery>())
            .TAVO_ROUTE_TO(rescan),
        route(method(Method::Put), s(), param(), segment("shoot_type"), end(),
              jsonapi_content_type(), jsonapi_document_body())
            .TAVO_ROUTE_TO(set_shoot_type),
        route(method(Method::Put), s(), param(), segment("active-asset"), end(),
              jsonapi_content_type(), jsonapi_document_body())
            .TAVO_ROUTE_TO(active_asset),
        route(method(Method::Patch), s(), param(), segment("metadata"), end(),
              jsonapi_content_type(), jsonapi_document_body())
            .TAVO_ROUTE_TO(batch_metadata),
        route(method(Method::Post), s(), param(), segment("ai_metadata"), end(),
              jsonapi_content_type(), text_header("user-agent"), jsonapi_document_body())
            .TAVO_ROUTE_TO(log_ai_metadata),
        route(method(Method::Post), s(), param(), segment("archive"), end()).TAVO_ROUTE_TO(archive),
        route(method(Method::Post), s(), param(), segment("movecopy"), end(),
              path_fields(kMoveCopyPaths), jsonapi_content_type(), jsonapi_document_body())
            .TAVO_ROUTE_TO(movecopy),
    });
}

// All three values are optional and stay unset when absent, but an id that is present and can't be
// read as a UUID refuses the whole query.
base::Result<PreviewQuery> PreviewQuery::from_query(const http::QueryParams& q) {
    PreviewQuery out;
    TAVO_TRY(out.style_id, q.get_uuid("style_id"));
    TAVO_TRY(out.model_id, q.get_uuid("model_id"));
    TAVO_TRY(out.active, q.get_bool("_active"));
    return out;
}

// The smallest size has no default here, unlike in IngestThumbQuery, so the handler can see
// whether the client gave one.
base::Result<ThumbQuery> ThumbQuery::from_query(const http::QueryParams& q) {
    ThumbQuery out;
    TAVO_TRY(out.min_size, q.get_u32("_min_size"));
    TAVO_TRY(out.style_id, q.get_uuid("style_id"));
    TAVO_TRY(out.model_id, q.get_uuid("model_id"));
    return out;
}

base::Result<HighlightsQuery> HighlightsQuery::from_query(const http::QueryParams& q) {
    HighlightsQuery out;
    TAVO_TRY(const auto text, q.get_string("undesirable_floor"));
    if (text) {
        // parse_f32 answers nullopt for text that is no number, and only present text gets this
        // far, so an empty result means bad input and not an absent value. "abc" is refused with a
        // message that quotes it; 1e50 is accepted as infinity.
        out.undesirable_floor = parse_f32(*text);
        if (!out.undesirable_floor)
            return base::Error::format(
                "invalid value `{}` for field `undesirable_floor`: expected a number", *text);
    }
    return out;
}

// Unset and false remain different: without "_trash" the handler receives no value, not a false
// one.
base::Result<DeleteQuery> DeleteQuery::from_query(const http::QueryParams& q) {
    DeleteQuery out;
    TAVO_TRY(out.should_trash, q.get_bool("_trash"));
    return out;
}

// The flag is passed on as it was given, and stays unset when "_check" is absent.
base::Result<FilesQuery> FilesQuery::from_query(const http::QueryParams& q) {
    FilesQuery out;
    TAVO_TRY(out.check, q.get_bool("_check"));
    return out;
}

// Joins the routes for photos. They close with PathEnd and not end(), so "/assets/{id}/thumb" and
// "/assets/{id}/thumb/" reach the same handler. The preview route begins with "projects", so this
// group has to be offered such paths as well as those under "assets".
BoxedFilter assets_routes(AssetsContext context, AssetsHandlers handlers) {
    const Bound<AssetsHandlers, AssetsContext> b{
        std::make_shared<const AssetsContext>(std::move(context)),
        std::make_shared<const AssetsHandlers>(std::move(handlers))};
    auto s = [] { return segment("assets"); };
    // The reads and changes of one photo are tried first, then the routes over lists of
    // photos.
    auto one = any_of({
        route(method(Method::Get), s(), param(), PathEnd{}, http::raw_query()).TAVO_ROUTE_TO(get),
        route(method(Method::Get), segment("projects"), param(), s(), param(), segment("preview"),
              PathEnd{}, http::query<PreviewQuery>())
            .TAVO_ROUTE_TO(preview),
        route(method(Method::Get), s(), param(), segment("thumb"), PathEnd{},
              http::query<ThumbQuery>())
            .TAVO_ROUTE_TO(thumb),
        route(method(Method::Get), s(), param(), segment("metadata"), PathEnd{})
            .TAVO_ROUTE_TO(metadata),
        route(method(Method::Patch), s(), param(), PathEnd{}, jsonapi_content_type(),
              jsonapi_document_body())
            .TAVO_ROUTE_TO(update),
        route(method(Method::Delete), s(), param(), PathEnd{}, http::query<DeleteQuery>())
            .TAVO_ROUTE_TO(del),
        route(method(Method::Get), s(), param(), segment("faces"), PathEnd{}, http::raw_query())
            .TAVO_ROUTE_TO(faces),
        route(method(Method::Get), s(), param(), segment("people"), PathEnd{})
            .TAVO_ROUTE_TO(people),
        route(method(Method::Get), s(), param(), segment("objects"), PathEnd{})
            .TAVO_ROUTE_TO(objects),
        route(method(Method::Get), s(), param(), segment("animals"), PathEnd{})
            .TAVO_ROUTE_TO(animals),
        route(method(Method::Post), s(), segment("files"), PathEnd{}, http::query<FilesQuery>(),
              jsonapi_content_type(), jsonapi_document_body())
            .TAVO_ROUTE_TO(files_multi),
        route(method(Method::Get), s(), param(), segment("duplicate-diagnostics"), PathEnd{})
            .TAVO_ROUTE_TO(duplicate_diagnostics),
    });
    // Both routes are POSTs told apart by a fixed second segment. For set_styles the length limit
    // stands ahead of the document filter, so it is applied before the body is read as a document.
    auto many = http::or_(
        route(method(Method::Post), s(), segment("move"), PathEnd{}, path_fields(kAssetMovePaths),
              jsonapi_content_type(), jsonapi_document_body())
            .TAVO_ROUTE_TO(move),
        route(method(Method::Post), s(), segment("style"), PathEnd{},
              http::content_length_limit(kSetStylesBodyLimit), jsonapi_content_type(),
              jsonapi_document_body())
            .TAVO_ROUTE_TO(set_styles));
    // The grouping decides the order only; a request that neither half takes leaves as a rejection
    // of the joined filter.
    return http::or_(std::move(one), std::move(many));
}

// Two ways to a face: by its id alone, with the raw query handed on for the handler to read, or by
// project and face for the preview, which takes no query.
BoxedFilter faces_routes(FacesContext context, FacesHandlers handlers) {
    const Bound<FacesHandlers, FacesContext> b{
        std::make_shared<const FacesContext>(std::move(context)),
        std::make_shared<const FacesHandlers>(std::move(handlers))};
    return any_of({
        route(method(Method::Get), segment("faces"), param(), end(), http::raw_query())
            .TAVO_ROUTE_TO(get),
        route(method(Method::Get), segment("projects"), param(), segment("faces"), param(),
              segment("preview"), end())
            .TAVO_ROUTE_TO(preview),
    });
}

// Joins the routes for the people of a project. Where a path names both, the handler gets the
// project's parameter first and the person's second. Both come from the same param() filter, so a
// handler that takes them in the wrong order need not fail to compile.
BoxedFilter people_routes(PeopleContext context, PeopleHandlers handlers) {
    const Bound<PeopleHandlers, PeopleContext> b{
        std::make_shared<const PeopleContext>(std::move(context)),
        std::make_shared<const PeopleHandlers>(std::move(handlers))};
    // The two factories keep the path prefix the same in all four routes; what differs is the
    // method and what follows.
    auto p = [] { return segment("projects"); };
    auto e = [] { return segment("people"); };
    return any_of({
        route(method(Method::Get), p(), param(), e(), param(), segment("faces"), end(),
              http::raw_query())
            .TAVO_ROUTE_TO(faces),
        route(method(Method::Patch), p(), param(), e(), param(), end(), jsonapi_content_type(),
              jsonapi_document_body())
            .TAVO_ROUTE_TO(update),
        route(method(Method::Get), p(), param(), e(), param(), end(), http::raw_query())
            .TAVO_ROUTE_TO(get),
        route(method(Method::Get), p(), param(), e(), end(), http::raw_query()).TAVO_ROUTE_TO(all),
    });
}

// Takes no context from the caller. An empty one is built below, since Bound and the route macro
// expect a context and pass it to every handler.
BoxedFilter lightroom_import_routes(LightroomHandlers handlers) {
    const Bound<LightroomHandlers, LightroomContext> b{
        std::make_shared<const LightroomContext>(),
        std::make_shared<const LightroomHandlers>(std::move(handlers))};
    auto l = [] { return segment("lightroom"); };
    // Both bodies are read as plain JSON, not as JSON:API documents, so there is no JSON:API
    // content type check in these chains. Only the summary has path_fields in front of its body.
    return http::or_(
        route(method(Method::Post), l(), segment("summarize_import"), end(),
              path_fields(kSummarizeImportPaths), http::json_body<Json>())
            .TAVO_ROUTE_TO(summarize_import),
        route(method(Method::Post), l(), segment("settings"), end(), http::json_body<Json>())
            .TAVO_ROUTE_TO(settings));
}

namespace {
// A required path of the query, checked as every path a request names is.
base::Result<base::RequestPath> required_path(const http::QueryParams& q, std::string_view key) {
    // A missing key is refused by required(). A key with an empty value counts as present and goes
    // on to the path check, which is why IngestDestinationsQuery does not use this helper.
    TAVO_TRY(const auto text, http::QueryParams::required(q.get_string(key), key));
    return base::parse_request_path(key, text);
}
}  // namespace

// The path is read first, so when several values are bad its error is the one returned. Without
// "_recursive" the listing is recursive; only an explicit false turns that off.
base::Result<IngestListQuery> IngestListQuery::from_query(const http::QueryParams& q) {
    TAVO_TRY(auto path, required_path(q, "_path"));
    TAVO_TRY(const auto recursive, q.get_bool("_recursive"));
    return IngestListQuery{std::move(path), recursive.value_or(true)};
}

// The path is the only value read, and it is required; other keys of the query play no part.
base::Result<IngestPathQuery> IngestPathQuery::from_query(const http::QueryParams& q) {
    TAVO_TRY(auto path, required_path(q, "_path"));
    return IngestPathQuery{std::move(path)};
}

base::Result<IngestDestinationsQuery> IngestDestinationsQuery::from_query(
    const http::QueryParams& q) {
    TAVO_TRY(const auto text, http::QueryParams::required(q.get_string("_path"), "_path"));
    // "_path=" gives a query without a path, while leaving the key out is an error from the line
    // above. The empty text has to be caught before the path check, which is only meant for a path
    // that was actually named.
    if (text.empty()) return IngestDestinationsQuery{std::nullopt};
    TAVO_TRY(auto path, base::parse_request_path("_path", text));
    return IngestDestinationsQuery{std::move(path)};
}

base::Result<IngestThumbQuery> IngestThumbQuery::from_query(const http::QueryParams& q) {
    IngestThumbQuery out;
    // The document stays a string at this stage. Only its presence is tested, so whoever uses
    // doc_str has to parse it and deal with text that is no valid document.
    TAVO_TRY(out.doc_str, http::QueryParams::required(q.get_string("_asset"), "_asset"));
    TAVO_TRY(const auto min_size, q.get_u32("_min_size"));
    // Without "_min_size" the value is 500, so the handler can't tell an absent size from an
    // explicit 500.
    out.min_size = min_size.value_or(500);
    return out;
}

base::Result<IngestStartQuery> IngestStartQuery::from_query(const http::QueryParams& q) {
    IngestStartQuery out;
    TAVO_TRY(const auto check, q.get_bool("_check_available_space"));
    // The check for space is on unless the client sends an explicit false.
    out.check_available_space = check.value_or(true);
    return out;
}

base::Result<IngestSessionsQuery> IngestSessionsQuery::from_query(const http::QueryParams& q) {
    TAVO_TRY(auto path, required_path(q, "_path"));
    TAVO_TRY(const auto recursive, q.get_bool("_recursive"));
    TAVO_TRY(const auto gap, q.get_i64("_time_gap_minutes"));
    // Absent values are filled in here: recursive, and a gap of 120 minutes. The gap is read as a
    // signed number and no range is tested in this reader, so the code that uses it must cope with
    // zero and below.
    return IngestSessionsQuery{std::move(path), recursive.value_or(true), gap.value_or(120)};
}

// Joins the ingest routes and returns them inside the node that corrects their rejections. The
// routes use PathEnd, so one closing slash is accepted, also after "/ingest" itself.
BoxedFilter ingest_routes(IngestContext context, IngestHandlers handlers) {
    const Bound<IngestHandlers, IngestContext> b{
        std::make_shared<const IngestContext>(std::move(context)),
        std::make_shared<const IngestHandlers>(std::move(handlers))};
    auto i = [] { return segment("ingest"); };
    // The GETs that walk a folder, read a file the query names, stop or resume an import:
    // an <img> or <script> of any page could send them, so only the window and the user's
    // programs reach them. The path is matched first, so another path still answers 404 or 405.
    auto only_ours = [] { return http::window_or_program(); };
    // Where only_ours() is used, it stands after the path but before path_fields and the query, so
    // a caller that is turned away never has its query read. Keep that order when adding a GET
    // that touches the disk. The POST route sets its body limit before IngestBodyFilter, because a
    // limit placed after the filter would come too late for it.
    auto group = any_of({
        route(method(Method::Get), i(), segment("list"), PathEnd{}, only_ours(),
              path_fields(kIngestListPaths), http::query<IngestListQuery>())
            .TAVO_ROUTE_TO(list),
        route(method(Method::Get), i(), segment("directory_list"), PathEnd{}, only_ours(),
              path_fields(kIngestDirectoryPaths), http::query<IngestPathQuery>())
            .TAVO_ROUTE_TO(directory_list),
        route(method(Method::Get), i(), segment("thumb"), PathEnd{}, only_ours(),
              path_fields(kIngestThumbPaths), http::query<IngestThumbQuery>())
            .TAVO_ROUTE_TO(thumb),
        route(method(Method::Patch), i(), segment("metadata"), PathEnd{},
              path_fields(kIngestMetadataPaths), jsonapi_content_type(), jsonapi_document_body())
            .TAVO_ROUTE_TO(metadata),
        // A bad body is answered before a bad query. A whole card's request is far larger
        // than any other route's body (a 200,000-photo card fits), so it has a bound of its own.
        route(method(Method::Post), i(), PathEnd{}, path_fields(kIngestPaths),
              jsonapi_content_type(), http::body_limit(kIngestBodyLimit), IngestBodyFilter{},
              http::query<IngestStartQuery>())
            .TAVO_ROUTE_TO(ingest),
        route(method(Method::Get), i(), param(), segment("resume"), PathEnd{}, only_ours())
            .TAVO_ROUTE_TO(resume),
        route(method(Method::Get), i(), segment("incomplete"), PathEnd{}).TAVO_ROUTE_TO(incomplete),
        route(method(Method::Delete), i(), param(), PathEnd{}).TAVO_ROUTE_TO(del),
        route(method(Method::Get), i(), param(), segment("stop"), PathEnd{}, only_ours())
            .TAVO_ROUTE_TO(stop),
        route(method(Method::Get), i(), segment("destinations"), PathEnd{}, only_ours(),
              path_fields(kIngestDestinationPaths), http::query<IngestDestinationsQuery>())
            .TAVO_ROUTE_TO(destinations),
        route(method(Method::Get), i(), segment("sessions"), PathEnd{}, only_ours(),
              path_fields(kIngestSessionPaths), http::query<IngestSessionsQuery>())
            .TAVO_ROUTE_TO(sessions),
    });
    // The wrapper must go around the joined group and not around single routes: a not-found from
    // one route only means that the next should be tried, and it may be rewritten only once all
    // have declined.
    return BoxedFilter(std::make_shared<const IngestGroupNode>(std::move(group)));
}

// Joins two sets of paths: duplicate groups inside a project, and the detection settings under
// "config". For the first set the handler gets the project's parameter and then the group's, in
// path order.
BoxedFilter duplicates_routes(DuplicatesContext context, DuplicatesHandlers handlers) {
    const Bound<DuplicatesHandlers, DuplicatesContext> b{
        std::make_shared<const DuplicatesContext>(std::move(context)),
        std::make_shared<const DuplicatesHandlers>(std::move(handlers))};
    auto dup = [] { return segment("duplicates"); };
    auto config = [] { return segment("config"); };
    // The two settings routes share one path and differ by method. The PATCH has filters for the
    // content type and the document, while the GET ends with the path and passes nothing but the
    // context.
    return any_of({
        route(method(Method::Put), segment("projects"), param(), dup(), param(), segment("primary"),
              end(), jsonapi_content_type(), jsonapi_document_body())
            .TAVO_ROUTE_TO(change_primary),
        route(method(Method::Delete), segment("projects"), param(), dup(), param(), end())
            .TAVO_ROUTE_TO(delete_group),
        route(method(Method::Patch), config(), segment("duplicate-detection"), end(),
              jsonapi_content_type(), jsonapi_document_body())
            .TAVO_ROUTE_TO(config_patch),
        route(method(Method::Get), config(), segment("duplicate-detection"), end())
            .TAVO_ROUTE_TO(config_get),
    });
}

// Reads and changes the ranking settings on one path, told apart by method. The first segment is
// also used by the duplicates group, so a "config" path that matches neither route here may still
// belong there.
BoxedFilter learn2rank_routes(Learn2rankContext context, Learn2rankHandlers handlers) {
    const Bound<Learn2rankHandlers, Learn2rankContext> b{
        std::make_shared<const Learn2rankContext>(std::move(context)),
        std::make_shared<const Learn2rankHandlers>(std::move(handlers))};
    return http::or_(route(method(Method::Get), segment("config"), segment("learn2rank"), end())
                         .TAVO_ROUTE_TO(config_get),
                     route(method(Method::Patch), segment("config"), segment("learn2rank"), end(),
                           jsonapi_content_type(), jsonapi_document_body())
                         .TAVO_ROUTE_TO(config_patch));
}

// The group is a single route, so it is returned without any_of. The handler gets the project's
// parameter and then the parsed query; a floor that is no number is refused by HighlightsQuery
// before the handler is called.
BoxedFilter highlights_route(HighlightsContext context, HighlightsHandlers handlers) {
    const Bound<HighlightsHandlers, HighlightsContext> b{
        std::make_shared<const HighlightsContext>(std::move(context)),
        std::make_shared<const HighlightsHandlers>(std::move(handlers))};
    return route(method(Method::Get), segment("projects"), param(), segment("highlights"), end(),
                 http::query<HighlightsQuery>())
        .TAVO_ROUTE_TO(highlights);
}

// Opens the analytics session over a WebSocket. As in lightroom_import_routes, the context is
// built empty because the caller has none to give.
BoxedFilter analytics_ws_route(AnalyticsWsHandlers handlers) {
    const Bound<AnalyticsWsHandlers, AnalyticsWsContext> b{
        std::make_shared<const AnalyticsWsContext>(),
        std::make_shared<const AnalyticsWsHandlers>(std::move(handlers))};
    // The upgrade filter comes last, so it is only consulted for a GET whose path matched in full.
    return route(method(Method::Get), segment("analytics_ws"), end(), http::ws_upgrade())
        .TAVO_ROUTE_TO(session);
}

}  // namespace tavo::engine::filters
