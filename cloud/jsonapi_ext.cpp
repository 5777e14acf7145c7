#include "cloud/jsonapi_ext.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "cloud/reply_budget.hpp"

namespace tavo::cloud::jsonapi {
namespace {

base::Error wrong(std::string_view what) {
    return base::Error(fmt::format("invalid JSON:API document: {}", what));
}

// An optional member that must be an object when present (null counts as absent).
base::Result<std::optional<Json>> optional_object(const Json& parent, const char* name) {
    auto it = parent.find(name);
    if (it == parent.end() || it->is_null()) return std::optional<Json>();
    if (!it->is_object()) return wrong(fmt::format("\"{}\" is not an object", name));
    return std::optional<Json>(*it);
}

base::Result<std::optional<std::string>> optional_string(const Json& parent, const char* name) {
    auto it = parent.find(name);
    if (it == parent.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return wrong(fmt::format("\"{}\" is not a string", name));
    return std::optional<std::string>(it->get<std::string>());
}

base::Result<std::string> required_string(const Json& parent, const char* name) {
    auto it = parent.find(name);
    if (it == parent.end()) return wrong(fmt::format("missing \"{}\"", name));
    if (!it->is_string()) return wrong(fmt::format("\"{}\" is not a string", name));
    return it->get<std::string>();
}

base::Result<std::optional<Json>> optional_jsonapi(const Json& parent) {
    TAVO_TRY(auto object, optional_object(parent, "jsonapi"));
    if (object) {
        TAVO_TRY(auto version, optional_string(*object, "version"));
        (void)version;
        TAVO_TRY(auto meta, optional_object(*object, "meta"));
        (void)meta;
    }
    return object;
}

std::optional<std::string> text_of(const std::optional<Json>& v) {
    if (!v) return std::nullopt;
    return v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<ResourceIdentifier> parse_identifier(const Json& v) {
    if (!v.is_object()) return wrong("a resource identifier is not an object");
    ResourceIdentifier id;
    TAVO_TRY(id.type, required_string(v, "type"));
    TAVO_TRY(id.id, required_string(v, "id"));
    return id;
}

base::Result<Relationship> parse_relationship(const Json& v) {
    if (!v.is_object()) return wrong("a relationship is not an object");
    Relationship r;
    if (auto it = v.find("data"); it != v.end()) {
        if (it->is_null()) {
            r.kind = Relationship::Kind::Null;
        } else if (it->is_array()) {
            r.kind = Relationship::Kind::Many;
            for (const auto& e : *it) {
                TAVO_TRY(auto id, parse_identifier(e));
                r.many.push_back(std::move(id));
            }
        } else {
            r.kind = Relationship::Kind::One;
            TAVO_TRY(r.one, parse_identifier(*it));
        }
    }
    TAVO_TRY(r.links, optional_object(v, "links"));
    return r;
}

// Takes the attributes out of `v` rather than copying them: the reply's value is read once.
base::Result<Resource> parse_resource(Json& v) {
    if (!v.is_object()) return wrong("a resource is not an object");
    Resource r;
    TAVO_TRY(r.type, required_string(v, "type"));
    TAVO_TRY(r.id, required_string(v, "id"));
    if (auto it = v.find("attributes"); it != v.end()) {
        if (!it->is_object()) return wrong("\"attributes\" is not an object");
        r.attributes = std::move(*it);
    }
    TAVO_TRY(auto relationships, optional_object(v, "relationships"));
    if (relationships) {
        for (auto it = relationships->begin(); it != relationships->end(); ++it) {
            TAVO_TRY(auto rel, parse_relationship(*it));
            r.relationships.emplace_back(it.key(), std::move(rel));
        }
    }
    TAVO_TRY(r.links, optional_object(v, "links"));
    TAVO_TRY(r.meta, optional_object(v, "meta"));
    return r;
}

base::Result<std::vector<Resource>> parse_resources(Json& v) {
    std::vector<Resource> out;
    out.reserve(v.size());
    for (auto& e : v) {
        TAVO_TRY(auto r, parse_resource(e));
        out.push_back(std::move(r));
    }
    return out;
}

// Where the text ends, as "line {} column {}" of its last significant character.
std::string end_position(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t')) {
        text.remove_suffix(1);
    }
    std::size_t line = 1;
    std::size_t column = 0;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

TransportError body_failure(const base::Error& error) {
    if (const auto* t = find_transport_error(error)) return *t;
    return TransportError{TransportError::Kind::Body, std::nullopt, error.message()};
}

}  // namespace

base::Result<JsonApiErrorDocument> parse_error_document(const Json& v) {
    if (!v.is_object()) return wrong("not an object");
    auto errors = v.find("errors");
    if (errors == v.end() || !errors->is_array()) return wrong("no \"errors\" array");
    JsonApiErrorDocument doc;
    for (const auto& e : *errors) {
        if (!e.is_object()) return wrong("an error is not an object");
        JsonApiErrorObject o;
        TAVO_TRY(o.id, optional_string(e, "id"));
        TAVO_TRY(o.status, optional_string(e, "status"));
        TAVO_TRY(o.code, optional_string(e, "code"));
        TAVO_TRY(o.title, optional_string(e, "title"));
        TAVO_TRY(o.detail, optional_string(e, "detail"));
        TAVO_TRY(auto source, optional_object(e, "source"));
        if (source) {
            TAVO_TRY(auto pointer, optional_string(*source, "pointer"));
            TAVO_TRY(auto parameter, optional_string(*source, "parameter"));
            (void)pointer;
            (void)parameter;
        }
        o.source = text_of(source);
        TAVO_TRY(auto links, optional_object(e, "links"));
        o.links = text_of(links);
        TAVO_TRY(auto meta, optional_object(e, "meta"));
        o.meta = text_of(meta);
        doc.errors.push_back(std::move(o));
    }
    TAVO_TRY(auto links, optional_object(v, "links"));
    doc.links = text_of(links);
    TAVO_TRY(auto meta, optional_object(v, "meta"));
    doc.meta = text_of(meta);
    TAVO_TRY(auto jsonapi, optional_jsonapi(v));
    doc.jsonapi = text_of(jsonapi);
    return doc;
}

base::Result<DataDocument> parse_data_document(const Json& value) {
    Json copy = value;
    return parse_data_document(std::move(copy));
}

base::Result<DataDocument> parse_data_document(Json&& v) {
    if (!v.is_object()) return wrong("not an object");
    DataDocument doc;
    if (auto it = v.find("data"); it != v.end()) {
        if (it->is_null()) {
            doc.primary = DataDocument::Primary::Null;
        } else if (it->is_array()) {
            doc.primary = DataDocument::Primary::Many;
            TAVO_TRY(doc.data, parse_resources(*it));
        } else {
            doc.primary = DataDocument::Primary::One;
            TAVO_TRY(auto r, parse_resource(*it));
            doc.data.push_back(std::move(r));
        }
    }
    if (auto it = v.find("included"); it != v.end() && !it->is_null()) {
        if (!it->is_array()) return wrong("\"included\" is not an array");
        TAVO_TRY(auto included, parse_resources(*it));
        doc.included = std::move(included);
    }
    TAVO_TRY(doc.links, optional_object(v, "links"));
    TAVO_TRY(doc.meta, optional_object(v, "meta"));
    TAVO_TRY(doc.jsonapi, optional_jsonapi(v));
    return doc;
}

base::Result<Document> parse_document(std::string_view text) {
    auto read = base::json::read(text, {kMaxDocumentBytes, kMaxDocumentDepth});
    if (!read.ok()) {
        std::string what = read.error().message();
        // The parser's own text starts with its exception's name; the position is the news.
        if (what.starts_with("[json.exception.")) {
            if (auto at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
        }
        return base::Error(what);
    }
    Json value = std::move(*read);
    if (auto error = parse_error_document(value); error.ok()) return Document(std::move(*error));
    if (auto data = parse_data_document(std::move(value)); data.ok())
        return Document(std::move(*data));
    return base::Error(
        fmt::format("data did not match any variant of untagged enum JsonApiDocument at {}",
                    end_position(text)));
}

Json resource_to_json_value(const Resource& resource) {
    Json object = resource.attributes;
    object["id"] = resource.id;
    return object;
}

namespace {

// How many JSON values `value` holds, itself included (walked without recursion).
std::size_t value_count(const Json& value) {
    std::size_t count = 0;
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        ++count;
        if (v->is_structured()) {
            for (const auto& item : *v) pending.push_back(&item);
        }
    }
    return count;
}

// Resolves relationships into the records they name in "included". Each related record is
// found through an index, not by a walk of the list, and its value is copied in wherever
// it is named; a reply that names its related records more often than the engine reads
// (a few small records named from every resource is what the service sends) is refused,
// and so is a chain of relationships deeper than any record the engine reads.
class Resolver {
  public:
    explicit Resolver(const DataDocument& document) : document_(document) {
        if (!document.included) return;
        index_.reserve(document.included->size());
        for (const auto& r : *document.included) index_.try_emplace(key(r.type, r.id), &r);
    }

    // `object` is the resource's attributes with its "id" already in; its relationships
    // are added to it.
    base::Result<void> resolve(Json& object, const Resource& resource,
                               std::vector<std::string> followed, std::size_t depth) {
        if (resource.relationships.empty() || !document_.included) return base::ok();
        for (const auto& [name, rel] : resource.relationships) {
            if (std::find(followed.begin(), followed.end(), name) != followed.end())
                return base::ok();
            followed.push_back(name);
            switch (rel.kind) {
                case Relationship::Kind::Absent:
                case Relationship::Kind::Null:
                    object[name] = nullptr;
                    break;
                case Relationship::Kind::One: {
                    TAVO_TRY(object[name], related(rel.one, followed, depth));
                    break;
                }
                case Relationship::Kind::Many: {
                    Json list = Json::array();
                    for (const auto& id : rel.many) {
                        TAVO_TRY(auto item, related(id, followed, depth));
                        list.push_back(std::move(item));
                    }
                    object[name] = std::move(list);
                    break;
                }
            }
        }
        return base::ok();
    }

  private:
    static std::string key(const std::string& type, const std::string& id) {
        std::string k = type;
        k.push_back('\0');
        k += id;
        return k;
    }

    base::Result<Json> related(const ResourceIdentifier& id,
                               const std::vector<std::string>& followed, std::size_t depth) {
        const auto found = index_.find(key(id.type, id.id));
        if (found == index_.end()) return Json();
        const Resource& target = *found->second;
        if (depth + 1 > kMaxRelationshipDepth) {
            return wrong(fmt::format("relationships nested more than {} levels deep",
                                     kMaxRelationshipDepth));
        }
        auto [weight, fresh] = weights_.try_emplace(&target, 0);
        if (fresh) weight->second = value_count(target.attributes) + 1;
        if (weight->second > budget_) {
            return wrong(fmt::format("included records named more than {} values' worth",
                                     kMaxResolvedValues));
        }
        budget_ -= weight->second;
        Json object = resource_to_json_value(target);
        TAVO_TRY_VOID(resolve(object, target, followed, depth + 1));
        return object;
    }

    const DataDocument& document_;
    std::unordered_map<std::string, const Resource*> index_;
    std::unordered_map<const Resource*, std::size_t> weights_;
    std::size_t budget_ = kMaxResolvedValues;
};

}  // namespace

Json resource_object(const DataDocument& document, const Resource& resource,
                     std::vector<std::string> followed) {
    Json object = resource_to_json_value(resource);
    Resolver resolver(document);
    // A reply past the resolver's bounds shows its relationships as far as they went.
    (void)resolver.resolve(object, resource, std::move(followed), 0);
    return object;
}

base::Result<std::vector<Json>> take_resource_objects(DataDocument& document) {
    std::vector<Json> out;
    out.reserve(document.data.size());
    Resolver resolver(document);
    for (auto& r : document.data) {
        // The primary records' attributes are taken, not copied: only records named from
        // elsewhere are copied in.
        Json object = std::move(r.attributes);
        if (!object.is_object()) object = Json::object();
        object["id"] = r.id;
        TAVO_TRY_VOID(resolver.resolve(object, r, {}, 0));
        out.push_back(std::move(object));
    }
    return out;
}

CloudResult<Json> document_to_json_value(const DataDocument& document) {
    switch (document.primary) {
        case DataDocument::Primary::Absent:
        case DataDocument::Primary::Null:
            return CloudApiError::bad_response("No data in response");
        case DataDocument::Primary::One:
            return resource_to_json_value(document.data.front());
        case DataDocument::Primary::Many: {
            Json list = Json::array();
            for (const auto& r : document.data) list.push_back(resource_to_json_value(r));
            return list;
        }
    }
    return CloudApiError::bad_response("No data in response");
}

CloudApiError decode_failure(const base::Error& error) {
    return CloudApiError::bad_response("JSON parsing error: " + error.message());
}

namespace {

CloudApiError bad_body(base::Error error) {
    TransportError failure = body_failure(error);
    // A reply past its size or time bound is the service's fault, not the network's.
    if (failure.bound != TransportError::Bound::None)
        return CloudApiError::bad_response(failure.detail);
    return CloudApiError::transport(std::move(failure));
}

// An error reply, read only up to its preview: a JSON:API error document when the whole
// body fits in it and reads as one, its text otherwise.
boost::asio::awaitable<CloudApiError> read_error_reply(http::Response reply, std::uint16_t status) {
    const std::uint64_t declared = reply.content_length().value_or(kErrorPreviewBytes);
    auto share =
        co_await ReplyBudget::shared().take(std::min<std::uint64_t>(declared, kErrorPreviewBytes));
    auto preview = co_await reply.preview(kErrorPreviewBytes);
    const std::string text = base::utf8_lossy(preview.text);
    if (!preview.cut && !preview.failure && !text.empty()) {
        auto value = base::json::read(text, {kErrorPreviewBytes, kMaxDocumentDepth});
        if (value.ok()) {
            if (auto doc = parse_error_document(*value); doc.ok()) {
                co_return CloudApiError::error_response(status,
                                                        ErrorBody::json_api(std::move(*doc)));
            }
        }
    }
    if (preview.failure && text.empty()) {
        // Nothing of the body could be read: the reason stands in its place.
        co_return CloudApiError::error_response(
            status,
            ErrorBody::text("(body unreadable: " + body_failure(*preview.failure).detail + ")"));
    }
    co_return CloudApiError::error_response(status, ErrorBody::text(text));
}

boost::asio::awaitable<CloudResult<DataDocument>> read_document(http::Response reply,
                                                                bool acknowledgement) {
    const std::uint16_t status = reply.status();
    const bool success = status >= 200 && status <= 299;
    if (!success) co_return co_await read_error_reply(std::move(reply), status);

    const std::uint64_t bound = std::min<std::uint64_t>(
        reply.max_body_bytes().value_or(kMaxDocumentBytes), kMaxDocumentBytes);
    if (const auto declared = reply.content_length(); declared && *declared > bound) {
        co_return CloudApiError::bad_response(
            fmt::format("reply too large: more than {} bytes", bound));
    }
    // The reply's share is held until its document is made; it waits while other replies
    // hold the budget.
    auto share = co_await ReplyBudget::shared().take(reply.content_length().value_or(bound));
    std::string text;
    {
        auto body = co_await reply.bytes();
        if (!body.ok()) co_return bad_body(std::move(body).error());
        if (body->size() > bound) {
            co_return CloudApiError::bad_response(
                fmt::format("reply too large: more than {} bytes", bound));
        }
        text = base::is_valid_utf8(*body) ? std::move(*body) : base::utf8_lossy(*body);
    }
    if (text.empty()) {
        if (acknowledgement) co_return DataDocument{};
        co_return CloudApiError::bad_response("Empty response body");
    }
    auto document = parse_document(text);
    if (!document.ok()) co_return decode_failure(document.error());
    if (auto* error = std::get_if<JsonApiErrorDocument>(&*document)) {
        co_return CloudApiError::error_response(status, ErrorBody::json_api(std::move(*error)));
    }
    co_return std::get<DataDocument>(std::move(*document));
}

}  // namespace

boost::asio::awaitable<CloudResult<DataDocument>> read_data_document(http::Response reply,
                                                                     bool acknowledgement) {
    std::optional<std::chrono::seconds> retry_after;
    if (const std::string* value = reply.headers().get("retry-after"))
        retry_after = parse_retry_after(*value);
    auto read = co_await read_document(std::move(reply), acknowledgement);
    if (read.ok() || !retry_after) co_return read;
    CloudApiError error = std::move(read).error();
    if (auto* response = std::get_if<CloudApiError::ErrorResponse>(&error.value))
        response->retry_after = retry_after;
    co_return error;
}

boost::asio::awaitable<CloudResult<void>> read_acknowledgement(http::Response reply) {
    auto document = co_await read_data_document(std::move(reply), true);
    if (!document.ok()) co_return std::move(document).error();
    co_return CloudResult<void>();
}

boost::asio::awaitable<CloudResult<Json>> read_json_value(http::Response reply) {
    auto document = co_await read_data_document(std::move(reply), false);
    if (!document.ok()) co_return std::move(document).error();
    co_return document_to_json_value(document.value());
}

// -- Writing ------------------------------------------------------------------------------

OrderedJson resource_from_record(const RecordModel& record, std::vector<OrderedJson>* included) {
    OrderedJson attributes = record.written.is_object() ? record.written : OrderedJson::object();
    attributes.erase("id");
    OrderedJson relationships = OrderedJson::object();
    for (const auto& field : record.relationships) {
        attributes.erase(field.name);
        auto identifier = [](const Related& r) {
            OrderedJson id = OrderedJson::object();
            id["type"] = r.type;
            id["id"] = r.id;
            return id;
        };
        OrderedJson data;
        if (field.many) {
            data = OrderedJson::array();
            for (const auto& r : field.data) data.push_back(identifier(r));
        } else if (!field.data.empty()) {
            data = identifier(field.data.front());
        }
        OrderedJson rel = OrderedJson::object();
        rel["data"] = std::move(data);
        relationships[field.name] = std::move(rel);
        if (included != nullptr) {
            for (const auto& r : field.data) {
                if (!r.sent_along) continue;
                included->push_back(
                    resource_from_record(RecordModel{r.type, r.id, *r.sent_along, {}}));
            }
        }
    }
    OrderedJson resource = OrderedJson::object();
    resource["type"] = record.type;
    resource["id"] = record.id;
    resource["attributes"] = std::move(attributes);
    if (!record.relationships.empty()) resource["relationships"] = std::move(relationships);
    return resource;
}

OrderedJson document_from_record(const RecordModel& record) {
    std::vector<OrderedJson> included;
    OrderedJson document = OrderedJson::object();
    document["data"] = resource_from_record(record, &included);
    if (!included.empty()) document["included"] = std::move(included);
    return document;
}

OrderedJson document_from_records(const std::vector<RecordModel>& records) {
    OrderedJson data = OrderedJson::array();
    for (const auto& r : records) data.push_back(resource_from_record(r));
    OrderedJson document = OrderedJson::object();
    document["data"] = std::move(data);
    return document;
}

std::string write_document(const OrderedJson& document) {
    // nlohmann's compact form escapes exactly as the service expects: \" \\ \b \t \n \f \r
    // and \u00xx in lower case, with everything else as UTF-8.
    return document.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace tavo::cloud::jsonapi
