#pragma once
// The JSON:API resource object as the engine reads and writes it: a type, an id, an
// attribute map and named relationships. Documents (primary data, included, errors)
// are built from these by the HTTP layer.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::data {

struct ResourceIdentifier {
    std::string type;
    std::string id;

    friend bool operator==(const ResourceIdentifier&, const ResourceIdentifier&) = default;
};

struct Relationship {
    // No data (absent or null), one identifier, or a list of identifiers.
    using Data = std::variant<std::monostate, ResourceIdentifier, std::vector<ResourceIdentifier>>;

    Data data;
    std::optional<nlohmann::json> links;

    static Relationship to_one(std::string type, std::string id);
    // The identifier when the data is exactly one identifier (not a list, not empty).
    [[nodiscard]] const ResourceIdentifier* single() const;

    friend bool operator==(const Relationship&, const Relationship&) = default;
};

struct Resource {
    std::string type;
    std::string id;
    // Attribute name -> value. Its key order carries no meaning; nested objects keep their
    // keys in ascending byte order.
    nlohmann::json attributes = nlohmann::json::object();
    // Empty when the resource has no relationships.
    std::map<std::string, Relationship, std::less<>> relationships;
    std::optional<nlohmann::json> links;
    std::optional<nlohmann::json> meta;

    // The value stored under `name`, or nullptr when there is no such attribute. A JSON
    // null is returned as a pointer to a null value.
    [[nodiscard]] const nlohmann::json* attribute(std::string_view name) const;
    // The relationship stored under `name`, or nullptr.
    [[nodiscard]] const Relationship* relationship(std::string_view name) const;

    void set_relationship(std::string name, std::string type, std::string id);

    // {"type", "id", "attributes", "relationships" (when any), "links", "meta" (when set)}.
    [[nodiscard]] nlohmann::json to_json() const;
    // The same members in that order, for documents whose member order is kept; nested
    // attribute objects keep their keys in ascending byte order.
    [[nodiscard]] nlohmann::ordered_json to_ordered_json() const;

    // Reads a resource object: "type" and "id" must be strings; "attributes" an object
    // (empty when absent); "relationships" an object of relationship objects, each with an
    // optional "data" (null, one identifier or an array of identifiers, each with string
    // "type" and "id") and optional "links"; "links" and "meta" objects. A null optional
    // member counts as absent; members other than these are ignored.
    static base::Result<Resource> from_json(const nlohmann::json& value);
    static base::Result<Resource> from_json(const nlohmann::ordered_json& value);

    friend bool operator==(const Resource&, const Resource&) = default;
};

}  // namespace tavo::data
