/*
 * Converts between JSON text and the JSON:API document structs. Reading parses the whole text into
 * one ordered tree through read_json, then copies the known members out of it and stops at the
 * first fault, so a caller gets a complete document or an error. Writing goes the other way but
 * appends each part straight to the output string. The two general readers, read_json and
 * read_plain_json, share read_bounded and differ only in how they treat and word repeated members.
 */
#include "engine/http/jsonapi.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "engine/http/json_reader.hpp"

namespace tavo::engine::http {
namespace {

// The engine's own wording of the reader's refusals, which request errors have always
// shown.
base::Error engine_wording(base::Error error, bool field_wording) {
    // Errors that carry no ReadFailure pass through untouched. Where the text is replaced below,
    // with_kind puts the failure on the new error, so the fault does not survive as wording alone.
    const auto* found = base::json::find_failure(error);
    if (found == nullptr) return error;
    const base::json::ReadFailure failure = *found;
    switch (failure.fault) {
        case base::json::Fault::TooDeep:
            return base::Error(
                       fmt::format("recursion limit exceeded (more than {} levels)", kMaxJsonDepth))
                .with_kind(failure);
        case base::json::Fault::DuplicateMember:
            // With field wording, a repeated "id" reads "duplicate field `id`". Without it the
            // reader's own message stays, which is what parse_jsonapi_document gets because it
            // goes through read_json.
            if (field_wording) {
                return base::Error(fmt::format("duplicate field `{}`", failure.member))
                    .with_kind(failure);
            }
            return error;
        case base::json::Fault::Syntax:
        case base::json::Fault::TooLarge:
            return error;
    }
    return error;
}

base::Result<nlohmann::ordered_json> read_bounded(std::string_view text, bool reject_duplicates,
                                                  bool field_wording) {
    // Request bodies are bounded by the server before they reach a reader.
    const base::json::ReadLimits limits{std::numeric_limits<std::size_t>::max(),
                                        static_cast<std::size_t>(kMaxJsonDepth), reject_duplicates};
    // The size limit is set to the largest size_t, so only depth and, on request, repeated members
    // are restricted here. A new caller has to bound the length of its text itself.
    auto value = base::json::read_ordered(text, limits);
    if (!value.ok()) return engine_wording(std::move(value).error(), field_wording);
    return value;
}

using Fail = base::Error;

// An optional member that must be an object when present (null counts as absent).
base::Result<std::optional<Json>> read_object(const Json& object, std::string_view name,
                                              std::string_view where) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::optional<Json>();
    if (!it->is_object()) return Fail::format("field `{}` of {} is not an object", name, where);
    return std::optional<Json>(*it);
}

// The copy into nlohmann::json sorts object members by name, so from_json sees {"b":1,"a":2} as a,
// then b. The links and meta of the document itself skip this step and keep the order they arrived
// in.
base::Result<Resource> read_resource(const Json& value) {
    return Resource::from_json(nlohmann::json(value));
}

// One bad item fails the whole list; no partial list is returned. An empty array gives an empty
// vector, which is not the same as an absent member.
base::Result<std::vector<Resource>> read_resources(const Json& value) {
    std::vector<Resource> out;
    for (const auto& item : value) {
        TAVO_TRY(auto r, read_resource(item));
        out.push_back(std::move(r));
    }
    return out;
}

Json identifier_to_json(const ResourceIdentifier& id) {
    Json out = Json::object();
    out["type"] = id.type;
    out["id"] = id.id;
    return out;
}

}  // namespace

base::Result<nlohmann::ordered_json> read_json(std::string_view text, bool reject_duplicates) {
    return read_bounded(text, reject_duplicates, false);
}

base::Result<nlohmann::ordered_json> read_plain_json(std::string_view text) {
    return read_bounded(text, true, true);
}

base::Result<JsonApiDocument> parse_jsonapi_document(std::string_view text) {
    TAVO_TRY(const auto value, read_json(text, true));
    if (!value.is_object()) return Fail("a JSON:API document is not an object");
    JsonApiDocument doc;
    // Null and absent both leave data as monostate, so {"data":null} is written back as {}. An
    // empty array becomes an empty vector and is written back as "data":[].
    if (const auto it = value.find("data"); it != value.end() && !it->is_null()) {
        if (it->is_array()) {
            TAVO_TRY(auto resources, read_resources(*it));
            doc.data = std::move(resources);
        } else {
            TAVO_TRY(auto resource, read_resource(*it));
            doc.data = std::move(resource);
        }
    }
    if (const auto it = value.find("included"); it != value.end() && !it->is_null()) {
        if (!it->is_array()) return Fail("field `included` is not an array");
        TAVO_TRY(doc.included, read_resources(*it));
    }
    TAVO_TRY(doc.links, read_object(value, "links", "the document"));
    TAVO_TRY(doc.meta, read_object(value, "meta", "the document"));
    TAVO_TRY(auto jsonapi, read_object(value, "jsonapi", "the document"));
    // An empty jsonapi object still sets doc.jsonapi, with version and meta unset, and is written
    // back as "jsonapi":{}. A null one counts as absent and disappears.
    if (jsonapi) {
        JsonApiInfo info;
        if (const auto it = jsonapi->find("version"); it != jsonapi->end() && !it->is_null()) {
            if (!it->is_string()) return Fail("field `version` of `jsonapi` is not a string");
            info.version = it->get<std::string>();
        }
        TAVO_TRY(info.meta, read_object(*jsonapi, "meta", "`jsonapi`"));
        doc.jsonapi = std::move(info);
    }
    return doc;
}

Json resource_to_json(const Resource& resource) {
    Json out = Json::object();
    out["type"] = resource.type;
    out["id"] = resource.id;
    // The attributes member is always written: anything that is not an object, null included,
    // becomes {}.
    out["attributes"] =
        resource.attributes.is_object() ? Json(resource.attributes) : Json::object();
    if (!resource.relationships.empty()) {
        Json rels = Json::object();
        for (const auto& [name, rel] : resource.relationships) {
            Json r = Json::object();
            // If rel.data holds neither alternative, the relationship gets no data member at all
            // and may come out as {}. An empty list still yields "data":[], so the two states stay
            // distinct in the text.
            if (const auto* one = std::get_if<ResourceIdentifier>(&rel.data)) {
                r["data"] = identifier_to_json(*one);
            } else if (const auto* many = std::get_if<std::vector<ResourceIdentifier>>(&rel.data)) {
                r["data"] = Json::array();
                for (const auto& id : *many) r["data"].push_back(identifier_to_json(id));
            }
            if (rel.links) r["links"] = Json(*rel.links);
            rels[name] = std::move(r);
        }
        out["relationships"] = std::move(rels);
    }
    if (resource.links) out["links"] = Json(*resource.links);
    if (resource.meta) out["meta"] = Json(*resource.meta);
    return out;
}

std::string serialize_jsonapi_document(const JsonApiDocument& document) {
    // Written member by member and resource by resource: the compact text of the whole is
    // that of its parts joined, and a listing of thousands of resources is never held as one
    // tree besides its text.
    std::string out = "{";
    auto member = [&out](std::string_view key) {
        // The text starts as "{", so a length of 1 means nothing has been written yet and no comma
        // is due. This keeps the commas right whichever members are absent. Keys are appended
        // without escaping, so pass only plain literals.
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":";
    };
    auto resources = [&out](const std::vector<Resource>& list) {
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out += ',';
            out += dump_compact(resource_to_json(list[i]));
        }
        out += ']';
    };
    if (const auto* one = std::get_if<Resource>(&document.data)) {
        member("data");
        out += dump_compact(resource_to_json(*one));
    } else if (const auto* many = std::get_if<std::vector<Resource>>(&document.data)) {
        member("data");
        resources(*many);
    }
    // Tests presence, not content: an empty list is written as "included":[].
    if (document.included) {
        member("included");
        resources(*document.included);
    }
    if (document.links) {
        member("links");
        out += dump_compact(*document.links);
    }
    if (document.meta) {
        member("meta");
        out += dump_compact(*document.meta);
    }
    if (document.jsonapi) {
        Json info = Json::object();
        if (document.jsonapi->version) info["version"] = *document.jsonapi->version;
        if (document.jsonapi->meta) info["meta"] = *document.jsonapi->meta;
        member("jsonapi");
        out += dump_compact(info);
    }
    out += '}';
    return out;
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavo::engine::http
