#pragma once
// JSON:API top-level documents as the engine reads them from request bodies and writes them
// into replies and events.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::engine::http {

using Json = nlohmann::ordered_json;

// Resources are the shared data model's records.
using data::Relationship;
using data::Resource;
using data::ResourceIdentifier;

struct JsonApiInfo {
    std::optional<std::string> version;
    std::optional<Json> meta;
};

struct JsonApiDocument {
    // No primary data (absent or null), one resource, or an array of resources.
    std::variant<std::monostate, Resource, std::vector<Resource>> data;
    std::optional<std::vector<Resource>> included;
    std::optional<Json> links;
    std::optional<Json> meta;
    std::optional<JsonApiInfo> jsonapi;

    [[nodiscard]] bool has_data() const { return data.index() != 0; }
};

// Reads one JSON:API document: one JSON value nested at most 128 levels deep, followed by
// nothing but whitespace; no member given twice in any object; "type" and "id" on every
// resource. Unknown members are ignored. The error text says what was wrong.
base::Result<JsonApiDocument> parse_jsonapi_document(std::string_view text);

// Writes a document compactly, members in the order data, included, links, meta, jsonapi;
// absent members are left out (a document without members is "{}").
std::string serialize_jsonapi_document(const JsonApiDocument& document);
// A resource object with its members in the order type, id, attributes, relationships,
// links, meta.
Json resource_to_json(const Resource& resource);

// Compact JSON text that never fails: invalid UTF-8 in strings is replaced.
std::string dump_compact(const Json& value);

}  // namespace tavo::engine::http
