#include "engine/handlers/ingest.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "data/file_resource.hpp"
#include "engine/cache/image_caches.hpp"
#include "engine/ingest/list.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/meta/sort_fields.hpp"

namespace tavo::engine::handlers::ingest {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::ingest";

http::Reply jsonapi_reply(const http::JsonApiDocument& document) {
    return http::Reply::with_body(200, http::kJsonApiMediaType,
                                  http::serialize_jsonapi_document(document));
}

// The one resource a photo's document must carry as its primary data.
const data::Resource* single_resource(const http::JsonApiDocument& document) {
    return std::get_if<data::Resource>(&document.data);
}

base::Error no_resource() {
    return base::Error("Couldn't extract jsonapi resource from request body", 400);
}

base::Result<data::AssetGroup> asset_of(const data::Resource& resource,
                                        const http::JsonApiDocument& document) {
    const auto* included = document.included ? &*document.included : nullptr;
    auto group = data::Asset::from_document(resource, included);
    if (!group.ok())
        return group.error()
            .to_error()
            .context("Failed to parse Asset from request body")
            .with_status(400);
    return std::move(group).value();
}

// Which of the two messages of a failed metadata read is outermost differs between the
// two handlers; the 404 belongs to "Asset metadata initialization failed".
enum class Nesting { PanicOutside, FailedOutside };

base::Error initialization_error(base::Error cause, const data::Asset& asset, Nesting nesting) {
    const auto display = meta::asset_display(asset);
    const auto failed = fmt::format("Asset metadata initialization failed for asset {}", display);
    const auto panic = fmt::format("Caught panic while initializing asset {}", display);
    if (nesting == Nesting::PanicOutside)
        return std::move(cause).context(failed).with_status(404).context(panic);
    return std::move(cause).context(panic).context(failed).with_status(404);
}

}  // namespace

filters::IngestHandlers handlers() {
    filters::IngestHandlers h;
    h.list = list;
    h.directory_list = directory_list;
    h.thumb = thumb;
    h.metadata = metadata;
    return h;
}

std::string list_document(std::vector<scan::FoundAsset> found) {
    std::size_t file_count = 0;
    for (const auto& f : found) file_count += f.files.size();
    std::vector<data::Resource> assets;
    assets.reserve(found.size());
    std::vector<data::Resource> files;
    files.reserve(file_count);
    for (auto& f : found) {
        data::IngestAsset asset;
        asset.id = f.asset.id;
        asset.status = f.asset.status;
        asset.path = std::move(f.asset.path);
        assets.push_back(data::ingest_asset_json(asset));
        for (auto& scanned : f.files) {
            data::File file;
            file.id = base::Uuid::new_v4();
            file.asset_id = asset.id;
            file.path = std::move(scanned.path);
            file.file_type = scanned.kind;
            file.modified = scanned.modified;
            files.push_back(data::file_resource(file));
        }
    }
    http::JsonApiDocument document;
    document.data = std::move(assets);
    document.included = std::move(files);
    return http::serialize_jsonapi_document(document);
}

filters::Task list(const filters::IngestContext& context, filters::IngestListQuery query) {
    base::log::Span span(base::log::Level::Info, kTarget, "list",
                         {{"path", query.path}, {"recursive", query.recursive ? "true" : "false"}});
    TAVO_DEBUG(kTarget, "File list requested at path '{}' with recursive={}", query.path,
               query.recursive);
    // A NUL byte would cut the path the walk sees, so such a path names no folder.
    if (query.path.find('\0') != std::string::npos)
        co_return http::HttpError(404, "Specified directory does not exist");
    auto scanning = scan::scan_dir_for_assets(*context.blocking, query.path, query.recursive);
    auto found = co_await std::move(scanning);
    if (!found.ok()) co_return std::move(found).error();
    co_return http::Reply::with_body(200, http::kJsonApiMediaType,
                                     list_document(std::move(found).value()));
}

filters::Task directory_list(const filters::IngestContext& context,
                             filters::IngestPathQuery query) {
    base::log::Span span(base::log::Level::Info, kTarget, "directory_list", {{"path", query.path}});
    // Anything at the path will do, a file too (it lists as empty); links are followed. A
    // NUL byte would cut the path the system sees, so such a path names nothing.
    struct stat st {};
    if (query.path.find('\0') != std::string::npos || ::stat(query.path.c_str(), &st) != 0)
        co_return http::HttpError(404, "Specified directory does not exist");
    auto listing = engine::ingest::list_directory(*context.blocking, query.path);
    const auto listed = co_await std::move(listing);
    auto text = listed.to_json_text();
    // Only a requested path that is not UTF-8 cannot be written: the client's fault.
    if (!text.ok())
        co_return std::move(text)
            .error()
            .context("Failed to serialize directory list")
            .with_status(422);
    co_return http::Reply::text(200, std::move(text).value());
}

filters::Task thumb(const filters::IngestContext& context, filters::IngestThumbQuery query) {
    base::log::Span span(
        base::log::Level::Info, kTarget, "thumb",
        {{"doc_str", query.doc_str}, {"min_size", std::to_string(query.min_size)}});
    auto document = http::parse_jsonapi_document(query.doc_str);
    if (!document.ok())
        co_return std::move(document)
            .error()
            .context("Invalid `_asset` parameter, expected valid JSONAPI document")
            .with_status(400);
    const data::Resource* resource = single_resource(*document);
    if (resource == nullptr) co_return no_resource();
    auto group = asset_of(*resource, *document);
    if (!group.ok()) co_return std::move(group).error();

    auto initializing = meta::initialize_asset(*context.blocking, group->asset, group->files);
    if (auto initialized = co_await std::move(initializing); !initialized.ok())
        co_return initialization_error(std::move(initialized).error(), group->asset,
                                       Nesting::PanicOutside);

    // The photo's id is new with every listing, so nothing cached for it would be asked
    // for again: it gets caches of its own that end with the request.
    cache::AssetDataCache previews(1);
    cache::MiniThumbCache mini_thumbs(1);
    cache::ThumbnailCache thumbnails(1);
    const cache::ImageCaches caches{context.blocking.get(), &previews, &mini_thumbs, &thumbnails};
    auto making = cache::thumbnail(
        caches, meta::AssetWithFiles{std::move(group->asset), std::move(group->files)},
        std::nullopt, query.min_size);
    auto image = co_await std::move(making);
    if (!image.ok()) co_return std::move(image).error();

    auto reply = http::Reply::with_body(200, image->content_type,
                                        std::string(image->data.begin(), image->data.end()));
    if (image->original_size) {
        reply.set_header("Original-Width", std::to_string(image->original_size->first));
        reply.set_header("Original-Height", std::to_string(image->original_size->second));
    }
    if (image->rotation != 0) reply.set_header("Rotation", std::to_string(image->rotation));
    co_return reply;
}

filters::Task metadata(const filters::IngestContext& context, http::JsonApiDocument body) {
    base::log::Span span(base::log::Level::Info, kTarget, "metadata");
    const data::Resource* resource = single_resource(body);
    if (resource == nullptr) co_return no_resource();
    auto group = asset_of(*resource, body);
    if (!group.ok()) co_return std::move(group).error();

    auto initializing = meta::initialize_asset(*context.blocking, group->asset, group->files);
    if (auto initialized = co_await std::move(initializing); !initialized.ok())
        co_return initialization_error(std::move(initialized).error(), group->asset,
                                       Nesting::FailedOutside);

    http::JsonApiDocument reply;
    reply.data = group->asset.serialize();
    reply.included = std::move(body.included);
    co_return jsonapi_reply(reply);
}

}  // namespace tavo::engine::handlers::ingest
