// Starting an import from the front-end's request document, and acting on the imports that
// already exist: listing the unfinished ones, stopping, resuming and deleting them.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/request_path.hpp"
#include "data/asset_reading.hpp"
#include "data/ingestion.hpp"
#include "engine/handlers/ingest.hpp"
#include "engine/ingest/ingest_operator.hpp"
#include "os/volume_names.hpp"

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

// The paths a resource carries, checked as they stand before anything reads them, so a
// path that is not plain answers 400 naming its member and why, instead of being normalised
// into another or dropped without a word.
base::Result<void> check_resource_paths(const data::Resource& resource, const std::string& at) {
    const auto check = [](const std::string& field, const http::Json& value) -> base::Result<void> {
        if (!value.is_string()) return {};
        auto checked = base::parse_request_path(field, value.get_ref<const std::string&>());
        if (!checked.ok()) return std::move(checked).error();
        return {};
    };
    const auto attribute = [&](const char* name) { return resource.attribute(name); };
    if (resource.type == "ingest") {
        if (const auto* v = attribute("source")) TAVO_TRY_VOID(check(at + ".source", *v));
        if (const auto* v = attribute("destination"); v && v->is_string()) {
            const auto& text = v->get_ref<const std::string&>();
            if (!text.empty() && text.front() == '/') {
                TAVO_TRY_VOID(check(at + ".destination", *v));
            } else if (auto problem = data::relative_destination_problem(text);
                       problem && !text.empty()) {
                return base::Error(fmt::format("`{}.destination` {}", at, *problem), 400);
            }
        }
        if (const auto* v = attribute("backup_destinations"); v && v->is_array()) {
            for (std::size_t i = 0; i < v->size(); ++i) {
                const auto& element = (*v)[i];
                if (element.is_string() && element.get_ref<const std::string&>().empty()) continue;
                TAVO_TRY_VOID(check(fmt::format("{}.backup_destinations[{}]", at, i), element));
            }
        }
        return {};
    }
    // The new project's folder is made where the request says: the same door as the rest.
    if (resource.type == "asset" || resource.type == "file" || resource.type == "project") {
        if (const auto* v = attribute("path")) TAVO_TRY_VOID(check(at + ".path", *v));
    }
    return {};
}

base::Result<engine::ingest::IngestRequestItem> read_item(
    const data::Resource& resource, std::map<base::Uuid, engine::ingest::PendingAsset>& table,
    std::map<base::Uuid, base::Uuid>& taken_by) {
    auto ingestion = data::parse_ingestion_attributes(resource);
    if (!ingestion.ok()) return ingestion.error().to_error();
    engine::ingest::IngestRequestItem item{std::move(*ingestion), {}};
    const data::Relationship* assets = resource.relationship("assets");
    if (!assets) return item;
    if (std::holds_alternative<std::monostate>(assets->data))
        return request_error("The \"assets\" relationship of an ingestion has no data");
    // An identifier that is no UUID, or names a photo that was not included or that an
    // earlier identifier already took, fails the document: the request would import other
    // photos than the ones the photographer picked.
    std::vector<engine::ingest::PendingAsset> taken;
    for (const auto* identifier : identifiers(*assets)) {
        auto id = base::Uuid::parse(identifier->id);
        if (!id.ok())
            return request_error(
                fmt::format("The asset identifier \"{}\" is not a UUID", identifier->id));
        // A photo that another ingestion of the request took would go to two places, or
        // leave the rest of this one's photos behind: the request means nothing clear.
        if (auto other = taken_by.find(*id);
            other != taken_by.end() && other->second != item.ingestion.id) {
            return request_error(fmt::format("The photo {} is named by the ingestions {} and {}",
                                             id->to_hyphenated(), other->second.to_hyphenated(),
                                             item.ingestion.id.to_hyphenated()));
        }
        taken_by.emplace(*id, item.ingestion.id);
        auto found = table.find(*id);
        if (found == table.end())
            return request_error(
                fmt::format("The photo {} is not among the included assets, or named twice",
                            id->to_hyphenated()));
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
    // Only the end-to-end tests set them: the backup's or the import's copy of the file of
    // this name never ends, so a kill cuts it at a known point.
    if (const char* hold = std::getenv("TAVO_AI_TEST_BACKUP_HOLD"); hold && *hold)
        runtime.backup_options.test_hold_named = hold;
    if (const char* hold = std::getenv("TAVO_AI_TEST_IMPORT_HOLD"); hold && *hold)
        runtime.test_hold_import_named = hold;
    // Only the end-to-end tests set it: folders below it act as an exFAT volume does.
    static const bool folding = [] {
        const char* root = std::getenv("TAVO_AI_TEST_FOLDING_VOLUME");
        if (root && *root) os::emulate_folding_volume(root);
        return true;
    }();
    (void)folding;
    return runtime;
}

}  // namespace

base::Result<IngestRequest> IngestRequest::from_document(const http::JsonApiDocument& document) {
    std::vector<const data::Resource*> resources;
    if (const auto* one = std::get_if<data::Resource>(&document.data)) resources.push_back(one);
    const auto* many = std::get_if<std::vector<data::Resource>>(&document.data);
    if (many)
        for (const auto& r : *many) resources.push_back(&r);
    if (resources.empty())
        return request_error(many ? "The request's data is an empty array of ingestions"
                                  : "The request has no ingestion as its data");

    for (std::size_t i = 0; i < resources.size(); ++i)
        TAVO_TRY_VOID(check_resource_paths(
            *resources[i], many ? fmt::format("data[{}].attributes", i) : "data.attributes"));
    if (document.included) {
        for (std::size_t i = 0; i < document.included->size(); ++i)
            TAVO_TRY_VOID(check_resource_paths((*document.included)[i],
                                               fmt::format("included[{}].attributes", i)));
    }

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
    std::map<base::Uuid, base::Uuid> taken_by;
    for (const auto* resource : resources) {
        auto item = read_item(*resource, table, taken_by);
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
    // A path refused as it stands answers with its own 400, which names the member and why.
    if (!request.ok() && request.error().status() == 400) co_return std::move(request).error();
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
