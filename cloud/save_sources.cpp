// The save side's sources and devices.

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/request_tracing.hpp"
#include "cloud/session.hpp"
#include "cloud/url_ext.hpp"

namespace tavo::cloud {
namespace {

using jsonapi::OrderedJson;
using jsonapi::RecordModel;

// Gives the API root followed by save/ and the id.
boost::urls::url save_url(const Session& s, const base::Uuid& save_id) {
    return push_uuid_segment(push_path_segment(s.api_root(), "save"), save_id);
}

// With the name "sources" this gives save/, the save's id, then relationships/sources, all under
// the API root.
boost::urls::url save_relationship(const Session& s, const base::Uuid& save_id,
                                   std::string_view name) {
    return push_path_segment(push_path_segment(save_url(s, save_id), "relationships"), name);
}

// The session is taken by value because a coroutine's parameters live in its frame: the request
// can then outlast the Session object it was called on. The other coroutines here do the same.
Awaitable<base::Result<std::vector<SourceInfo>>> sources(Session s, base::Uuid save_id) {
    // The temporary request builder lasts until the end of this full expression, and so through
    // the wait for the reply.
    auto reply = co_await s.get_request(save_relationship(s, save_id, "sources")).send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto list = co_await jsonapi::read_list<SourceInfo>(std::move(*reply), &read_source_info);
    // The JSON:API readers report their own error type, which is turned into the common one before
    // it leaves this function.
    if (!list.ok()) co_return list.error().to_error();
    co_return std::move(list).value();
}

// A creation: a fresh id for the resource; the id returned is the one the reply holds.
template <typename R>
Awaitable<base::Result<base::Uuid>> create_resource(Session s, boost::urls::url url,
                                                    std::string type, OrderedJson attributes,
                                                    jsonapi::Decoder<R> decode) {
    // Built before the request, with the type and attributes moved in; the relationships stay
    // empty.
    const auto doc = jsonapi::document_from_record(RecordModel{
        std::move(type), base::Uuid::new_v4().to_hyphenated(), std::move(attributes), {}});
    auto builder = s.post_request(std::move(url));
    builder.json(jsonapi::write_document(doc));
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return std::move(reply).error();
    // R is whatever the decoder yields and needs an `id` member, the only part of the record that
    // is kept.
    auto record = co_await jsonapi::read_record<R>(std::move(*reply), decode);
    if (!record.ok()) co_return record.error().to_error();
    co_return record.value().id;
}

Awaitable<base::Result<void>> delete_source(Session s, base::Uuid source_id) {
    // A source is addressed by its own id under save/sources, so the save it belongs to is not
    // needed.
    auto url = push_uuid_segment(
        push_path_segment(push_path_segment(s.api_root(), "save"), "sources"), source_id);
    auto reply = co_await s.delete_request(std::move(url)).send();
    if (!reply.ok()) co_return std::move(reply).error();
    // The reply to a deletion holds no record to decode, but it is still checked, and a failure
    // found there is returned.
    auto ack = co_await jsonapi::read_acknowledgement(std::move(*reply));
    if (!ack.ok()) co_return ack.error().to_error();
    co_return base::ok();
}

Awaitable<base::Result<void>> update_devices(Session s, base::Uuid save_id, base::Uuid source_id,
                                             std::vector<base::Uuid> device_ids) {
    std::vector<RecordModel> devices;
    devices.reserve(device_ids.size());
    for (const auto& id : device_ids) {
        // Each device is named by type and id alone. The attributes are an explicit empty object
        // because a default JSON value would be null. With no ids the document is built from an
        // empty list.
        devices.push_back(RecordModel{"devices", id.to_hyphenated(), OrderedJson::object(), {}});
    }
    // The path joined onto the base URL as a whole, as the service names it.
    boost::urls::url url = s.api_root();
    // This replaces the root's whole path, which is why "/api" is spelled out here, while the
    // scheme and host stay. The setter expects text that is already percent-encoded; hyphenated
    // ids hold only hex digits and hyphens, so they need no escaping.
    url.set_encoded_path(fmt::format("/api/save/{}/relationships/sources/{}/relationships/devices",
                                     save_id.to_hyphenated(), source_id.to_hyphenated()));
    auto builder = s.patch_request(std::move(url));
    builder.json(jsonapi::write_document(jsonapi::document_from_records(devices)));
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return std::move(reply).error();
    const auto status = reply->status();
    // Only 200 counts as success here. Any other status that gets this far, 204 included, becomes
    // an error carrying the status and the reply's text.
    if (status == 200) co_return base::ok();
    const std::string text = co_await jsonapi::read_error_text(*reply);
    co_return base::Error(fmt::format("update_save_source_devices returned status {}: {}",
                                      format_status(status), text));
}

}  // namespace

Awaitable<base::Result<std::vector<SourceInfo>>> Session::get_save_sources(
    base::Uuid save_id) const {
    // Not a coroutine itself: it copies the session into the one it returns, so nothing there
    // refers back to this object.
    return sources(*this, save_id);
}

Awaitable<base::Result<base::Uuid>> Session::create_save_device(base::Uuid save_id,
                                                                std::string name,
                                                                std::string kind) const {
    OrderedJson attributes = OrderedJson::object();
    attributes["name"] = std::move(name);
    attributes["kind"] = std::move(kind);
    // The relationship in the URL, the record type and the decoder must all name the same kind of
    // resource; the compiler checks only that the decoder fits Device.
    return create_resource<Device>(*this, save_relationship(*this, save_id, "devices"), "devices",
                                   std::move(attributes), &read_device);
}

Awaitable<base::Result<base::Uuid>> Session::create_save_source(base::Uuid save_id,
                                                                std::string name,
                                                                std::string kind) const {
    // The service fills in the real figures; these are the placeholders it expects.
    OrderedJson attributes = OrderedJson::object();
    attributes["name"] = std::move(name);
    attributes["kind"] = std::move(kind);
    attributes["total_bytes"] = 99999;
    attributes["available_bytes"] = 99999;
    attributes["ephemeral"] = true;
    // The same path as for a device, with the source's type and decoder; only the new id comes
    // back, not the figures the service filled in.
    return create_resource<Source>(*this, save_relationship(*this, save_id, "sources"), "sources",
                                   std::move(attributes), &read_source);
}

Awaitable<base::Result<void>> Session::delete_save_source(base::Uuid source_id) const {
    return delete_source(*this, source_id);
}

Awaitable<base::Result<void>> Session::update_save_source_devices(
    base::Uuid save_id, base::Uuid source_id, std::vector<base::Uuid> device_ids) const {
    // The ids are moved into the coroutine's frame, so the caller's list need not stay alive
    // during the request.
    return update_devices(*this, save_id, source_id, std::move(device_ids));
}

}  // namespace tavo::cloud
