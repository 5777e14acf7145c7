/*
 * Turns nine small endpoints into one filter and holds the handlers too long to sit inline.
 * misc_routes moves the services into a shared const block, and the lambdas that need a service
 * capture that pointer and pass it on with the decoded body or query. The disk listing and the
 * pre-render copy what they need into a job and await it on the blocking pool; the rest answer
 * without leaving their coroutine. Failures of the pooled jobs come back as base::Result values,
 * which the handler returns as the route's outcome.
 */
#include "engine/handlers/misc_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/crash_handler/crash_handler.hpp"
#include "engine/handlers/jsonapi_reply.hpp"
#include "engine/handlers/misc_helpers.hpp"
#include "engine/handlers/misc_requests.hpp"
#include "engine/http/json_reader.hpp"

namespace tavo::engine::handlers {
namespace {

namespace asio = boost::asio;
using http::Method;
using http::RouteResult;
using Task = asio::awaitable<RouteResult>;

constexpr const char* kMiscTarget = "tavo_revera_engin::handlers::misc";

// The folder whose volume the disk listing is narrowed to (see http::PathField).
constexpr http::PathField kDiskInfoPaths[] = {{http::PathPlace::Query, "_path", "_path=$P", 200}};
// Used by the events route alone; the other spans and log lines here go under kMiscTarget.
constexpr const char* kHandlersTarget = "tavo_revera_engin::handlers";

// The volumes, or the one holding `path`, with their free space: system calls that may
// hang on a network mount, so they run off the request threads.
base::Result<std::vector<http::Resource>> list_media_info(
    os::DiskDescriber& describer, const std::optional<base::RequestPath>& path) {
    // The result is a variant of error or volumes. std::get throws on the wrong alternative, so
    // the error has to be returned before the volumes are taken out.
    auto listed = os::list_drives(describer);
    if (const auto* err = std::get_if<os::DiskError>(&listed)) {
        return os::to_error(*err).context("Failed to fetch info for disks");
    }
    auto disks = std::get<std::vector<os::DriveInfo>>(std::move(listed));
    if (path) {
        auto disk = misc::select_disk_for_path(std::move(disks), path->str());
        // A path on no volume is the request's fault, not the engine's.
        if (!disk) return base::Error("unable to find disk matching path", 404);
        // `disks` was moved from by the selection above; this assignment gives it a known content
        // again, so that the conversion below sees exactly the one matching volume.
        disks = {std::move(*disk)};
    }
    return misc::drive_to_media_info(disks);
}

// `s` is a reference used by a coroutine, so the services must outlive the task; the shared block
// captured by the route provides them.
Task disk_info(const MiscRouteServices& s, DiskInfoQuery query) {
    {
        // Spans live on the thread's own stack, so this one closes before the handler waits.
        base::log::Span span(base::log::Level::Info, kMiscTarget, "disk_info");
        if (query.path) {
            TAVO_INFO(kMiscTarget, "Fetching disk info for path {}", query.path->str());
        } else {
            TAVO_INFO(kMiscTarget, "Fetching fisk info for all attached disks");
        }
    }
    // The job owns its path and a share of the describer, so the worker reads nothing from this
    // coroutine's frame. The path is moved out here, which is why it is logged earlier.
    auto job = [describer = s.disks, path = std::move(query.path)] {
        return list_media_info(*describer, path);
    };
    auto resources = co_await base::run_blocking(*s.blocking, std::move(job), "disk_info");
    if (!resources.ok()) co_return std::move(resources).error();
    http::JsonApiDocument document;
    document.data = std::move(*resources);
    co_return jsonapi_reply(document);
}

RouteResult set_feature_flags(const MiscRouteServices& s, feature_flags::FeatureFlagParams params) {
    // A copy of the handle shares the engine's one set.
    auto flags = s.feature_flags;
    // `s` is const, so the replacement goes through the local copy. The snapshot is then read
    // through the original handle, and what reaches the log and the crash reports is the set in
    // force, not the request's text.
    flags.replace(std::move(params.flags));
    const auto enabled = s.feature_flags.snapshot().to_json_text();
    crash_handler::CrashHandler::set_extra("feature-flags", nlohmann::json::parse(enabled));
    TAVO_INFO(kMiscTarget, "set feature flags to: {}", enabled);
    return http::Reply::empty(200);
}

RouteResult scan_models(const MiscRouteServices& s) {
    std::vector<http::Resource> resources;
    for (const auto kind : scan_models_by_name()) {
        // Calling an empty std::function throws, so the reader is tested first. Without an
        // inference engine the reply still lists all five kinds, each as NotLoaded.
        const auto status =
            s.scan_model_status ? s.scan_model_status(kind) : sse::ScanModelLoadStatus::NotLoaded;
        resources.push_back(sse::scan_model_resource(kind, status));
    }
    http::JsonApiDocument document;
    document.data = std::move(resources);
    return jsonapi_reply(document);
}

// The task's own outcome, kept apart from a failure of the task itself.
struct PrerenderOutcome {
    // disk_info's job returns a Result directly, and one ok() there covers both the listing and
    // the pool. As a struct member this Result stays a second level, which lets prerender give the
    // two failures different contexts.
    base::Result<std::uint64_t> queued;
};

Task prerender(const MiscRouteServices& s, PreEditPrerenderBody body) {
    // The job takes the style list by move and a copy of the render function, so both stay alive
    // on the worker while the coroutine waits.
    auto job = [render = s.prerender, body = std::move(body)] {
        return PrerenderOutcome{render(body.asset_id, body.styles)};
    };
    auto outcome = co_await base::run_blocking(*s.blocking, std::move(job), "preset_prerender");
    // The outer level comes first: without an outcome there is no `queued` to look into.
    if (!outcome.ok())
        co_return std::move(outcome).error().context("preset pre-render task panicked");
    if (!outcome->queued.ok()) {
        co_return std::move(outcome->queued).error().context("preset pre-render failed");
    }
    nlohmann::json reply = nlohmann::json::object();
    // Three renders queued give {"queued":3}. Zero is a success too, as when every style was
    // already cached.
    reply["queued"] = *outcome->queued;
    co_return http::Reply::with_body(200, "application/json", reply.dump());
}

}  // namespace

http::BoxedFilter misc_routes(MiscRouteServices services) {
    using namespace http;  // NOLINT(google-build-using-namespace)
    // A coroutine lambda's captures stay in the closure and are not copied into the coroutine's
    // frame. The returned filter, which holds these closures, must therefore outlive the tasks
    // they start.
    auto s = std::make_shared<const MiscRouteServices>(std::move(services));

    std::vector<BoxedFilter> routes;
    routes.push_back(route(method(Method::Post), segment("auth"), segment("meta"), end(),
                           jsonapi_content_type(), body_limit(kSmallDocumentLimit),
                           jsonapi_document_body())
                         .to([s](JsonApiDocument document) -> Task {
                             co_return misc::auth_meta(s->auth_store, document);
                         }));
    routes.push_back(
        route(method(Method::Get), segment("auth"), segment("token"), end()).to([s]() -> Task {
            co_return misc::get_token(s->auth_store);
        }));
    routes.push_back(
        route(method(Method::Get), segment("supported-file-extensions"), end()).to([]() -> Task {
            co_return misc::supported_file_extensions();
        }));
    routes.push_back(route(method(Method::Get), segment("events"), end()).to([s]() -> Task {
        // This span can stay open to the end of the handler because nothing is awaited while it
        // lives.
        base::log::Span span(base::log::Level::Info, kHandlersTarget, "events");
        co_return sse::events(*s->notifier);
    }));
    routes.push_back(route(method(Method::Get), segment("disk_info"), end(),
                           // It tells whether a path the query names exists.
                           window_or_program(), path_fields(kDiskInfoPaths), query<DiskInfoQuery>())
                         .to([s](DiskInfoQuery q) -> Task { return disk_info(*s, std::move(q)); }));
    routes.push_back(route(method(Method::Post), segment("feature_flags"), end(),
                           body_limit(kSmallDocumentLimit), feature_flag_params_body())
                         .to([s](feature_flags::FeatureFlagParams params) -> Task {
                             co_return set_feature_flags(*s, std::move(params));
                         }));
    routes.push_back(route(method(Method::Get), segment("capabilities"), end()).to([s]() -> Task {
        co_return misc::capabilities(*s->capabilities);
    }));
    routes.push_back(route(method(Method::Get), segment("scan_models"), end()).to([s]() -> Task {
        co_return scan_models(*s);
    }));
    routes.push_back(
        route(method(Method::Post), segment("pre_edit"), segment("prerender"), end(),
              content_length_limit(kPrerenderBodyLimit), prerender_body())
            .to([s](PreEditPrerenderBody body) -> Task { return prerender(*s, std::move(body)); }));
    return any_of(std::move(routes));
}

}  // namespace tavo::engine::handlers
