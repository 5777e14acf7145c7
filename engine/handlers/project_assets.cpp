// The listing of a project's photos and the report of the photo on screen.

#include <charconv>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/handlers/asset_document.hpp"
#include "engine/handlers/project_bodies.hpp"
#include "engine/handlers/projects.hpp"
#include "engine/handlers/resource_writer.hpp"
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
// About what a photo's resource and an included resource take as text, so that the reply
// grows once or twice rather than a dozen times.
constexpr std::size_t kBytesPerPhoto = 700;
constexpr std::size_t kBytesPerIncluded = 400;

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
    // 9-10. Each resource is written into the reply's text as soon as it is built, and
    // dropped: the listing is never held as a tree besides its text.
    std::string out;
    out.reserve(kBytesPerPhoto * listing.assets.size() + kBytesPerIncluded * included.size());
    ResourceWriter writer(out);
    out += "{\"data\":[";
    for (std::size_t i = 0; i < listing.assets.size(); ++i) {
        if (i > 0) out += ',';
        write_asset_with_file_types(writer, listing.assets[i]);
    }
    out += "],\"included\":[";
    for (std::size_t i = 0; i < included.size(); ++i) {
        if (i > 0) out += ',';
        writer.resource(included[i]);
    }
    out += "]}";
    return out;
}

std::optional<std::string> file_stem(const std::filesystem::path& path) {
    if (!path.has_filename()) return std::nullopt;
    return path.stem().string();
}

std::vector<std::string> file_types_of(const data::AssetGroup& group) {
    std::vector<std::string> types;
    const auto stem = file_stem(std::filesystem::path(group.asset.path));
    for (const auto& file : group.files) {
        const std::filesystem::path path(file.path);
        if (file_stem(path) != stem) continue;
        const auto name = path.filename().string();
        const auto dot = name.rfind('.');
        // No dot, a leading dot only, or "..": no extension.
        if (dot == std::string::npos || dot == 0 || name == "..") continue;
        types.push_back(base::utf8_lossy(std::string_view(name).substr(dot + 1)));
    }
    return types;
}

}  // namespace

data::Resource asset_resource_with_file_types(const data::AssetGroup& group) {
    data::Resource resource = group.asset.serialize();
    nlohmann::json types = nlohmann::json::array();
    for (auto& type : file_types_of(group)) types.push_back(std::move(type));
    resource.attributes["file_types"] = std::move(types);
    return resource;
}

void write_asset_with_file_types(ResourceWriter& w, const data::AssetGroup& group) {
    const data::Asset& a = group.asset;
    // The attributes in the byte order of their names, as the attribute map keeps them;
    // the rarely set ones whose numbers need the serialiser's own formatting are built as
    // the resource builds them.
    bool first = true;
    auto key = [&](std::string_view name) {
        w.raw(first ? "\"" : ",\"");
        first = false;
        w.raw(name);
        w.raw("\":");
    };
    char digits[16];
    auto integer = [&](std::int64_t v) {
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        w.raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    };
    auto boolean = [&](bool v) { w.raw(v ? "true" : "false"); };
    // Built exactly as the resource's own attributes are, when any is set.
    const bool rare = a.iso || a.pseudo_index || a.crop_left || a.crop_top || a.crop_right ||
                      a.crop_bottom || a.crop_angle || a.hot_point_x || a.hot_point_y ||
                      a.hot_point_heat || a.sobel_score || a.laplacian_global ||
                      a.gradient_coherence || a.style;
    std::optional<data::Resource> full;
    if (rare) full = a.serialize();
    auto built = [&](std::string_view name) {
        if (!full) return;
        const auto it = full->attributes.find(name);
        if (it == full->attributes.end()) return;
        key(name);
        w.value(*it);
    };

    w.raw("{\"type\":\"asset\",\"id\":\"");
    w.raw(a.id.to_simple());
    w.raw("\",\"attributes\":{");
    if (a.capture_time) {
        key("capture_time");
        w.string(base::format_iso(*a.capture_time));
    }
    if (a.color) {
        key("color");
        w.string(*a.color);
    }
    built("crop");
    key("file_types");
    w.raw("[");
    bool first_type = true;
    for (const auto& type : file_types_of(group)) {
        if (!first_type) w.raw(",");
        first_type = false;
        w.string(type);
    }
    w.raw("]");
    if (a.hide) {
        key("hide");
        boolean(*a.hide);
    }
    built("hot_point");
    built("iso");
    if (a.lens) {
        key("lens");
        w.string(*a.lens);
    }
    if (a.model) {
        key("model");
        w.string(*a.model);
    }
    key("path");
    w.string(a.path);
    built("pseudo_capture_index");
    if (a.rating) {
        key("rating");
        integer(*a.rating);
    }
    if (a.rotation) {
        key("rotation");
        integer(a.rotation->code());
    }
    built("saliency_sharpness");
    if (a.serial) {
        key("serial");
        w.string(*a.serial);
    }
    key("status");
    integer(a.status.to_i32());
    built("style");
    if (a.tagged) {
        key("tagged");
        boolean(*a.tagged);
    }
    w.raw("},\"relationships\":{\"project\":{\"data\":{\"type\":\"project\",\"id\":\"");
    w.raw(a.project_id.to_simple());
    w.raw("\"}}}}");
}

std::vector<data::Resource> asset_resources_with_file_types(
    std::span<const data::AssetGroup> assets) {
    std::vector<data::Resource> resources;
    resources.reserve(assets.size());
    for (const auto& group : assets) resources.push_back(asset_resource_with_file_types(group));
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
