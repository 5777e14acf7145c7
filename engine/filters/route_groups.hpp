#pragma once
// The route groups of the engine's HTTP interface, each built once at start-up from the
// shared handles it captures, and the handlers each route reaches.
//
// A group's handlers are a set of callables, one per route, taking the group's captured
// handles and the values the route extracted, in filter order. The domains fill in their
// own; a handler whose domain is not built yet answers 501 with a JSON:API error document.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/request_path.hpp"
#include "base/uuid.hpp"
#include "capabilities/capabilities.hpp"
#include "cloud/auth_store.hpp"
#include "engine/cache/image_caches.hpp"
#include "engine/http/filter.hpp"
#include "engine/ingest/ingest_request.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "feature-flags/feature_flags.hpp"
#include "feature-flags/features.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}

namespace tavo::engine::filters {

using Task = boost::asio::awaitable<http::RouteResult>;
using http::Json;
using http::JsonApiDocument;
using http::WsUpgrade;
using operators::EventSender;
using operators::OperatorBundle;

// A query string as its handler reads it; decoding the route's fields is the handler's.
struct RawQuery {
    http::QueryParams params;
    static base::Result<RawQuery> from_query(const http::QueryParams& q) { return RawQuery{q}; }
};

// The two shared handles that the configuration, highlights, miscellaneous and edit
// routes receive: the engine's feature flags and capabilities.
struct SharedPair {
    feature_flags::FeatureFlags feature_flags;
    std::shared_ptr<capabilities::Capabilities> capabilities;
};

// The answer of a handler whose domain is not built yet: 501, never 500 (which would file
// a crash report).
http::HttpError not_built(std::string_view handler);

// A handler of the given signature that answers not_built(name).
template <typename Context, typename... Args>
std::function<Task(const Context&, Args...)> not_built_handler(std::string name) {
    return [name = std::move(name)](const Context&, Args...) -> Task {
        co_return http::RouteResult(not_built(name));
    };
}

// ---- table P ------------------------------------------------------------------------

struct ProjectsContext {
    OperatorBundle bundle;
    cloud::AuthStore auth;
    std::shared_ptr<EventSender> events;
    // Where the handlers run their database and file work.
    std::shared_ptr<base::BlockingPool> blocking;
    // Where the projects handlers send their server-sent events.
    std::shared_ptr<const sse::SseNotifier> notifier;
};
// The options of POST /projects. Other keys are ignored; `_skip_disk_detect` given twice,
// or as anything but "true" or "false", rejects the request as an invalid query.
struct CreateQuery {
    std::optional<bool> skip_disk_detect;  // `_skip_disk_detect`
    static base::Result<CreateQuery> from_query(const http::QueryParams& q);
};
// The options of PATCH /projects/{id}/rescan: `mode` ("force", "update" or "rederive",
// exactly) and `shortcut` ("true" or "false"). Other keys are ignored; a listed key given
// twice, or a value it does not take, rejects the request as an invalid query.
struct RescanQuery {
    std::optional<operators::RescanKind> mode;
    std::optional<bool> shortcut;
    static base::Result<RescanQuery> from_query(const http::QueryParams& q);
};
struct ProjectsHandlers {
    using C = ProjectsContext;
    using U = base::Uuid;
    std::function<Task(const C&)> all = not_built_handler<C>("projects::all");
    std::function<Task(const C&, U)> get = not_built_handler<C, U>("projects::get");
    // body, Host header, query
    std::function<Task(const C&, JsonApiDocument, std::string, CreateQuery)> create =
        not_built_handler<C, JsonApiDocument, std::string, CreateQuery>("projects::create");
    std::function<Task(const C&, U, JsonApiDocument)> update =
        not_built_handler<C, U, JsonApiDocument>("projects::update");
    std::function<Task(const C&, U)> del = not_built_handler<C, U>("projects::delete");
    // project, the raw query string
    std::function<Task(const C&, U, std::string)> assets =
        not_built_handler<C, U, std::string>("projects::assets");
    std::function<Task(const C&, U)> cover = not_built_handler<C, U>("projects::cover");
    std::function<Task(const C&, U, RescanQuery)> rescan =
        not_built_handler<C, U, RescanQuery>("projects::rescan");
    std::function<Task(const C&, U, JsonApiDocument)> set_shoot_type =
        not_built_handler<C, U, JsonApiDocument>("projects::set_shoot_type");
    std::function<Task(const C&, U, JsonApiDocument)> active_asset =
        not_built_handler<C, U, JsonApiDocument>("projects::active_asset");
    std::function<Task(const C&, U, JsonApiDocument)> batch_metadata =
        not_built_handler<C, U, JsonApiDocument>("projects::batch_metadata");
    // user-agent header, body
    std::function<Task(const C&, U, std::string, JsonApiDocument)> log_ai_metadata =
        not_built_handler<C, U, std::string, JsonApiDocument>("projects::log_ai_metadata");
    std::function<Task(const C&, U)> archive = not_built_handler<C, U>("projects::archive");
    std::function<Task(const C&, U, JsonApiDocument)> movecopy =
        not_built_handler<C, U, JsonApiDocument>("projects::movecopy");
};
http::BoxedFilter projects_routes(ProjectsContext context, ProjectsHandlers handlers = {});

// ---- table A ------------------------------------------------------------------------

struct AssetsContext {
    OperatorBundle bundle;
    // Where the handlers run their database and file work.
    std::shared_ptr<base::BlockingPool> blocking;
    // The image caches previews and thumbnails come from; unset: the process-wide ones.
    std::optional<cache::ImageCaches> caches = std::nullopt;
};

// The typed queries of the assets routes. Keys not listed are ignored; a listed key given
// twice, or a value that does not read as its type, rejects the request as an invalid
// query.
struct PreviewQuery {
    std::optional<base::Uuid> style_id;
    std::optional<base::Uuid> model_id;
    std::optional<bool> active;  // `_active`
    static base::Result<PreviewQuery> from_query(const http::QueryParams& q);
};
struct ThumbQuery {
    std::optional<std::uint32_t> min_size;  // `_min_size`
    std::optional<base::Uuid> style_id;
    std::optional<base::Uuid> model_id;
    static base::Result<ThumbQuery> from_query(const http::QueryParams& q);
};
struct DeleteQuery {
    std::optional<bool> should_trash;  // `_trash`
    static base::Result<DeleteQuery> from_query(const http::QueryParams& q);
};
struct FilesQuery {
    std::optional<bool> check;  // `_check`
    static base::Result<FilesQuery> from_query(const http::QueryParams& q);
};

struct AssetsHandlers {
    using C = AssetsContext;
    using U = base::Uuid;
    using S = std::string;  // the raw query string
    std::function<Task(const C&, U, S)> get = not_built_handler<C, U, S>("assets::get");
    // project, asset, query
    std::function<Task(const C&, U, U, PreviewQuery)> preview =
        not_built_handler<C, U, U, PreviewQuery>("assets::preview");
    std::function<Task(const C&, U, ThumbQuery)> thumb =
        not_built_handler<C, U, ThumbQuery>("assets::thumb");
    std::function<Task(const C&, U)> metadata = not_built_handler<C, U>("assets::metadata");
    std::function<Task(const C&, U, JsonApiDocument)> update =
        not_built_handler<C, U, JsonApiDocument>("assets::update");
    std::function<Task(const C&, U, DeleteQuery)> del =
        not_built_handler<C, U, DeleteQuery>("assets::delete");
    std::function<Task(const C&, U, S)> faces = not_built_handler<C, U, S>("assets::faces");
    std::function<Task(const C&, U)> people = not_built_handler<C, U>("assets::people");
    std::function<Task(const C&, U)> objects = not_built_handler<C, U>("assets::objects");
    std::function<Task(const C&, U)> animals = not_built_handler<C, U>("assets::animals");
    std::function<Task(const C&, FilesQuery, JsonApiDocument)> files_multi =
        not_built_handler<C, FilesQuery, JsonApiDocument>("assets::files_multi");
    std::function<Task(const C&, U)> duplicate_diagnostics =
        not_built_handler<C, U>("assets::duplicate_diagnostics");
    std::function<Task(const C&, JsonApiDocument)> move =
        not_built_handler<C, JsonApiDocument>("assets::move_");
    std::function<Task(const C&, JsonApiDocument)> set_styles =
        not_built_handler<C, JsonApiDocument>("assets::set_styles");
};
// The largest body of POST /assets/style.
inline constexpr std::uint64_t kSetStylesBodyLimit = 33'554'432;
http::BoxedFilter assets_routes(AssetsContext context, AssetsHandlers handlers = {});

// ---- table F ------------------------------------------------------------------------

struct FacesContext {
    OperatorBundle bundle;
    // Where the handlers run their database work.
    std::shared_ptr<base::BlockingPool> blocking;
};
struct FacesHandlers {
    using C = FacesContext;
    using U = base::Uuid;
    using S = std::string;  // the raw query string
    std::function<Task(const C&, U, S)> get = not_built_handler<C, U, S>("faces::get");
    // project, face
    std::function<Task(const C&, U, U)> preview = not_built_handler<C, U, U>("faces::preview");
};
http::BoxedFilter faces_routes(FacesContext context, FacesHandlers handlers = {});

// ---- table E ------------------------------------------------------------------------

struct PeopleContext {
    OperatorBundle bundle;
    std::shared_ptr<const sse::SseNotifier> notifier;
    // Where the handlers run their database work.
    std::shared_ptr<base::BlockingPool> blocking;
};
struct PeopleHandlers {
    using C = PeopleContext;
    using U = base::Uuid;
    using S = std::string;  // the raw query string
    // project, person, query
    std::function<Task(const C&, U, U, S)> faces = not_built_handler<C, U, U, S>("people::faces");
    std::function<Task(const C&, U, U, JsonApiDocument)> update =
        not_built_handler<C, U, U, JsonApiDocument>("people::update");
    std::function<Task(const C&, U, U, S)> get = not_built_handler<C, U, U, S>("people::get");
    std::function<Task(const C&, U, S)> all = not_built_handler<C, U, S>("people::all");
};
http::BoxedFilter people_routes(PeopleContext context, PeopleHandlers handlers = {});

// ---- table L ------------------------------------------------------------------------

struct LightroomContext {};
struct LightroomHandlers {
    using C = LightroomContext;
    std::function<Task(const C&, Json)> summarize_import =
        not_built_handler<C, Json>("lightroom::summarize_import");
    std::function<Task(const C&, Json)> settings =
        not_built_handler<C, Json>("lightroom::settings");
};
http::BoxedFilter lightroom_import_routes(LightroomHandlers handlers = {});

// ---- table I ------------------------------------------------------------------------

struct IngestContext {
    OperatorBundle bundle;
    // Where the ingest handlers send their server-sent events.
    std::shared_ptr<const sse::SseNotifier> notifier;
    // Where the handlers run their file work (folder walks, metadata reads, thumbnails).
    std::shared_ptr<base::BlockingPool> blocking;
};

// The typed queries of the ingest routes. Keys not listed are ignored; a listed key given
// twice, a required key missing or a value that does not read as its type rejects the
// request as an invalid query; so does a path that fails the request-path check, naming the
// key and the reason. Defaults are applied once the query has been read.
struct IngestListQuery {
    base::RequestPath path;  // `_path`, required
    bool recursive = true;   // `_recursive`
    static base::Result<IngestListQuery> from_query(const http::QueryParams& q);
};
struct IngestPathQuery {
    base::RequestPath path;  // `_path`, required
    static base::Result<IngestPathQuery> from_query(const http::QueryParams& q);
};
// The folder an import would go to; `_path` is required but may be empty, before one is picked.
struct IngestDestinationsQuery {
    std::optional<base::RequestPath> path;  // none: `_path` is empty
    static base::Result<IngestDestinationsQuery> from_query(const http::QueryParams& q);
};
struct IngestThumbQuery {
    std::string doc_str;           // `_asset`, required: a JSON:API document of one photo
    std::uint32_t min_size = 500;  // `_min_size`
    static base::Result<IngestThumbQuery> from_query(const http::QueryParams& q);
};
// The most POST /ingest reads of its body: a whole card of 200,000 photos.
inline constexpr std::uint64_t kIngestBodyLimit = 256ULL * 1024 * 1024;
struct IngestStartQuery {
    bool check_available_space = true;  // `_check_available_space`
    static base::Result<IngestStartQuery> from_query(const http::QueryParams& q);
};
struct IngestSessionsQuery {
    base::RequestPath path;                  // `_path`, required
    bool recursive = true;                   // `_recursive`
    std::int64_t session_gap_minutes = 120;  // `_time_gap_minutes`
    static base::Result<IngestSessionsQuery> from_query(const http::QueryParams& q);
};

struct IngestHandlers {
    using C = IngestContext;
    using U = base::Uuid;
    std::function<Task(const C&, IngestListQuery)> list =
        not_built_handler<C, IngestListQuery>("ingest::list");
    std::function<Task(const C&, IngestPathQuery)> directory_list =
        not_built_handler<C, IngestPathQuery>("ingest::directory_list");
    std::function<Task(const C&, IngestThumbQuery)> thumb =
        not_built_handler<C, IngestThumbQuery>("ingest::thumb");
    std::function<Task(const C&, JsonApiDocument)> metadata =
        not_built_handler<C, JsonApiDocument>("ingest::metadata");
    // body, query: the body is read and checked before the query
    std::function<Task(const C&, engine::ingest::IngestBody, IngestStartQuery)> ingest =
        not_built_handler<C, engine::ingest::IngestBody, IngestStartQuery>("ingest::ingest");
    std::function<Task(const C&, U)> resume = not_built_handler<C, U>("ingest::resume");
    std::function<Task(const C&)> incomplete = not_built_handler<C>("ingest::incomplete");
    std::function<Task(const C&, U)> del = not_built_handler<C, U>("ingest::delete");
    std::function<Task(const C&, U)> stop = not_built_handler<C, U>("ingest::stop");
    std::function<Task(const C&, IngestDestinationsQuery)> destinations =
        not_built_handler<C, IngestDestinationsQuery>("ingest::destinations");
    std::function<Task(const C&, IngestSessionsQuery)> sessions =
        not_built_handler<C, IngestSessionsQuery>("ingest::sessions");
};
// The eleven routes under "ingest", tried in this order: list, directory_list, thumb,
// metadata, ingest, resume, incomplete, delete, stop, destinations, sessions. Every route
// checks its method first, so a request no route takes ends as method-not-allowed, never
// as not-found.
http::BoxedFilter ingest_routes(IngestContext context, IngestHandlers handlers = {});

// ---- table D ------------------------------------------------------------------------

struct DuplicatesContext {
    operators::Registry registry;
    std::shared_ptr<const sse::SseNotifier> notifier;
    SharedPair shared;
    // Where the handlers run their database work.
    std::shared_ptr<base::BlockingPool> blocking;
    // Where `config.yml` is; empty: the one in the user's application-support folder.
    std::function<base::Result<std::filesystem::path>()> config_path;
};
struct DuplicatesHandlers {
    using C = DuplicatesContext;
    using U = base::Uuid;
    // project, group, body
    std::function<Task(const C&, U, U, JsonApiDocument)> change_primary =
        not_built_handler<C, U, U, JsonApiDocument>("duplicates::change_primary");
    std::function<Task(const C&, U, U)> delete_group =
        not_built_handler<C, U, U>("duplicates::delete_group");
    std::function<Task(const C&, JsonApiDocument)> config_patch =
        not_built_handler<C, JsonApiDocument>("duplicates::config_patch");
    std::function<Task(const C&)> config_get = not_built_handler<C>("duplicates::config_get");
};
http::BoxedFilter duplicates_routes(DuplicatesContext context, DuplicatesHandlers handlers = {});

// ---- table R ------------------------------------------------------------------------

struct Learn2rankContext {
    SharedPair shared;
    // Where the handlers read and rewrite `config.yml`.
    std::shared_ptr<base::BlockingPool> blocking;
    // Where `config.yml` is; empty: the one in the user's application-support folder.
    std::function<base::Result<std::filesystem::path>()> config_path;
};
struct Learn2rankHandlers {
    using C = Learn2rankContext;
    std::function<Task(const C&)> config_get = not_built_handler<C>("learn2rank::config_get");
    std::function<Task(const C&, JsonApiDocument)> config_patch =
        not_built_handler<C, JsonApiDocument>("learn2rank::config_patch");
};
http::BoxedFilter learn2rank_routes(Learn2rankContext context, Learn2rankHandlers handlers = {});

// ---- highlights ---------------------------------------------------------------------

struct HighlightsContext {
    operators::Registry registry;
    SharedPair shared;
    // Where the computation runs.
    std::shared_ptr<base::BlockingPool> blocking;
};
// The query of GET /projects/{id}/highlights. Other keys are ignored; `undesirable_floor`
// given twice, or as anything but a decimal number ("inf" and "nan" included), rejects the
// request as an invalid query.
struct HighlightsQuery {
    std::optional<float> undesirable_floor;
    static base::Result<HighlightsQuery> from_query(const http::QueryParams& q);
};
struct HighlightsHandlers {
    using C = HighlightsContext;
    // project, query
    std::function<Task(const C&, base::Uuid, HighlightsQuery)> highlights =
        not_built_handler<C, base::Uuid, HighlightsQuery>("highlights::highlights");
};
// GET /projects/{project_id}/highlights with its query.
http::BoxedFilter highlights_route(HighlightsContext context, HighlightsHandlers handlers = {});

// ---- table W ------------------------------------------------------------------------

struct AnalyticsWsContext {};
struct AnalyticsWsHandlers {
    using C = AnalyticsWsContext;
    // Answers the upgrade (a 101 and the session).
    std::function<Task(const C&, WsUpgrade)> session =
        not_built_handler<C, WsUpgrade>("util::ws::analytics_ws");
};
http::BoxedFilter analytics_ws_route(AnalyticsWsHandlers handlers = {});

}  // namespace tavo::engine::filters
