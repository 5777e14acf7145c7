#include "cloud/jsonapi_ext.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/json_reader.hpp"
#include "base/json_syntax.hpp"
#include "base/utf8.hpp"
#include "cloud/reply_budget.hpp"

namespace tavo::cloud::jsonapi {
namespace {

constexpr std::size_t kAllocation = 16;   // what the allocator adds to each block
constexpr std::size_t kShortString = 15;  // held inside the string itself
constexpr std::size_t kObjectBlock = 48 + kAllocation;
constexpr std::size_t kArrayBlock = 24 + kAllocation;
constexpr std::size_t kStringBlock = 32 + kAllocation;
constexpr std::size_t kMemberNode = 32 + 32 + 16 + kAllocation;  // links, key, value
constexpr std::size_t kArraySlot = 16 * 2;  // a value, and the vector's spare room

std::size_t text_heap(std::size_t size) {
    return size > kShortString ? ((size + 1 + 15) / 16) * 16 + kAllocation : 0;
}

// What the records read from a reply hold beside the strings taken out of its value.
constexpr std::size_t kResourceSlot = sizeof(Resource);
constexpr std::size_t kRelationshipSlot = sizeof(std::pair<std::string, Relationship>);
constexpr std::size_t kIdentifierSlot = sizeof(ResourceIdentifier);
// One record of the resolver's index: its node, its bucket and its key.
constexpr std::size_t kIndexEntry = 32 + 8 + 8 + kAllocation + 8;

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

// The same, taking the value out of `parent` rather than copying it.
base::Result<std::optional<Json>> take_optional_object(Json& parent, const char* name) {
    auto it = parent.find(name);
    if (it == parent.end() || it->is_null()) return std::optional<Json>();
    if (!it->is_object()) return wrong(fmt::format("\"{}\" is not an object", name));
    return std::optional<Json>(std::move(*it));
}

base::Result<std::optional<std::string>> optional_string(const Json& parent, const char* name) {
    auto it = parent.find(name);
    if (it == parent.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return wrong(fmt::format("\"{}\" is not a string", name));
    return std::optional<std::string>(it->get<std::string>());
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

// A required string member, taken out of `parent`.
base::Result<std::string> take_string(Json& parent, const char* name) {
    auto it = parent.find(name);
    if (it == parent.end()) return wrong(fmt::format("missing \"{}\"", name));
    if (!it->is_string()) return wrong(fmt::format("\"{}\" is not a string", name));
    return std::move(it->get_ref<std::string&>());
}

base::Result<ResourceIdentifier> parse_identifier(Json& v) {
    if (!v.is_object()) return wrong("a resource identifier is not an object");
    ResourceIdentifier id;
    TAVO_TRY(id.type, take_string(v, "type"));
    TAVO_TRY(id.id, take_string(v, "id"));
    return id;
}

// Each identifier's value goes as soon as it is read: a relationship of many thousand
// identifiers is never held twice.
base::Result<Relationship> parse_relationship(Json& v, BuildMeter* meter) {
    if (!v.is_object()) return wrong("a relationship is not an object");
    Relationship r;
    if (auto it = v.find("data"); it != v.end()) {
        if (it->is_null()) {
            r.kind = Relationship::Kind::Null;
        } else if (it->is_array()) {
            r.kind = Relationship::Kind::Many;
            if (meter) TAVO_TRY_VOID(meter->charge(kArrayBlock + it->size() * kIdentifierSlot));
            r.many.reserve(it->size());
            for (auto& e : *it) {
                if (meter) TAVO_TRY_VOID(meter->step());
                TAVO_TRY(auto id, parse_identifier(e));
                r.many.push_back(std::move(id));
                e = Json();
            }
        } else {
            r.kind = Relationship::Kind::One;
            TAVO_TRY(r.one, parse_identifier(*it));
        }
    }
    TAVO_TRY(r.links, take_optional_object(v, "links"));
    return r;
}

// Takes every member out of `v` rather than copying it: the reply's value is read once.
base::Result<Resource> parse_resource(Json& v, BuildMeter* meter) {
    if (!v.is_object()) return wrong("a resource is not an object");
    Resource r;
    TAVO_TRY(r.type, take_string(v, "type"));
    TAVO_TRY(r.id, take_string(v, "id"));
    if (auto it = v.find("attributes"); it != v.end()) {
        if (!it->is_object()) return wrong("\"attributes\" is not an object");
        r.attributes = std::move(*it);
    }
    if (auto it = v.find("relationships"); it != v.end() && !it->is_null()) {
        if (!it->is_object()) return wrong("\"relationships\" is not an object");
        if (meter) TAVO_TRY_VOID(meter->charge(kArrayBlock + it->size() * kRelationshipSlot));
        r.relationships.reserve(it->size());
        for (auto rel = it->begin(); rel != it->end(); ++rel) {
            if (meter) {
                // The name is copied, not taken.
                TAVO_TRY_VOID(meter->charge(text_heap(rel.key().size())));
                TAVO_TRY_VOID(meter->step());
            }
            TAVO_TRY(auto parsed, parse_relationship(*rel, meter));
            r.relationships.emplace_back(rel.key(), std::move(parsed));
        }
    }
    TAVO_TRY(r.links, take_optional_object(v, "links"));
    TAVO_TRY(r.meta, take_optional_object(v, "meta"));
    return r;
}

// Each resource's value goes once its record is read, so the value and the records are
// never both held whole.
base::Result<std::vector<Resource>> parse_resources(Json& v, BuildMeter* meter) {
    std::vector<Resource> out;
    if (meter) TAVO_TRY_VOID(meter->charge(kArrayBlock + v.size() * kResourceSlot));
    out.reserve(v.size());
    for (auto& e : v) {
        if (meter) TAVO_TRY_VOID(meter->step());
        TAVO_TRY(auto r, parse_resource(e, meter));
        out.push_back(std::move(r));
        e = Json();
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

namespace {

base::Result<DataDocument> parse_data(Json&& v, BuildMeter* meter) {
    if (!v.is_object()) return wrong("not an object");
    DataDocument doc;
    if (auto it = v.find("data"); it != v.end()) {
        if (it->is_null()) {
            doc.primary = DataDocument::Primary::Null;
        } else if (it->is_array()) {
            doc.primary = DataDocument::Primary::Many;
            TAVO_TRY(doc.data, parse_resources(*it, meter));
        } else {
            doc.primary = DataDocument::Primary::One;
            TAVO_TRY(auto r, parse_resource(*it, meter));
            doc.data.push_back(std::move(r));
        }
    }
    if (auto it = v.find("included"); it != v.end() && !it->is_null()) {
        if (!it->is_array()) return wrong("\"included\" is not an array");
        TAVO_TRY(auto included, parse_resources(*it, meter));
        doc.included = std::move(included);
    }
    TAVO_TRY(doc.links, take_optional_object(v, "links"));
    TAVO_TRY(doc.meta, take_optional_object(v, "meta"));
    TAVO_TRY(doc.jsonapi, optional_jsonapi(v));
    return doc;
}

// What the reader's value of a text holds on the heap, reckoned from the text's events
// without building anything: the containers, each object member's node and each string
// (the library keeps strings and containers behind a pointer of their own). The stop is
// looked at as it goes.
class FootprintCounter {
  public:
    FootprintCounter(BuildMeter& meter) : meter_(meter) {}

    bool on_null(std::size_t) { return value(0); }
    bool on_bool(bool, std::size_t) { return value(0); }
    bool on_number(std::string_view, bool, std::size_t) { return value(0); }
    bool on_string(std::string& v, std::size_t) {
        return value(kStringBlock + text_heap(v.size()));
    }
    bool on_begin_object(std::size_t) {
        const bool ok = value(kObjectBlock);
        in_array_.push_back(false);
        return ok;
    }
    bool on_begin_array(std::size_t) {
        const bool ok = value(kArrayBlock);
        in_array_.push_back(true);
        return ok;
    }
    bool on_end_object(std::size_t) { return close(); }
    bool on_end_array(std::size_t) { return close(); }
    bool on_key(std::string& k, std::size_t) {
        next_is_member_ = true;
        return add(kMemberNode + text_heap(k.size()));
    }
    bool on_colon(std::size_t) { return true; }

    std::optional<base::Error> failure;

  private:
    bool value(std::size_t own) {
        std::size_t cost = own;
        if (!next_is_member_ && !in_array_.empty() && in_array_.back()) cost += kArraySlot;
        next_is_member_ = false;
        return add(cost);
    }
    bool close() {
        in_array_.pop_back();
        return true;
    }
    bool add(std::size_t bytes) {
        auto charged = meter_.charge(bytes);
        if (charged.ok()) charged = meter_.step();
        if (charged.ok()) return true;
        failure = std::move(charged).error();
        return false;
    }

    BuildMeter& meter_;
    std::vector<bool> in_array_;
    bool next_is_member_ = false;
};

// Estimates what `text` builds, charging it to `meter`; fails as soon as it is past the
// meter's allowance. A text the syntax reader refuses is left to the real read to say why.
base::Result<void> charge_value_of(std::string_view text, BuildMeter& meter) {
    FootprintCounter counter(meter);
    base::json::Lines lines;
    const base::json::SyntaxRules rules{kMaxDocumentDepth, true};
    base::json::SyntaxReader<FootprintCounter> reader(text, rules, counter, lines);
    if (reader.run() == base::json::SyntaxOutcome::Stopped && counter.failure)
        return std::move(*counter.failure);
    return base::ok();
}

}  // namespace

BuildMeter::BuildMeter(std::size_t allowed, std::shared_ptr<const std::atomic<bool>> stop)
    : allowed_(allowed), stop_(std::move(stop)) {}

BuildMeter BuildMeter::for_reply(std::size_t reply_bytes,
                                 std::shared_ptr<const std::atomic<bool>> stop) {
    return BuildMeter(std::max(reply_bytes * kBuiltBytesPerReplyByte, kMinBuiltBytes),
                      std::move(stop));
}

base::Result<void> BuildMeter::charge(std::size_t bytes) {
    built_ += bytes;
    // Called for every value of a reply: what is already drawn needs nothing more.
    if (built_ <= allowed_ && (share_ == nullptr || built_ <= drawn_)) return base::ok();
    return charge_beyond();
}

base::Result<void> BuildMeter::charge_beyond() {
    if (built_ > allowed_) {
        return base::Error(
            fmt::format("reply too large: it would build more than {} bytes", allowed_));
    }
    if (share_ != nullptr && built_ > drawn_) {
        // Drawn a block at a time: the budget's lock is not taken for every value.
        constexpr std::size_t kBlock = std::size_t{1} << 20;
        const std::size_t need = built_ - drawn_;
        const std::uint64_t room =
            share_->limit() > share_->bytes() ? share_->limit() - share_->bytes() : 0;
        const std::size_t ask = std::max<std::size_t>(
            need, static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, room)));
        TAVO_TRY_VOID(share_->grow_blocking(ask));
        drawn_ += ask;
    }
    return base::ok();
}

bool BuildMeter::stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

base::Result<void> BuildMeter::step() {
    // A few thousand steps take well under a millisecond.
    if ((++steps_ & 4095) != 0 || !stopped()) return base::ok();
    return base::Error("the reply's reading was stopped");
}

std::size_t value_footprint(const Json& value) {
    std::size_t bytes = 0;
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        switch (v->type()) {
            case Json::value_t::object:
                bytes += kObjectBlock;
                for (auto it = v->begin(); it != v->end(); ++it) {
                    bytes += kMemberNode + text_heap(it.key().size());
                    pending.push_back(&*it);
                }
                break;
            case Json::value_t::array:
                bytes += kArrayBlock;
                for (const auto& item : *v) {
                    bytes += kArraySlot;
                    pending.push_back(&item);
                }
                break;
            case Json::value_t::string:
                bytes += kStringBlock + text_heap(v->get_ref<const std::string&>().size());
                break;
            default:
                break;
        }
    }
    return bytes;
}

base::Result<DataDocument> parse_data_document(const Json& value) {
    Json copy = value;
    return parse_data(std::move(copy), nullptr);
}

base::Result<DataDocument> parse_data_document(Json&& v) {
    return parse_data(std::move(v), nullptr);
}

base::Result<Document> parse_document(std::string_view text) {
    BuildMeter meter = BuildMeter::for_reply(text.size());
    return parse_document(text, meter);
}

base::Result<Document> parse_document(std::string_view text, BuildMeter& meter) {
    // What the text would build is known before it is built: a reply shaped to build far
    // more than its bytes is refused here, in time linear in its length.
    TAVO_TRY_VOID(charge_value_of(text, meter));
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
    auto data = parse_data(std::move(value), &meter);
    if (data.ok()) return Document(std::move(*data));
    if (meter.stopped()) return std::move(data).error();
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

// Resolves relationships into the records they name in "included". Each related record is
// found through an index, and each relationship name through a set, never by a walk of
// what came before, so the work is linear in what is built. A related record's value is
// copied in wherever it is named, each copy charged to the meter: a reply that names its
// related records more often than its bytes allow (a few small records named from every
// resource is what the service sends) is refused, and so is a chain of relationships
// deeper than any record the engine reads. A name already followed on the way down, or
// earlier among its own record's relationships, is not followed again.
class Resolver {
  public:
    Resolver(const DataDocument& document, BuildMeter& meter)
        : document_(document), meter_(meter) {}

    // The index of the included records, each entry charged as it is made.
    base::Result<void> index() {
        if (!document_.included) return base::ok();
        TAVO_TRY_VOID(meter_.charge(document_.included->size() * 8));
        index_.reserve(document_.included->size());
        for (const auto& r : *document_.included) {
            std::string k = key(r.type, r.id);
            TAVO_TRY_VOID(meter_.charge(kIndexEntry + text_heap(k.size())));
            TAVO_TRY_VOID(meter_.step());
            index_.try_emplace(std::move(k), &r);
        }
        return base::ok();
    }

    void follow(const std::vector<std::string>& names) {
        for (const auto& name : names) followed_.insert(name);
    }

    // `object` is the resource's attributes with its "id" already in; its relationships
    // are added to it.
    base::Result<void> resolve(Json& object, const Resource& resource, std::size_t depth) {
        if (resource.relationships.empty() || !document_.included) return base::ok();
        // The names this record adds, taken off again once its relationships are done.
        std::vector<std::string_view> added;
        auto leave = [&] {
            for (const auto& name : added) followed_.erase(name);
        };
        for (const auto& [name, rel] : resource.relationships) {
            if (auto going = meter_.step(); !going.ok()) {
                leave();
                return going;
            }
            if (!followed_.insert(name).second) continue;
            added.push_back(name);
            auto done = relationship(object, name, rel, depth);
            if (!done.ok()) {
                leave();
                return done;
            }
        }
        leave();
        return base::ok();
    }

  private:
    static std::string key(const std::string& type, const std::string& id) {
        std::string k = type;
        k.push_back('\0');
        k += id;
        return k;
    }

    base::Result<void> relationship(Json& object, const std::string& name, const Relationship& rel,
                                    std::size_t depth) {
        switch (rel.kind) {
            case Relationship::Kind::Absent:
            case Relationship::Kind::Null:
                object[name] = nullptr;
                break;
            case Relationship::Kind::One: {
                TAVO_TRY(object[name], related(rel.one, depth));
                break;
            }
            case Relationship::Kind::Many: {
                Json list = Json::array();
                TAVO_TRY_VOID(meter_.charge(kArrayBlock + rel.many.size() * kArraySlot));
                for (const auto& id : rel.many) {
                    TAVO_TRY_VOID(meter_.step());
                    TAVO_TRY(auto item, related(id, depth));
                    list.push_back(std::move(item));
                }
                object[name] = std::move(list);
                break;
            }
        }
        return meter_.charge(kMemberNode + text_heap(name.size()));
    }

    base::Result<Json> related(const ResourceIdentifier& id, std::size_t depth) {
        const auto found = index_.find(key(id.type, id.id));
        if (found == index_.end()) return Json();
        const Resource& target = *found->second;
        if (depth + 1 > kMaxRelationshipDepth) {
            return wrong(fmt::format("relationships nested more than {} levels deep",
                                     kMaxRelationshipDepth));
        }
        auto [weight, fresh] = weights_.try_emplace(&target, 0);
        if (fresh) {
            weight->second = value_footprint(target.attributes) + kMemberNode + kStringBlock +
                             text_heap(target.id.size());
            TAVO_TRY_VOID(meter_.charge(kIndexEntry));
        }
        TAVO_TRY_VOID(meter_.charge(weight->second));
        Json object = resource_to_json_value(target);
        TAVO_TRY_VOID(resolve(object, target, depth + 1));
        return object;
    }

    const DataDocument& document_;
    BuildMeter& meter_;
    std::unordered_map<std::string, const Resource*> index_;
    std::unordered_map<const Resource*, std::size_t> weights_;
    std::unordered_set<std::string_view> followed_;
};

}  // namespace

Json resource_object(const DataDocument& document, const Resource& resource,
                     std::vector<std::string> followed) {
    Json object = resource_to_json_value(resource);
    // A record read on its own may build what a reply of a whole page would.
    BuildMeter meter = BuildMeter::for_reply(kMaxDocumentBytes);
    Resolver resolver(document, meter);
    (void)resolver.index();
    resolver.follow(followed);
    // A reply past the resolver's bounds shows its relationships as far as they went.
    (void)resolver.resolve(object, resource, 0);
    return object;
}

base::Result<std::vector<Json>> take_resource_objects(DataDocument& document) {
    BuildMeter meter = BuildMeter::for_reply(kMaxDocumentBytes);
    return take_resource_objects(document, meter);
}

base::Result<std::vector<Json>> take_resource_objects(DataDocument& document, BuildMeter& meter) {
    std::vector<Json> out;
    TAVO_TRY_VOID(meter.charge(kArrayBlock + document.data.size() * kArraySlot));
    out.reserve(document.data.size());
    Resolver resolver(document, meter);
    TAVO_TRY_VOID(resolver.index());
    for (auto& r : document.data) {
        TAVO_TRY_VOID(meter.step());
        // The primary records' attributes are taken, not copied: only records named from
        // elsewhere are copied in.
        Json object = std::move(r.attributes);
        if (!object.is_object()) object = Json::object();
        object["id"] = r.id;
        TAVO_TRY_VOID(resolver.resolve(object, r, 0));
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

// The threads replies are turned into documents and records on: a few, for a reply's
// conversion takes a core for as long as it lasts.
base::BlockingPool& conversion_pool() {
    static base::BlockingPool pool("cloud-replies", 4);
    return pool;
}

// Sets the flag when the awaiting call leaves, cancelled or not.
struct Leaving {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Leaving() { flag->store(true); }
};

boost::asio::awaitable<CloudResult<void>> read_document(http::Response reply, bool acknowledgement,
                                                        DocumentConsumer consume) {
    const std::uint16_t status = reply.status();
    const bool success = status >= 200 && status <= 299;
    if (!success) co_return co_await read_error_reply(std::move(reply), status);

    const std::uint64_t bound = std::min<std::uint64_t>(
        reply.max_body_bytes().value_or(kMaxDocumentBytes), kMaxDocumentBytes);
    if (const auto declared = reply.content_length(); declared && *declared > bound) {
        co_return CloudApiError::bad_response(
            fmt::format("reply too large: more than {} bytes", bound));
    }
    // The reply's share grows with its text as the bytes arrive, and then with what they
    // build; it waits while other replies hold the budget, and is held until the records
    // are made.
    auto share = ReplyBudget::shared().open();
    std::string text;
    {
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        Clock::duration waited{0};
        for (;;) {
            auto next = co_await reply.chunk();
            if (!next.ok()) co_return bad_body(std::move(next).error());
            if (!next->has_value()) break;
            const std::string& piece = **next;
            const std::size_t needed = text.size() + piece.size();
            if (needed > bound) {
                co_return CloudApiError::bad_response(
                    fmt::format("reply too large: more than {} bytes", bound));
            }
            if (needed > text.capacity()) {
                const std::size_t capacity =
                    std::min<std::size_t>(std::max(needed, text.capacity() * 2), bound);
                const auto asked = Clock::now();
                auto grown = co_await share.grow(capacity - text.capacity());
                waited += Clock::now() - asked;
                if (!grown.ok()) co_return CloudApiError::bad_response(grown.error().message());
                text.reserve(capacity);
            }
            text += piece;
            const auto reading = Clock::now() - started - waited;
            if (reading > kStallGrace) {
                const double seconds = std::chrono::duration<double>(reading).count();
                if (static_cast<double>(text.size()) <
                    seconds * static_cast<double>(kStallFloorBytesPerSecond)) {
                    co_return CloudApiError::timeout(fmt::format(
                        "reply stalled: {} bytes in {:.0f} s, below the floor of {} bytes a "
                        "second",
                        text.size(), seconds, kStallFloorBytesPerSecond));
                }
            }
        }
        if (!base::is_valid_utf8(text)) {
            // The replaced text may take up to three bytes for each one.
            auto grown = co_await share.grow(text.size() * 3 + 16);
            if (!grown.ok()) co_return CloudApiError::bad_response(grown.error().message());
            text = base::utf8_lossy(text);
            share.shrink_to(text.capacity());
        } else {
            share.shrink_to(text.capacity());
        }
    }
    if (text.empty()) {
        if (!acknowledgement) co_return CloudApiError::bad_response("Empty response body");
        BuildMeter meter = BuildMeter::for_reply(0);
        co_return consume(DataDocument{}, meter);
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    Leaving leaving{stop};
    auto outcome = std::make_shared<std::optional<CloudResult<void>>>();
    auto job = [text = std::move(text), share = std::move(share), stop, outcome, status,
                consume = std::move(consume)]() mutable {
        BuildMeter meter = BuildMeter::for_reply(text.size(), stop);
        meter.draw_from(&share);
        const std::uint64_t text_share = share.bytes();
        auto document = parse_document(text, meter);
        // The text is of no more use once its value is read; its part of the share goes
        // back with it.
        std::string().swap(text);
        share.shrink_to(share.bytes() - std::min(share.bytes(), text_share));
        if (!document.ok()) {
            const auto& error = document.error();
            const bool budget = error.message().starts_with("reply too large") ||
                                error.message().starts_with("the reply budget");
            outcome->emplace(budget ? CloudApiError::bad_response(error.message())
                                    : decode_failure(error));
            return;
        }
        if (auto* error = std::get_if<JsonApiErrorDocument>(&*document)) {
            outcome->emplace(
                CloudApiError::error_response(status, ErrorBody::json_api(std::move(*error))));
            return;
        }
        outcome->emplace(consume(std::get<DataDocument>(std::move(*document)), meter));
        share.release();
    };
    auto ran = co_await base::run_blocking(conversion_pool(), std::move(job), "cloud_reply");
    if (!ran.ok() || !*outcome) {
        co_return CloudApiError::bad_response(
            ran.ok() ? std::string("the reply's reading ended without a result")
                     : ran.error().message());
    }
    co_return std::move(**outcome);
}

}  // namespace

boost::asio::awaitable<CloudResult<void>> read_converted(http::Response reply, bool acknowledgement,
                                                         DocumentConsumer consume) {
    std::optional<std::chrono::seconds> retry_after;
    if (const std::string* value = reply.headers().get("retry-after"))
        retry_after = parse_retry_after(*value);
    auto read = co_await read_document(std::move(reply), acknowledgement, std::move(consume));
    if (read.ok() || !retry_after) co_return read;
    CloudApiError error = std::move(read).error();
    if (auto* response = std::get_if<CloudApiError::ErrorResponse>(&error.value))
        response->retry_after = retry_after;
    co_return error;
}

boost::asio::awaitable<CloudResult<DataDocument>> read_data_document(http::Response reply,
                                                                     bool acknowledgement) {
    auto out = std::make_shared<DataDocument>();
    auto read =
        co_await read_converted(std::move(reply), acknowledgement,
                                [out](DataDocument&& document, BuildMeter&) -> CloudResult<void> {
                                    *out = std::move(document);
                                    return {};
                                });
    if (!read.ok()) co_return std::move(read).error();
    co_return std::move(*out);
}

boost::asio::awaitable<std::string> read_error_text(http::Response& reply) {
    const std::uint64_t declared = reply.content_length().value_or(kErrorPreviewBytes);
    auto share =
        co_await ReplyBudget::shared().take(std::min<std::uint64_t>(declared, kErrorPreviewBytes));
    auto preview = co_await reply.preview(kErrorPreviewBytes);
    if (preview.failure || !base::is_valid_utf8(preview.text)) co_return std::string();
    co_return std::move(preview.text);
}

boost::asio::awaitable<CloudResult<void>> read_acknowledgement(http::Response reply) {
    co_return co_await read_converted(
        std::move(reply), true,
        [](DataDocument&&, BuildMeter&) -> CloudResult<void> { return {}; });
}

boost::asio::awaitable<CloudResult<Json>> read_json_value(http::Response reply) {
    auto out = std::make_shared<Json>();
    auto read = co_await read_converted(
        std::move(reply), false, [out](DataDocument&& document, BuildMeter&) -> CloudResult<void> {
            auto value = document_to_json_value(document);
            if (!value.ok()) return std::move(value).error();
            *out = std::move(value).value();
            return {};
        });
    if (!read.ok()) co_return std::move(read).error();
    co_return std::move(*out);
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
