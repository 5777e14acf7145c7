// The cloud-project operations: create, change and fetch a cloud project, register its
// images, confirm their uploads, seal it and read back the results page by page.

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/session.hpp"
#include "cloud/url_ext.hpp"
#include "data/json_text.hpp"

namespace tavo::cloud {
namespace {

using jsonapi::OrderedJson;
using jsonapi::RecordModel;

// A failure to send is the pipeline's: it reaches the caller as a middleware error.
Awaitable<CloudResult<http::Response>> send(RequestBuilder builder) {
    // The builder is a by-value parameter, so this coroutine's frame keeps it alive while the send
    // is suspended.
    auto reply = co_await builder.send();
    // Only a failure reported by `send()` turns into an error here. The status of a reply is not
    // looked at; it travels with the response to the jsonapi readers.
    if (!reply.ok()) co_return CloudApiError::middleware(std::move(reply).error());
    co_return std::move(*reply);
}

// A call whose answer is one project or a short list about the images just sent.
Awaitable<CloudResult<http::Response>> send_short(RequestBuilder builder) {
    // The limits have to be on the builder before it is sent. `get_images` goes through `send`
    // instead, which sets none of its own.
    builder.limits(kShortReplyLimits);
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return CloudApiError::middleware(std::move(reply).error());
    co_return std::move(*reply);
}

// The path ends at the collection name. `create_project` pushes an empty segment after it, while
// `project_url` pushes the id.
boost::urls::url projects_url(const Session& s) {
    return push_path_segment(s.api_root(), "cloud-projects");
}

boost::urls::url project_url(const Session& s, const base::Uuid& id) {
    return push_uuid_segment(projects_url(s), id);
}

// Takes the builder and hands it back, so a caller moves its own in and passes the result straight
// to `send_short`.
RequestBuilder with_document(RequestBuilder builder, const OrderedJson& document) {
    builder.json(jsonapi::write_document(document));
    return builder;
}

// `create_project` and `seal_project` pass an empty id; `update_project` passes the hyphenated
// one.
RecordModel project_resource(std::string id, OrderedJson attributes) {
    return RecordModel{"cloud-projects", std::move(id), std::move(attributes), {}};
}

// Takes the whole result rather than a response, so that an operation can nest its send inside
// this call. An error passes through unchanged and nothing is parsed.
Awaitable<CloudResult<CloudProjectInfo>> read_project(CloudResult<http::Response> reply) {
    if (!reply.ok()) co_return std::move(reply).error();
    co_return co_await jsonapi::read_record<CloudProjectInfo>(std::move(reply).value(),
                                                              &read_cloud_project_info);
}

Awaitable<CloudResult<CloudProjectInfo>> create_project(Session s, std::string name) {
    OrderedJson attributes = OrderedJson::object();
    attributes["name"] = std::move(name);
    auto builder = s.post_request(push_path_segment(projects_url(s), ""));
    auto doc = jsonapi::document_from_record(project_resource("", std::move(attributes)));
    // Works from the inside out: the document is written into the builder, the request is sent,
    // then the reply is read as a project.
    co_return co_await read_project(co_await send_short(with_document(std::move(builder), doc)));
}

Awaitable<CloudResult<CloudProjectInfo>> update_project(Session s, base::Uuid id,
                                                        CloudProjectUpdate update) {
    // Starts as an object because a default-constructed value is null: an update with neither
    // member set still carries {}.
    OrderedJson attributes = OrderedJson::object();
    // Tests presence, not content: a name set to "" is sent, while an unset one leaves no key.
    // With only a status given, the attributes hold "status" alone.
    if (update.name) attributes["name"] = *update.name;
    if (update.status) attributes["status"] = std::string(wire_name(*update.status));
    // JSON:API wants the id in the resource of a PATCH as well as in the path, so both are built
    // from the same `id`.
    auto doc =
        jsonapi::document_from_record(project_resource(id.to_hyphenated(), std::move(attributes)));
    auto builder = s.patch_request(project_url(s, id));
    co_return co_await read_project(co_await send_short(with_document(std::move(builder), doc)));
}

Awaitable<CloudResult<CloudProjectInfo>> get_project(Session s, base::Uuid id) {
    co_return co_await read_project(co_await send_short(s.get_request(project_url(s, id))));
}

// Turns each image into an "images" resource under the id the engine chose, sends them all in one
// document and reads the list that comes back. An empty vector is not treated specially; a
// document of no records is sent.
Awaitable<CloudResult<std::vector<RegisteredImage>>> register_images(
    Session s, base::Uuid id, std::vector<CloudImageRegistration> images) {
    auto builder =
        s.post_request(push_path_segment(push_path_segment(project_url(s, id), "images"), ""));
    std::vector<RecordModel> resources;
    resources.reserve(images.size());
    for (auto& image : images) {
        // The EXIF column holds what the engine stored.
        auto read_exif = base::json::read_ordered(image.exif_json, {data::kMaxStoredJsonBytes});
        // Parsed, not copied in as a string, so that "exif" goes out as nested JSON. The ordered
        // type keeps the members in the order the stored text has them; the default "{}" becomes
        // an empty object.
        OrderedJson exif = read_exif.ok() ? std::move(read_exif).value() : OrderedJson();
        // One unreadable EXIF stops the whole batch, not just its image. There is no early return:
        // the loop runs on, and the failure reaches the caller through `send_short` as a
        // middleware error.
        if (!read_exif.ok()) {
            // The document cannot be written: the request is not sent.
            builder.fail(TransportError{
                TransportError::Kind::Builder, std::nullopt,
                fmt::format("the EXIF of image {} is not JSON", image.id.to_hyphenated())});
            exif = nullptr;
        }
        OrderedJson attributes = OrderedJson::object();
        attributes["file-name"] = std::move(image.file_name);
        // Without a capture time the key is left out, not sent as null.
        if (image.capture_time) attributes["capture-time"] = std::move(*image.capture_time);
        attributes["exif"] = std::move(exif);
        attributes["size-bytes"] = image.size_bytes;
        resources.push_back(
            RecordModel{"images", image.id.to_hyphenated(), std::move(attributes), {}});
    }
    // Destroys the elements, including the EXIF texts that were only read above, so the coroutine
    // frame does not hold them while the request is under way.
    images.clear();
    auto reply = co_await send_short(
        with_document(std::move(builder), jsonapi::document_from_records(resources)));
    if (!reply.ok()) co_return std::move(reply).error();
    co_return co_await jsonapi::read_list<RegisteredImage>(std::move(reply).value(),
                                                           &read_registered_image);
}

// The project is named by the path alone, as the resource's id is empty. `count` is sent as the
// caller gives it and is not compared with anything here.
Awaitable<CloudResult<void>> seal_project(Session s, base::Uuid id, std::uint64_t count) {
    OrderedJson attributes = OrderedJson::object();
    attributes["image-count"] = count;
    auto doc = jsonapi::document_from_record(project_resource("", std::move(attributes)));
    auto builder = s.post_request(push_path_segment(project_url(s, id), "seal"));
    auto reply = co_await send_short(with_document(std::move(builder), doc));
    if (!reply.ok()) co_return std::move(reply).error();
    co_return co_await jsonapi::read_acknowledgement(std::move(reply).value());
}

// Success does not mean that the service took every image: the value is the list of ids it
// refused, so a caller has to look at it before counting the uploads as confirmed.
Awaitable<CloudResult<std::vector<base::Uuid>>> mark_uploaded(Session s, base::Uuid id,
                                                              std::vector<base::Uuid> image_ids) {
    std::vector<RecordModel> resources;
    resources.reserve(image_ids.size());
    for (const auto& image : image_ids) {
        // The id says all there is to say; the attributes are an empty object rather than null.
        resources.push_back(
            RecordModel{"images", image.to_hyphenated(), OrderedJson::object(), {}});
    }
    auto builder = s.post_request(
        push_path_segment(push_path_segment(project_url(s, id), "images"), "uploaded"));
    auto reply = co_await send_short(
        with_document(std::move(builder), jsonapi::document_from_records(resources)));
    if (!reply.ok()) co_return std::move(reply).error();
    auto document = co_await jsonapi::read_data_document(std::move(reply).value(), true);
    if (!document.ok()) co_return std::move(document).error();
    co_return extract_refused_image_ids(document.value());
}

// Makes one request and does not loop. A caller wanting more asks again, steering with
// `updated_since` and `limit`.
Awaitable<CloudResult<std::vector<CloudImage>>> get_images(
    Session s, base::Uuid id, std::optional<base::Timestamp> updated_since, std::uint32_t limit) {
    // The limit is always sent, even when 0; a limit of 50 with no time gives just limit=50.
    std::vector<std::pair<std::string, std::string>> query{{"limit", std::to_string(limit)}};
    // RFC 3339 with "+00:00", never "Z", and only the fraction digits the time needs.
    if (updated_since) query.emplace_back("updated_since", base::format_rfc3339(*updated_since));
    auto builder =
        s.get_request(push_path_segment(push_path_segment(project_url(s, id), "images"), ""));
    builder.query(query);
    // Not `send_short`: this reply grows with `limit`, so the bounds for short replies are not
    // applied.
    auto reply = co_await send(std::move(builder));
    if (!reply.ok()) co_return std::move(reply).error();
    co_return co_await jsonapi::read_list<CloudImage>(std::move(reply).value(), &read_cloud_image);
}

}  // namespace

// Not a coroutine: it returns the awaitable of `create_project`, whose frame owns its own Session
// and name. A reference to `*this` in that frame could dangle if the caller dropped the session
// before awaiting. The wrappers below follow the same pattern.
Awaitable<CloudResult<CloudProjectInfo>> Session::create_cloud_project(std::string name) const {
    return create_project(*this, std::move(name));
}

Awaitable<CloudResult<CloudProjectInfo>> Session::update_cloud_project(
    base::Uuid project_id, CloudProjectUpdate update) const {
    return update_project(*this, project_id, std::move(update));
}

Awaitable<CloudResult<CloudProjectInfo>> Session::get_cloud_project(base::Uuid project_id) const {
    return get_project(*this, project_id);
}

Awaitable<CloudResult<std::vector<RegisteredImage>>> Session::register_cloud_project_images(
    base::Uuid project_id, std::vector<CloudImageRegistration> images) const {
    return register_images(*this, project_id, std::move(images));
}

Awaitable<CloudResult<void>> Session::seal_cloud_project(base::Uuid project_id,
                                                         std::uint64_t image_count) const {
    return seal_project(*this, project_id, image_count);
}

Awaitable<CloudResult<std::vector<base::Uuid>>> Session::mark_cloud_project_images_uploaded(
    base::Uuid project_id, std::vector<base::Uuid> image_ids) const {
    return mark_uploaded(*this, project_id, std::move(image_ids));
}

Awaitable<CloudResult<std::vector<CloudImage>>> Session::get_cloud_project_images(
    base::Uuid project_id, std::optional<base::Timestamp> updated_since,
    std::uint32_t limit) const {
    return get_images(*this, project_id, updated_since, limit);
}

}  // namespace tavo::cloud
