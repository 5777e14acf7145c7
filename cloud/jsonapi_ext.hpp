#pragma once
// The cloud's JSON:API documents: reading a reply into the value a cloud operation returns
// (nothing, a JSON value, one record, a list of records), classifying every failure as a
// `CloudApiError`, and writing the documents the engine sends.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cloud/errors.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply_budget.hpp"

namespace tavo::cloud::jsonapi {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct ResourceIdentifier {
    std::string type;
    std::string id;
};

struct Relationship {
    enum class Kind { Absent, Null, One, Many };
    Kind kind = Kind::Absent;
    ResourceIdentifier one;
    std::vector<ResourceIdentifier> many;
    std::optional<Json> links;
};

struct Resource {
    std::string type;
    std::string id;
    Json attributes = Json::object();
    std::vector<std::pair<std::string, Relationship>> relationships;
    std::optional<Json> links;
    std::optional<Json> meta;
};

struct DataDocument {
    enum class Primary { Absent, Null, One, Many };
    Primary primary = Primary::Absent;
    std::vector<Resource> data;
    std::optional<std::vector<Resource>> included;
    std::optional<Json> links;
    std::optional<Json> meta;
    std::optional<Json> jsonapi;
};

// A parsed reply body: an error document or a data document.
using Document = std::variant<JsonApiErrorDocument, DataDocument>;

// The bounds of every reply document: the most bytes any JSON:API reply may carry (a
// results page; each kind of call bounds its own reply, most of them far lower), its
// nesting, and how far relationships are resolved into the records they name.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxDocumentDepth = 256;
inline constexpr std::size_t kMaxRelationshipDepth = 16;
// The most memory reading one reply may build, per byte of the reply: the value read from
// its text, its resources and the related records copied into them, as estimated before
// and counted while they are built. A results page of the service's own shape allocates
// 4.8 bytes a byte at its peak and is reckoned at 6.0 (cloud/bench/reply_memory_bench.cpp
// measures both). A reply of a few kilobytes may build kMinBuiltBytes whatever its shape:
// a small compound document (images naming faces naming their person naming the faces
// back) reckons to more than this multiple and is harmless at that size. Beyond both, what
// a reply holds of the budget every reply shares bounds it: its text and everything it
// builds are charged there as they are made, at most a quarter of the budget a reply.
inline constexpr std::size_t kBuiltBytesPerReplyByte = 8;
inline constexpr std::size_t kMinBuiltBytes = std::size_t{256} << 10;
// A reply body slower than this, on average, once kStallGrace has passed since its head
// arrived (time spent waiting for room in the budget not counted), is ended as a stall: a
// trickling reply is retried as other failures are rather than waited for.
inline constexpr std::size_t kStallFloorBytesPerSecond = 16 << 10;
inline constexpr std::chrono::seconds kStallGrace{10};
// The most of an error reply that is read: its logged preview.
inline constexpr std::size_t kErrorPreviewBytes = std::size_t{16} << 10;

// What reading one reply builds, counted against what its bytes allow, and the stop of the
// call that waits for it: the conversion looks at the stop every few thousand values and
// ends once the caller is gone.
class BuildMeter {
  public:
    // `allowed`: the most bytes it may build; `stop` (may be null) is set when the caller
    // is gone.
    BuildMeter(std::size_t allowed, std::shared_ptr<const std::atomic<bool>> stop = nullptr);
    // For a reply of `reply_bytes`: kBuiltBytesPerReplyByte of them, kMinBuiltBytes at
    // least.
    static BuildMeter for_reply(std::size_t reply_bytes,
                                std::shared_ptr<const std::atomic<bool>> stop = nullptr);
    // Everything charged from here on is also drawn from `share` (which must outlive the
    // meter), growing it as it goes and waiting for room as it does.
    void draw_from(ReplyBudget::Share* share) { share_ = share; }

    // Counts `bytes` built; past the allowance the reply is too large.
    base::Result<void> charge(std::size_t bytes);
    // One step of work; every few thousand, the stop is looked at.
    base::Result<void> step();
    [[nodiscard]] bool stopped() const;
    [[nodiscard]] std::size_t built() const { return built_; }
    [[nodiscard]] std::size_t allowed() const { return allowed_; }

  private:
    // Past the allowance, or past what is drawn from the share so far.
    base::Result<void> charge_beyond();
    std::size_t allowed_;
    std::size_t built_ = 0;
    std::size_t steps_ = 0;
    std::shared_ptr<const std::atomic<bool>> stop_;
    ReplyBudget::Share* share_ = nullptr;
    std::size_t drawn_ = 0;
};

// The bytes a JSON value of the reader holds on the heap, as an estimate that never falls
// short of what the library allocates by much (walked without recursion).
std::size_t value_footprint(const Json& value);

// Parsing. A failure's message is what "JSON parsing error: {}" shows; a document past a
// bound says which.
base::Result<JsonApiErrorDocument> parse_error_document(const Json& value);
base::Result<DataDocument> parse_data_document(const Json& value);
// The same, taking the attributes out of `value` instead of copying them.
base::Result<DataDocument> parse_data_document(Json&& value);
// What the text would build is estimated first, without building it, and a text that
// would build more than the meter allows is refused as too large ("reply too large: ...").
base::Result<Document> parse_document(std::string_view text);
base::Result<Document> parse_document(std::string_view text, BuildMeter& meter);

// The JSON object a record is read from: the attributes, "id" and, when the document
// has an "included" member, the resolved relationships.
Json resource_object(const DataDocument& document, const Resource& resource,
                     std::vector<std::string> followed = {});
// The objects of the primary records, in order, their attributes taken out of the document
// (which keeps its included records for the relationships). Fails when the relationships
// go past the resolver's bounds, the copies of related records past what the meter allows,
// or the meter's stop is set.
base::Result<std::vector<Json>> take_resource_objects(DataDocument& document);
base::Result<std::vector<Json>> take_resource_objects(DataDocument& document, BuildMeter& meter);
// Attributes plus "id".
Json resource_to_json_value(const Resource& resource);
CloudResult<Json> document_to_json_value(const DataDocument& document);

template <typename R>
using Decoder = base::Result<R> (*)(const Json&);

CloudApiError decode_failure(const base::Error& error);

template <typename R>
CloudResult<R> record_from_document(DataDocument document, Decoder<R> decode,
                                    BuildMeter* meter = nullptr) {
    using P = DataDocument::Primary;
    if (document.primary == P::Absent || document.primary == P::Null) {
        return CloudApiError::bad_response("Document had no data");
    }
    auto objects =
        meter ? take_resource_objects(document, *meter) : take_resource_objects(document);
    if (!objects.ok()) return decode_failure(objects.error());
    Json value;
    if (document.primary == P::One) {
        value = std::move(objects->front());
    } else {
        value = Json::array();
        for (auto& object : *objects) value.push_back(std::move(object));
    }
    auto record = decode(value);
    if (!record.ok()) return decode_failure(record.error());
    return std::move(*record);
}

template <typename R>
CloudResult<std::vector<R>> list_from_document(DataDocument document, Decoder<R> decode,
                                               BuildMeter* meter = nullptr) {
    auto objects =
        meter ? take_resource_objects(document, *meter) : take_resource_objects(document);
    if (!objects.ok()) return decode_failure(objects.error());
    std::vector<R> out;
    out.reserve(objects->size());
    for (auto& object : *objects) {
        if (meter) {
            if (auto going = meter->step(); !going.ok()) return decode_failure(going.error());
        }
        auto record = decode(object);
        if (!record.ok()) return decode_failure(record.error());
        out.push_back(std::move(*record));
        // Each object goes as soon as its record is made.
        object = Json();
    }
    return out;
}

// Reading a reply. The whole body is read first, its share of the budget every reply
// shares growing with the bytes as they arrive (a slow reply holds only what it sent, and
// one below the stall floor is ended); its content type plays no part. An error reply is read only
// up to its preview. The document is made, and handed to `consume`, on a thread of the replies'
// own, never on the caller's: a caller cancelled meanwhile leaves at once, and the conversion,
// which looks at that stop through its meter, ends soon after. The share is held until `consume`
// has returned.
// `acknowledgement`: an empty 2xx body is success (an empty document).
using DocumentConsumer =
    std::function<CloudResult<void>(DataDocument&& document, BuildMeter& meter)>;
boost::asio::awaitable<CloudResult<void>> read_converted(http::Response reply, bool acknowledgement,
                                                         DocumentConsumer consume);

boost::asio::awaitable<CloudResult<DataDocument>> read_data_document(http::Response reply,
                                                                     bool acknowledgement);
boost::asio::awaitable<CloudResult<void>> read_acknowledgement(http::Response reply);
// The front of an error reply's body for its message, read within the budget up to its
// preview: the text when it is UTF-8, else nothing.
boost::asio::awaitable<std::string> read_error_text(http::Response& reply);
boost::asio::awaitable<CloudResult<Json>> read_json_value(http::Response reply);

template <typename R>
boost::asio::awaitable<CloudResult<R>> read_record(http::Response reply, Decoder<R> decode) {
    // Shared with the conversion, which may outlive a cancelled caller.
    auto out = std::make_shared<std::optional<R>>();
    auto read = co_await read_converted(
        std::move(reply), false,
        [out, decode](DataDocument&& document, BuildMeter& meter) -> CloudResult<void> {
            auto record = record_from_document<R>(std::move(document), decode, &meter);
            if (!record.ok()) return std::move(record).error();
            out->emplace(std::move(record).value());
            return {};
        });
    if (!read.ok()) co_return std::move(read).error();
    co_return std::move(**out);
}

template <typename R>
boost::asio::awaitable<CloudResult<std::vector<R>>> read_list(http::Response reply,
                                                              Decoder<R> decode) {
    auto out = std::make_shared<std::vector<R>>();
    auto read = co_await read_converted(
        std::move(reply), false,
        [out, decode](DataDocument&& document, BuildMeter& meter) -> CloudResult<void> {
            auto list = list_from_document<R>(std::move(document), decode, &meter);
            if (!list.ok()) return std::move(list).error();
            *out = std::move(list).value();
            return {};
        });
    if (!read.ok()) co_return std::move(read).error();
    co_return std::move(*out);
}

// Writing. A record declared as a model: its resource type, its id, its written form
// (an object; "id" and the relationship members are taken out of it) and its
// relationships, each to one related record or a list of them.
struct Related {
    std::string type;
    std::string id;
    // When set, the related record goes along in "included", written like this.
    std::optional<OrderedJson> sent_along;
};

struct RelationshipField {
    std::string name;
    std::vector<Related> data;
    bool many = false;  // a list of related records rather than one
};

struct RecordModel {
    std::string type;
    std::string id;
    OrderedJson written = OrderedJson::object();
    std::vector<RelationshipField> relationships;
};

// {"type", "id", "attributes", "relationships"?}; records sent along are appended to
// `included` when it is given.
OrderedJson resource_from_record(const RecordModel& record,
                                 std::vector<OrderedJson>* included = nullptr);
// {"data": resource, "included"?: [...]}
OrderedJson document_from_record(const RecordModel& record);
// {"data": [resources...]}
OrderedJson document_from_records(const std::vector<RecordModel>& records);
// The compact JSON text of a document: control characters as \b \t \n \f \r or \u00xx,
// everything else beyond ASCII as UTF-8.
std::string write_document(const OrderedJson& document);

}  // namespace tavo::cloud::jsonapi
