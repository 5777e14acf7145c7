// Starting an import from the front-end's request document, and acting on the imports that
// already exist: listing the unfinished ones, stopping, resuming and deleting them.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "data/ingestion.hpp"
#include "engine/handlers/ingest.hpp"
#include "engine/ingest/ingest_operator.hpp"

namespace tavo::engine::handlers::ingest {
namespace {

constexpr const char* kStartTarget = "tavo_revera_engin::handlers::ingest";

http::Reply text_reply(unsigned status, const std::vector<data::Ingestion>& ingestions,
                       std::optional<std::uint64_t> ingest_size) {
    http::JsonApiDocument document;
    std::vector<data::Resource> resources;
    resources.reserve(ingestions.size());
    for (const auto& ingestion : ingestions) resources.push_back(ingestion.to_json());
    document.data = std::move(resources);
    if (ingest_size) document.meta = http::Json{{"ingest_size", *ingest_size}};
    return http::Reply::text(status, http::serialize_jsonapi_document(document));
}

// The start's refusal for want of space, with the volumes that lack it as the reply's meta.
http::RouteError start_error(base::Error error) {
    const auto* storage = error.find_kind<engine::ingest::InsufficientStorage>();
    if (!storage) return std::move(error);
    auto problems = engine::ingest::volume_problems_json(storage->problems);
    if (!problems.ok()) return std::move(problems).error();
    http::Meta meta = http::Meta::object();
    meta["space_required"] = storage->space_required;
    meta["ingest_size"] = storage->ingest_size;
    // The volumes' list names paths of mounted volumes; read through the bounded reader
    // like any text that carries names from outside.
    constexpr std::size_t kMaxVolumeProblemsBytes = 4u << 20;
    auto volumes = base::json::read_ordered(*problems, {kMaxVolumeProblemsBytes});
    if (!volumes.ok()) return std::move(volumes).error();
    meta["insufficient_volumes"] = std::move(volumes).value();
    return http::HttpError(static_cast<unsigned>(error.status().value_or(507)), error.message(),
                           std::move(meta));
}

engine::ingest::IngestRuntime runtime_of(const filters::IngestContext& context,
                                         boost::asio::any_io_executor executor) {
    engine::ingest::IngestRuntime runtime;
    runtime.executor = std::move(executor);
    runtime.blocking = context.blocking.get();
    runtime.notifier = context.notifier;
    // Only the end-to-end tests set them: the backup's or the import's copy of the file of
    // this name never ends, so a kill cuts it at a known point.
    if (const char* hold = std::getenv("TAVO_AI_TEST_BACKUP_HOLD"); hold && *hold)
        runtime.backup_options.test_hold_named = hold;
    if (const char* hold = std::getenv("TAVO_AI_TEST_IMPORT_HOLD"); hold && *hold)
        runtime.test_hold_import_named = hold;
    return runtime;
}

}  // namespace

filters::Task ingest(const filters::IngestContext& context, engine::ingest::IngestBody body,
                     filters::IngestStartQuery query) {
    base::log::Span span(
        base::log::Level::Info, kStartTarget, "ingest",
        {{"check_available_space", query.check_available_space ? "true" : "false"}});
    auto& request = body.request;
    // A path refused as it stands answers with its own 400, which names the member and why.
    if (!request.ok() && request.error().status() == 400) co_return std::move(request).error();
    if (!request.ok()) {
        // The reason, not the document: a whole card's request runs to hundreds of megabytes.
        TAVO_ERROR(kStartTarget, "could not parse ingest jsonapi document: {}",
                   request.error().chain());
        co_return std::move(request)
            .error()
            .context("Failed to parse ingest request from json")
            .with_status(400);
    }
    bool any_photo = false;
    for (const auto& item : request->ingestions) any_photo = any_photo || !item.assets.empty();
    if (!any_photo) {
        co_return http::HttpError(
            400, "Expected ingestion request to contain a list of files to be ingested");
    }

    engine::ingest::StartRequest start;
    start.project_id = request->ingestions.front().ingestion.project_id;
    start.project = std::move(request->project);
    start.items = std::move(request->ingestions);
    start.check_available_space = query.check_available_space;
    const auto runtime = runtime_of(context, co_await boost::asio::this_coro::executor);
    auto started = co_await context.bundle.ingest->start(runtime, std::move(start));
    if (!started.ok()) co_return start_error(std::move(started).error());
    co_return text_reply(201, started->ingestions, started->ingest_size);
}

filters::Task resume(const filters::IngestContext& context, base::Uuid project_id) {
    base::log::Span span(base::log::Level::Info, kStartTarget, "resume");
    const auto runtime = runtime_of(context, co_await boost::asio::this_coro::executor);
    auto resumed = co_await context.bundle.ingest->resume(runtime, project_id);
    if (!resumed.ok()) co_return std::move(resumed).error();
    co_return http::Reply::text(202, {});
}

filters::Task incomplete(const filters::IngestContext& context) {
    base::log::Span span(base::log::Level::Info, kStartTarget, "incomplete");
    const auto runtime = runtime_of(context, co_await boost::asio::this_coro::executor);
    auto listed = co_await context.bundle.ingest->incomplete(runtime);
    if (!listed.ok()) co_return std::move(listed).error();
    co_return text_reply(200, *listed, std::nullopt);
}

filters::Task delete_ingestion(const filters::IngestContext& context, base::Uuid ingestion_id) {
    base::log::Span span(base::log::Level::Info, kStartTarget, "delete",
                         {{"id", ingestion_id.to_hyphenated()}});
    const auto runtime = runtime_of(context, co_await boost::asio::this_coro::executor);
    auto deleted = co_await context.bundle.ingest->delete_ingestion(runtime, ingestion_id);
    if (!deleted.ok()) {
        co_return http::RouteError(std::move(deleted).error())
            .context(http::HttpError(400, "Failed to delete incomplete ingestions"));
    }
    co_return http::Reply::text(200, {});
}

filters::Task stop(const filters::IngestContext& context, base::Uuid project_id) {
    base::log::Span span(base::log::Level::Info, kStartTarget, "stop",
                         {{"project_id", project_id.to_hyphenated()}});
    const auto runtime = runtime_of(context, co_await boost::asio::this_coro::executor);
    auto stopped = co_await context.bundle.ingest->interrupt(runtime, project_id);
    if (!stopped.ok()) {
        co_return http::RouteError(std::move(stopped).error())
            .context(http::HttpError(400, "Failed to stop ingestion"));
    }
    co_return http::Reply::text(200, {});
}

}  // namespace tavo::engine::handlers::ingest
