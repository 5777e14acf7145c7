/*
 * Maps projects and their provenance between C++ values, served resources and stored text, and
 * reads the requests that create or change a project. Creation and update share the style readers
 * and the path check, but differ in what absence means: creation falls back to a default or fails,
 * while an update leaves the field unset, meaning unchanged. Both request readers stop at the
 * first error, so the order of their checks decides which one a client sees when several values
 * are bad.
 */
#include "data/project.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/request_path.hpp"
#include "data/enum_table.hpp"
#include "data/json_text.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::data {
namespace {

using detail::EnumEntry;
using nlohmann::json;

// The table is searched by value in to_text, by code in from_code and by text in
// Project::from_resource. A new enumerator needs a row here, otherwise its code is reported as
// unknown and a request naming it is read as a local project.
constexpr std::array<EnumEntry<ProjectType>, 3> kProjectTypes{{
    {ProjectType::Local, "local"},
    {ProjectType::Cloud, "cloud"},
    {ProjectType::Package, "package"},
}};

constexpr std::array<EnumEntry<ShootTypeSource>, 2> kShootTypeSources{{
    {ShootTypeSource::Inferred, "inferred"},
    {ShootTypeSource::Manual, "manual"},
}};

// J decides the key order: ordered_json keeps the order written here, which the stored text relies
// on, while plain json sorts keys by name. Unset fields are left out rather than written as null.
template <typename J>
J provenance_object(const Provenance& p) {
    J out = J::object();
    out["source"] = p.source;
    if (p.generated_at) out["generated_at"] = *p.generated_at;
    if (p.tavo_ai_version) out["tavo_ai_version"] = *p.tavo_ai_version;
    if (p.select_version) out["select_version"] = *p.select_version;
    if (p.user_id) out["user_id"] = *p.user_id;
    return out;
}

}  // namespace

std::string_view to_text(ProjectType v) { return detail::text_of(kProjectTypes, v); }
std::string_view to_text(ShootTypeSource v) { return detail::text_of(kShootTypeSources, v); }

template <>
base::Result<ProjectType> from_code<ProjectType>(std::int64_t code) {
    if (auto v = detail::value_of_code(kProjectTypes, code)) return *v;
    return base::Error::format("Unknown ProjectType value {}", code);
}

template <>
base::Result<ShootTypeSource> from_code<ShootTypeSource>(std::int64_t code) {
    if (auto v = detail::value_of_code(kShootTypeSources, code)) return *v;
    return base::Error::format("Unknown ShootTypeSource value {}", code);
}

std::string Provenance::to_stored_text() const {
    return provenance_object<nlohmann::ordered_json>(*this).dump();
}

json Provenance::to_json() const { return provenance_object<json>(*this); }

base::Result<Provenance> Provenance::from_stored_text(std::string_view text) {
    const auto read = base::json::read(text, {kMaxStoredJsonBytes});
    auto fail = [&] { return base::Error::format("invalid stored provenance: {}", text); };
    // Unreadable JSON and a value that is not an object get the same error, which quotes the
    // stored text and not the reader's own message.
    if (!read.ok() || !read->is_object()) return fail();
    const json& value = *read;
    const auto source = value.find("source");
    if (source == value.end() || !source->is_string()) return fail();
    Provenance p;
    p.source = source->get<std::string>();
    // Pairs each optional key with the member it fills, so one loop applies one rule to them:
    // absent or null leaves the member unset, a string sets it, and any other kind fails the whole
    // read.
    const std::pair<const char*, std::optional<std::string>*> fields[] = {
        {"generated_at", &p.generated_at},
        {"tavo_ai_version", &p.tavo_ai_version},
        {"select_version", &p.select_version},
        {"user_id", &p.user_id},
    };
    for (const auto& [key, field] : fields) {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) continue;
        if (!it->is_string()) return fail();
        *field = it->get<std::string>();
    }
    return p;
}

bool Project::available() const {
    // With an error_code the file system queries do not throw on a failed lookup; they return
    // false, so a path that cannot be examined counts as unavailable.
    std::error_code ec;
    if (project_type == ProjectType::Package) return std::filesystem::is_regular_file(path, ec);
    return std::filesystem::is_directory(path, ec);
}

Resource Project::to_resource() const {
    Resource res;
    res.type = "project";
    res.id = id.to_simple();
    json& attrs = res.attributes;
    attrs["status"] = status;
    attrs["created_at"] = base::format_rfc3339(created_at);
    attrs["available"] = available();
    attrs["name"] = name;
    attrs["path"] = path;
    attrs["generate_previews"] = generate_previews;
    attrs["asset_count"] = asset_count;
    if (last_accessed) attrs["last_accessed"] = base::format_rfc3339(*last_accessed);
    attrs["project_type"] = to_text(project_type);
    attrs["read_only"] = read_only();
    if (shoot_type) attrs["shoot_type"] = *shoot_type;
    if (shoot_type_confidence) attrs["shoot_type_confidence"] = widened(*shoot_type_confidence);
    if (shoot_type_source) attrs["shoot_type_source"] = to_text(*shoot_type_source);
    if (primary_style) attrs["primary_style"] = primary_style->to_json();
    // Starts as an explicit array because a default json value is null: a project without warm
    // styles is served with [] and not null.
    json styles = json::array();
    for (const auto& style : warm_styles) styles.push_back(style.to_json());
    attrs["warm_styles"] = std::move(styles);
    if (provenance) attrs["provenance"] = provenance->to_json();
    return res;
}

ResourceResult<Project> Project::from_resource(const Resource& resource) {
    if (resource.type != "project") return ResourceError::invalid_type("project");
    Project project;

    // On creation a null style attribute counts as absent and leaves the default, no primary style
    // or an empty warm list.
    if (const json* v = resource.attribute("primary_style"); v && !v->is_null()) {
        auto style = PreEditStyle::from_json(*v, "primary_style");
        if (!style.ok()) return style.error();
        project.primary_style = *style;
    }

    if (const json* v = resource.attribute("warm_styles"); v && !v->is_null()) {
        auto styles = styles_from_json(*v, "warm_styles");
        if (!styles.ok()) return styles.error();
        project.warm_styles = std::move(*styles);
    }

    // An unknown or missing project type is a local project.
    if (const json* v = resource.attribute("project_type"); v && v->is_string()) {
        if (auto type = detail::value_of_text(kProjectTypes, v->get_ref<const std::string&>())) {
            project.project_type = *type;
        }
    }

    // Needs project_type, so it must stay after the block that reads it: only a package may omit
    // the name, which then stays empty. A name that is present must be a string for every type, so
    // null is refused even for a package.
    if (const json* v = resource.attribute("name")) {
        if (!v->is_string()) return ResourceError::invalid_attribute("name");
        project.name = v->get<std::string>();
    } else if (project.project_type != ProjectType::Package) {
        return ResourceError::missing_attribute("name");
    }

    auto id = base::Uuid::parse(resource.id);
    if (!id.ok()) return ResourceError::invalid_id();
    project.id = *id;

    const json* path = resource.attribute("path");
    if (!path) return ResourceError::missing_attribute("path");
    if (!path->is_string()) return ResourceError::invalid_attribute("path");
    auto checked = base::parse_request_path("path", path->get_ref<const std::string&>());
    if (!checked.ok()) return ResourceError::invalid_path("path", checked.error().message());
    // Keeps the text of the parsed path, not the string the client sent.
    project.path = checked->str();

    const json* previews = resource.attribute("generate_previews");
    if (!previews) return ResourceError::missing_attribute("generate_previews");
    if (!previews->is_boolean()) return ResourceError::invalid_attribute("generate_previews");
    project.generate_previews = previews->get<bool>();
    return project;
}

ResourceResult<ProjectUpdate> ProjectUpdate::from_resource(const Resource& resource) {
    if (resource.type != "project") return ResourceError::invalid_type("project");
    ProjectUpdate update;

    // Three cases: no attribute leaves the outer optional empty (unchanged), null clears the
    // style, and an object replaces it.
    if (const json* v = resource.attribute("primary_style")) {
        if (v->is_null()) {
            // The inner empty optional is spelled out because assigning std::nullopt would empty
            // the outer one, turning a request to clear the style into no change.
            update.primary_style = std::optional<PreEditStyle>();
        } else {
            auto style = PreEditStyle::from_json(*v, "primary_style");
            if (!style.ok()) return style.error();
            update.primary_style = std::optional<PreEditStyle>(*style);
        }
    }

    if (const json* v = resource.attribute("warm_styles")) {
        if (v->is_null()) {
            // An engaged but empty list means clear; leaving the member unset would mean
            // unchanged.
            update.warm_styles = std::vector<PreEditStyle>();
        } else {
            auto styles = styles_from_json(*v, "warm_styles");
            if (!styles.ok()) return styles.error();
            update.warm_styles = std::move(*styles);
        }
    }

    auto id = base::Uuid::parse(resource.id);
    if (!id.ok()) return ResourceError::invalid_id();
    update.id = *id;

    // A name or path that is not a string is skipped and leaves the field unchanged, whereas
    // creation refuses it.
    if (const json* v = resource.attribute("name"); v && v->is_string()) {
        update.name = v->get<std::string>();
    }
    if (const json* v = resource.attribute("path"); v && v->is_string()) {
        // A new location must be as plain as the one a project is created with.
        auto checked = base::parse_request_path("path", v->get_ref<const std::string&>());
        if (!checked.ok()) return ResourceError::invalid_path("path", checked.error().message());
        update.path = checked->str();
    }
    return update;
}

}  // namespace tavo::data
