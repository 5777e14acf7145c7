#include "engine/handlers/project_bodies.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/request_path.hpp"
#include "base/utf8.hpp"
#include "data/resource_error.hpp"

namespace tavo::engine::handlers::projects {
namespace {

// How a value that was not what a field expects is named in the complaint.
std::string unexpected(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: {
            const double v = value.get<double>();
            std::string text = fmt::format("{}", v);
            if (std::isfinite(v) && text.find_first_of(".eE") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case nlohmann::json::value_t::string:
            return "string " + base::debug_quoted(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

base::Error invalid_type(const nlohmann::json& value, std::string_view expected) {
    return base::Error(fmt::format("invalid type: {}, expected {}", unexpected(value), expected));
}

base::Result<base::Uuid> uuid_text(const std::string& text) {
    auto id = base::Uuid::parse(text);
    if (!id.ok()) return base::Error(fmt::format("UUID parsing failed: {}", id.error().message()));
    return id;
}

// The attributes read in their stored order, then the missing fields in field order.
base::Result<MoveCopy> read_attributes(const nlohmann::json& attributes) {
    MoveCopy out;
    std::optional<bool> is_copy;
    bool has_destinations = false;
    for (const auto& [name, value] : attributes.items()) {
        if (name == "request_id") {
            if (value.is_null()) continue;  // an absent id
            if (!value.is_string()) return invalid_type(value, "a formatted UUID string");
            TAVO_TRY_VOID(uuid_text(value.get<std::string>()));
        } else if (name == "is_copy") {
            if (!value.is_boolean()) return invalid_type(value, "a boolean");
            is_copy = value.get<bool>();
        } else if (name == "asset_ids_destinations") {
            if (!value.is_object()) return invalid_type(value, "a map");
            for (const auto& [key, destination] : value.items()) {
                TAVO_TRY(const auto id, uuid_text(key));
                if (!destination.is_string()) return invalid_type(destination, "path string");
                auto checked =
                    base::parse_request_path(fmt::format("asset_ids_destinations.{}", key),
                                             destination.get_ref<const std::string&>());
                if (!checked.ok()) return std::move(checked).error();
                out.asset_ids_destinations[id] = checked->str();
            }
            has_destinations = true;
        }
    }
    if (!is_copy) return base::Error("missing field `is_copy`");
    if (!has_destinations) return base::Error("missing field `asset_ids_destinations`");
    out.is_copy = *is_copy;
    return out;
}

}  // namespace

base::Result<MoveCopy> MoveCopy::from_document(const http::JsonApiDocument& document) {
    if (!document.has_data()) return base::Error("missing any data");
    const auto* resource = std::get_if<data::Resource>(&document.data);
    if (resource == nullptr) return base::Error("data should be a singular resource", 400);
    const nlohmann::json attributes =
        resource->attributes.is_object() ? resource->attributes : nlohmann::json::object();
    auto read = read_attributes(attributes);
    if (!read.ok()) return std::move(read).error().context("could not deserialize resource");
    auto id = base::Uuid::parse(resource->id);
    if (!id.ok()) return std::move(id).error().context("could not parse request id");
    read->request_id = *id;
    return read;
}

base::Result<std::vector<base::Uuid>> collect_uuid_strings(const nlohmann::json& value) {
    if (!value.is_array()) return base::Error("expected an array of UUID strings");
    std::vector<base::Uuid> ids;
    ids.reserve(std::max<std::size_t>(4, value.size()));
    for (const auto& element : value) {
        if (!element.is_string()) return base::Error("expected a UUID string");
        TAVO_TRY(auto id, base::Uuid::parse(element.get_ref<const std::string&>()));
        ids.push_back(id);
    }
    return ids;
}

base::Result<ActiveAssetReport> ActiveAssetReport::from_document(
    const http::JsonApiDocument& document, const base::Uuid& project_id) {
    if (std::holds_alternative<std::monostate>(document.data))
        return base::Error("Request document has no data attribute", 400);
    if (std::holds_alternative<std::vector<data::Resource>>(document.data))
        return base::Error("Expected a single data value in JSON:API request", 400);
    const auto& resource = std::get<data::Resource>(document.data);
    if (resource.type != "project") {
        return data::ResourceError::invalid_type("project")
            .to_error()
            .context("Failed to parse project resource")
            .with_status(409);
    }
    auto id = base::Uuid::parse(resource.id);
    if (!id.ok()) return base::Error("Resource id is not a valid UUID", 400);
    if (*id != project_id) return base::Error("Resource id doesn't match id given in URL", 409);

    ActiveAssetReport report;
    const nlohmann::json* asset = resource.attribute("asset_id");
    std::optional<base::Uuid> asset_id;
    if (asset != nullptr && asset->is_string()) {
        auto parsed = base::Uuid::parse(asset->get_ref<const std::string&>());
        if (parsed.ok()) asset_id = *parsed;
    }
    if (!asset_id) return base::Error("Attribute 'asset_id' must be a UUID string", 400);
    report.asset_id = *asset_id;

    const nlohmann::json* window = resource.attribute("window");
    auto ids = window != nullptr ? collect_uuid_strings(*window)
                                 : base::Result<std::vector<base::Uuid>>(base::Error("missing"));
    if (!ids.ok()) return base::Error("Attribute 'window' must be an array of UUID strings", 400);
    report.window = std::move(*ids);

    // Only a JSON integer counts: 5.0, 1e3 and 2^64 read as floating point and are refused.
    const nlohmann::json* seq = resource.attribute("seq");
    if (seq != nullptr && seq->is_number_unsigned()) {
        report.seq = seq->get<std::uint64_t>();
    } else if (seq != nullptr && seq->is_number_integer() && seq->get<std::int64_t>() == 0) {
        report.seq = 0;  // "-0"
    } else {
        return base::Error("Attribute 'seq' must be a non-negative integer", 400);
    }
    return report;
}

}  // namespace tavo::engine::handlers::projects
