// The listing of a project's photos and the report of the photo on screen.

#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/handlers/asset_document.hpp"
#include "engine/handlers/project_bodies.hpp"
#include "engine/handlers/projects.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/jsonapi_query.hpp"
#include "engine/http/reply.hpp"
#include "engine/operators/assets.hpp"
#include "engine/operators/faces.hpp"
#include "engine/operators/projects.hpp"
#include "engine/sse/duplicate_events.hpp"
#include "engine/util/sort.hpp"

namespace tavo::engine::handlers::projects {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::projects";

// The listing as a serialised document, or the error that ends the request.
base::Result<std::string> list_assets(const operators::OperatorBundle& bundle, const base::Uuid& id,
                                      const std::string& query) {
    const std::string project = id.to_hyphenated();
    base::log::Span span(base::log::Level::Info, kTarget, "assets",
                         {{"id", project}, {"query", query}});
    // 1. A failing stamp never reaches the client.
    if (auto touched = bundle.project->touch_last_accessed(id); !touched.ok()) {
        TAVO_WARN(kTarget, "unable to set last modified for project `{}` with err `{}`", project,
                  touched.error().chain());
    }
    // 2-3.
    const auto options = http::JsonApiQuery::parse_or_empty(query);
    std::optional<util::SortSetting> sort;
    if (options.sort && !options.sort->empty())
        sort = util::parse_sort_param(options.sort->front());
    // 4.
    TAVO_TRY(auto listing, bundle.project->assets(id, sort));
    // 5.
    if (listing.assets.empty() && listing.scenes.empty()) {
        if (!bundle.project->get(id).ok())
            return base::Error("Found no project matching the given id", 404);
    }
    // 6.
    std::vector<data::Resource> included;
    included.reserve(listing.scenes.size());
    for (const auto& scene : listing.scenes) included.push_back(scene.serialize());
    auto groups = bundle.project->duplicate_groups(id);
    if (!groups.ok()) {
        TAVO_WARN(kTarget, "Failed to load duplicate groups for project {}: {}", project,
                  groups.error().chain());
    } else {
        for (const auto& group : *groups) {
            included.push_back(sse::group_members_json("duplicate_group", group.duplicate_group_id,
                                                       group.primary, group.members));
        }
    }
    // 7-8.
    if (options.include) {
        std::vector<base::Uuid> ids;
        ids.reserve(listing.assets.size());
        for (const auto& group : listing.assets) ids.push_back(group.asset.id);
        TAVO_TRY(auto faces, faces_with_includes_of_assets(*bundle.assets, *bundle.faces, id, ids,
                                                           *options.include));
        included.reserve(included.size() + faces.size());
        for (auto& resource : faces) included.push_back(std::move(resource));
    }
    // 9-10.
    http::JsonApiDocument document;
    document.data = asset_resources_with_file_types(listing.assets);
    document.included = std::move(included);
    return http::serialize_jsonapi_document(document);
}

std::optional<std::string> file_stem(const std::filesystem::path& path) {
    if (!path.has_filename()) return std::nullopt;
    return path.stem().string();
}

}  // namespace

std::vector<data::Resource> asset_resources_with_file_types(
    std::span<const data::AssetGroup> assets) {
    std::vector<data::Resource> resources;
    resources.reserve(assets.size());
    for (const auto& group : assets) {
        data::Resource resource = group.asset.serialize();
        const auto stem = file_stem(std::filesystem::path(group.asset.path));
        nlohmann::json types = nlohmann::json::array();
        for (const auto& file : group.files) {
            const std::filesystem::path path(file.path);
            if (file_stem(path) != stem) continue;
            const auto name = path.filename().string();
            const auto dot = name.rfind('.');
            // No dot, a leading dot only, or "..": no extension.
            if (dot == std::string::npos || dot == 0 || name == "..") continue;
            types.push_back(base::utf8_lossy(std::string_view(name).substr(dot + 1)));
        }
        resource.attributes["file_types"] = std::move(types);
        resources.push_back(std::move(resource));
    }
    return resources;
}

filters::Task assets(const filters::ProjectsContext& context, base::Uuid id, std::string query) {
    auto job = [bundle = context.bundle, id, query = std::move(query)] {
        return list_assets(bundle, id, query);
    };
    auto body = co_await base::run_blocking(*context.blocking, std::move(job), "projects::assets");
    if (!body.ok()) co_return std::move(body).error();
    co_return http::Reply::with_body(200, http::kJsonApiMediaType, std::move(*body));
}

filters::Task active_asset(const filters::ProjectsContext& context, base::Uuid id,
                           http::JsonApiDocument document) {
    auto report = ActiveAssetReport::from_document(document, id);
    if (!report.ok()) co_return std::move(report).error();
    co_await context.bundle.assets->active_asset(id, report->asset_id, std::move(report->window),
                                                 report->seq, context.blocking);
    co_return http::Reply::empty(204);
}

}  // namespace tavo::engine::handlers::projects
