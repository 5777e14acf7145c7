// Starting an import from the front-end's request document, and acting on the imports that
// already exist: listing the unfinished ones, stopping, resuming and deleting them.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "data/asset_reading.hpp"
#include "data/ingestion.hpp"
#include "engine/handlers/ingest.hpp"
#include "engine/ingest/ingest_operator.hpp"

namespace tavo::engine::handlers::ingest {
namespace {

constexpr const char* kStartTarget = "tavo_revera_engin::handlers::ingest";

base::Error request_error(std::string message) { return base::Error(std::move(message)); }

// The identifiers of a relationship: none for no data, one, or each of an array.
std::vector<const data::ResourceIdentifier*> identifiers(const data::Relationship& rel) {
    std::vector<const data::ResourceIdentifier*> out;
    if (const auto* one = std::get_if<data::ResourceIdentifier>(&rel.data)) out.push_back(one);
    if (const auto* many = std::get_if<std::vector<data::ResourceIdentifier>>(&rel.data))
        for (const auto& id : *many) out.push_back(&id);
    return out;
}

base::Result<engine::ingest::IngestRequestItem> read_item(
    const data::Resource& resource, std::map<base::Uuid, engine::ingest::PendingAsset>& table) {
    auto ingestion = data::parse_ingestion_attributes(resource);
    if (!ingestion.ok()) return ingestion.error().to_error();
    engine::ingest::IngestRequestItem item{std::move(*ingestion), {}};
    const data::Relationship* assets = resource.relationship("assets");
    if (!assets) return item;
    if (std::holds_alternative<std::monostate>(assets->data))
        return request_error("The \"assets\" relationship of an ingestion has no data");
    // All or nothing: an identifier that is no UUID, or names a photo that was not included
    // or that an earlier identifier already took, leaves this ingestion without photos. That
    // is no error of the document; the photos it did take stay taken.
    std::vector<engine::ingest::PendingAsset> taken;
    for (const auto* identifier : identifiers(*assets)) {
        auto id = base::Uuid::parse(identifier->id);
        auto found = id.ok() ? table.find(*id) : table.end();
        if (found == table.end()) return item;
        taken.push_back(std::move(found->second));
        table.erase(found);
    }
    item.assets = std::move(taken);
    return item;
}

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
    meta["insufficient_volumes"] = http::Meta::parse(*problems);
    return http::HttpError(static_cast<unsigned>(error.status().value_or(507)), error.message(),
                           std::move(meta));
}

engine::ingest::IngestRuntime runtime_of(const filters::IngestContext& context,
                                         boost::asio::any_io_executor executor) {
    engine::ingest::IngestRuntime runtime;
    runtime.executor = std::move(executor);
    runtime.blocking = context.blocking.get();
    runtime.notifier = context.notifier;
    return runtime;
}

}  // namespace

base::Result<IngestRequest> IngestRequest::from_document(const http::JsonApiDocument& document) {
    std::vector<const data::Resource*> resources;
    if (const auto* one = std::get_if<data::Resource>(&document.data)) resources.push_back(one);
    const auto* many = std::get_if<std::vector<data::Resource>>(&document.data);
    if (many)
        for (const auto& r : *many) resources.push_back(&r);
    // No ingestion at all reads as a request without photos, which the route refuses.
    if (resources.empty()) return IngestRequest{};

    // The picked photos, with their files in the order of `included`; a later asset of the
    // same id replaces an earlier one.
    std::map<base::Uuid, engine::ingest::PendingAsset> table;
    if (document.included) {
        for (const auto& r : *document.included) {
            if (r.type != "asset") continue;
            auto asset = data::parse_asset_attributes(r);
            if (!asset.ok()) continue;
            const base::Uuid id = asset->id;
            table.insert_or_assign(id, engine::ingest::PendingAsset{std::move(*asset), {}});
        }
        for (const auto& r : *document.included) {
            if (r.type != "file") continue;
            auto file = data::parse_asset_file_attributes(r);
            if (!file.ok()) continue;
            if (auto owner = table.find(file->asset_id); owner != table.end())
                owner->second.files.push_back(std::move(*file));
        }
    }

    IngestRequest request;
    for (const auto* resource : resources) {
        auto item = read_item(*resource, table);
        if (!item.ok()) return std::move(item).error();
        request.ingestions.push_back(std::move(*item));
    }
    const base::Uuid project_id = request.ingestions.front().ingestion.project_id;
    for (const auto& item : request.ingestions) {
        if (item.ingestion.project_id != project_id)
            return request_error(fmt::format(
                "The ingestions of one request name different projects (the first names {})",
                project_id.to_hyphenated()));
    }
    if (document.included) {
        for (const auto& r : *document.included) {
            if (r.type != "project") continue;
            auto project = data::Project::from_resource(r);
            if (project.ok() && project->id == project_id) {
                request.project = std::move(*project);
                break;
            }
        }
    }
    return request;
}

filters::Task ingest(const filters::IngestContext& context, http::JsonApiDocument body,
                     filters::IngestStartQuery query) {
    base::log::Span span(
        base::log::Level::Info, kStartTarget, "ingest",
        {{"check_available_space", query.check_available_space ? "true" : "false"}});
    auto request = IngestRequest::from_document(body);
    if (!request.ok()) {
        TAVO_ERROR(kStartTarget, "could not parse ingest jsonapi document: {}",
                   http::serialize_jsonapi_document(body));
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
