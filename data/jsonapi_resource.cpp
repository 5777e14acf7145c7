#include "data/jsonapi_resource.hpp"

namespace tavo::data {
namespace {

using base::Error;
using base::Result;
using nlohmann::json;

json identifier_json(const ResourceIdentifier& id) {
    return json{{"type", id.type}, {"id", id.id}};
}

Result<ResourceIdentifier> identifier_from_json(const json& value) {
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
    if (it == value.end() || it->is_null()) return static_cast<const json*>(nullptr);
    if (!it->is_object()) return Error::format("resource '{}' must be an object", key);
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

void Resource::set_relationship(std::string name, std::string type, std::string id) {
    relationships.insert_or_assign(std::move(name),
                                   Relationship::to_one(std::move(type), std::move(id)));
}

json Resource::to_json() const {
    json out = json::object();
    out["type"] = type;
    out["id"] = id;
    out["attributes"] = attributes.is_object() ? attributes : json::object();
    if (!relationships.empty()) {
        json rels = json::object();
        for (const auto& [name, rel] : relationships) {
            json r = json::object();
            if (const auto* one = std::get_if<ResourceIdentifier>(&rel.data)) {
                r["data"] = identifier_json(*one);
            } else if (const auto* many = std::get_if<std::vector<ResourceIdentifier>>(&rel.data)) {
                json list = json::array();
                for (const auto& id : *many) list.push_back(identifier_json(id));
                r["data"] = std::move(list);
            } else {
                r["data"] = nullptr;
            }
            if (rel.links) r["links"] = *rel.links;
            rels[name] = std::move(r);
        }
        out["relationships"] = std::move(rels);
    }
    if (links) out["links"] = *links;
    if (meta) out["meta"] = *meta;
    return out;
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
    if (attributes) res.attributes = *attributes;

    TAVO_TRY(const json* relationships, optional_object(value, "relationships"));
    if (relationships) {
        for (const auto& [name, rel_value] : relationships->items()) {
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
