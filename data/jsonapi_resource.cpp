/*
 * Converts resource objects between C++ structs and JSON, in both directions. Writing goes through
 * one template that serves the key-sorted and the insertion-ordered JSON type, so both outputs
 * hold the same members. Reading goes from the resource down to its relationships and their
 * identifiers, and returns an error instead of a partly filled resource. Lookups return pointers
 * into the resource, which stay usable only while the entry they point to does.
 */
#include "data/jsonapi_resource.hpp"

namespace tavo::data {
namespace {

using base::Error;
using base::Result;
using nlohmann::json;

template <typename J>
J identifier_json(const ResourceIdentifier& id) {
    J out = J::object();
    out["type"] = id.type;
    out["id"] = id.id;
    return out;
}

// The members in reading order; for the sorted json type the order is the key order.
template <typename J>
J resource_json(const Resource& r) {
    J out = J::object();
    out["type"] = r.type;
    out["id"] = r.id;
    // Attributes that are not an object, such as null, are written as {} so that the member keeps
    // one kind. The parentheses matter: J{...} could wrap the value in an array.
    out["attributes"] = r.attributes.is_object() ? J(r.attributes) : J::object();
    if (!r.relationships.empty()) {
        J rels = J::object();
        for (const auto& [name, rel] : r.relationships) {
            J one = J::object();
            if (const auto* single = std::get_if<ResourceIdentifier>(&rel.data)) {
                one["data"] = identifier_json<J>(*single);
            } else if (const auto* many = std::get_if<std::vector<ResourceIdentifier>>(&rel.data)) {
                J list = J::array();
                for (const auto& id : *many) list.push_back(identifier_json<J>(id));
                one["data"] = std::move(list);
            } else {
                // Absent data and null data are one state here, so a relationship read without
                // "data" is written back with "data": null.
                one["data"] = nullptr;
            }
            if (rel.links) one["links"] = J(*rel.links);
            rels[name] = std::move(one);
        }
        out["relationships"] = std::move(rels);
    }
    if (r.links) out["links"] = J(*r.links);
    if (r.meta) out["meta"] = J(*r.meta);
    return out;
}

Result<ResourceIdentifier> identifier_from_json(const json& value) {
    // Checked first because find() on a value that is no object just reports no match, which would
    // blame a missing 'type'.
    if (!value.is_object()) return Error("resource identifier must be an object");
    const auto type = value.find("type");
    const auto id = value.find("id");
    if (type == value.end() || !type->is_string())
        return Error("resource identifier must have a string 'type'");
    if (id == value.end() || !id->is_string())
        return Error("resource identifier must have a string 'id'");
    return ResourceIdentifier{type->get<std::string>(), id->get<std::string>()};
}

Result<Relationship> relationship_from_json(const json& value) {
    if (!value.is_object()) return Error("relationship must be an object");
    Relationship rel;
    if (const auto data = value.find("data"); data != value.end() && !data->is_null()) {
        if (data->is_array()) {
            // An empty array becomes an empty list, not the no-data state: single() gives nullptr
            // for both, but one is written back as [] and the other as null.
            std::vector<ResourceIdentifier> ids;
            ids.reserve(data->size());
            for (const auto& element : *data) {
                TAVO_TRY(auto id, identifier_from_json(element));
                ids.push_back(std::move(id));
            }
            rel.data = std::move(ids);
        } else {
            TAVO_TRY(auto id, identifier_from_json(*data));
            rel.data = std::move(id);
        }
    }
    if (const auto links = value.find("links"); links != value.end() && !links->is_null()) {
        if (!links->is_object()) return Error("relationship 'links' must be an object");
        rel.links = *links;
    }
    return rel;
}

// An optional member that must be an object when present and not null.
Result<const json*> optional_object(const json& value, const char* key) {
    const auto it = value.find(key);
    // A null pointer in a successful result means the member is absent, which callers must test
    // before use.
    if (it == value.end() || it->is_null()) return static_cast<const json*>(nullptr);
    if (!it->is_object()) return Error::format("resource '{}' must be an object", key);
    // Points into `value`, so the caller must copy from it while `value` lives.
    return &*it;
}

}  // namespace

Relationship Relationship::to_one(std::string type, std::string id) {
    return Relationship{ResourceIdentifier{std::move(type), std::move(id)}, std::nullopt};
}

const ResourceIdentifier* Relationship::single() const {
    return std::get_if<ResourceIdentifier>(&data);
}

const json* Resource::attribute(std::string_view name) const {
    if (!attributes.is_object()) return nullptr;
    const auto it = attributes.find(name);
    return it == attributes.end() ? nullptr : &*it;
}

const Relationship* Resource::relationship(std::string_view name) const {
    const auto it = relationships.find(name);
    return it == relationships.end() ? nullptr : &it->second;
}

// Replaces an existing relationship of that name as a whole, including its links and any list of
// identifiers.
void Resource::set_relationship(std::string name, std::string type, std::string id) {
    relationships.insert_or_assign(std::move(name),
                                   Relationship::to_one(std::move(type), std::move(id)));
}

json Resource::to_json() const { return resource_json<json>(*this); }

nlohmann::ordered_json Resource::to_ordered_json() const {
    return resource_json<nlohmann::ordered_json>(*this);
}

Result<Resource> Resource::from_json(const nlohmann::ordered_json& value) {
    // The conversion copies the document into the key-sorted type, so nested objects lose their
    // written order before they are read.
    return from_json(json(value));
}

Result<Resource> Resource::from_json(const json& value) {
    if (!value.is_object()) return Error("resource must be an object");
    Resource res;
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string())
        return Error("resource must have a string 'type'");
    res.type = type->get<std::string>();
    const auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return Error("resource must have a string 'id'");
    res.id = id->get<std::string>();

    TAVO_TRY(const json* attributes, optional_object(value, "attributes"));
    // When the member is absent or null, the empty object from the field's initialiser stays.
    if (attributes) res.attributes = *attributes;

    TAVO_TRY(const json* relationships, optional_object(value, "relationships"));
    if (relationships) {
        for (const auto& [name, rel_value] : relationships->items()) {
            // Tested by hand rather than with TAVO_TRY because the error gains the relationship's
            // name. Relationships are visited in key order, so of two bad ones the lower name is
            // reported.
            auto rel = relationship_from_json(rel_value);
            if (!rel.ok())
                return std::move(rel).error().context(fmt::format("relationship '{}'", name));
            res.relationships.emplace(name, std::move(*rel));
        }
    }

    TAVO_TRY(const json* links, optional_object(value, "links"));
    if (links) res.links = *links;
    TAVO_TRY(const json* meta, optional_object(value, "meta"));
    if (meta) res.meta = *meta;
    return res;
}

}  // namespace tavo::data
