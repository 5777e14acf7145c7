// A select project's sharelinks: creating, listing and deleting them, following their
// training and downloading the trained model.

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/request_tracing.hpp"
#include "cloud/session.hpp"
#include "cloud/url_ext.hpp"

namespace tavo::cloud {
namespace {

using jsonapi::Json;

boost::urls::url sharelinks_url(const Session& s, const base::Uuid& project_id) {
    auto url = push_uuid_segment(
        push_path_segment(push_path_segment(s.api_root(), "select"), "projects"), project_id);
    return push_path_segment(push_path_segment(std::move(url), "relationships"), "sharelinks");
}

boost::urls::url sharelink_url(const Session& s, const base::Uuid& project_id,
                               const base::Uuid& sharelink_id) {
    return push_uuid_segment(sharelinks_url(s, project_id), sharelink_id);
}

// The front of the body as text when it is UTF-8, else nothing.
Awaitable<std::string> strict_text(http::Response& reply) {
    co_return co_await jsonapi::read_error_text(reply);
}

Awaitable<base::Result<base::Uuid>> create_sharelink(Session s, base::Uuid project_id,
                                                     base::Uuid version_id) {
    Json body = {
        {"data",
         {{"type", "share_links"},
          {"attributes", {{"kind", "style"}, {"project_version_id", version_id.to_hyphenated()}}},
          {"relationships",
           {{"project",
             {{"data",
               {{"type", "projects"}, {"attributes", {{"id", project_id.to_hyphenated()}}}}}}}}}}}};
    auto builder = s.post_request(sharelinks_url(s, project_id));
    builder.json(body.dump());
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return std::move(reply).error();
    if (reply->status() != 200) {
        const std::string text = co_await strict_text(*reply);
        co_return base::Error(fmt::format("create_project_sharelink returned status {}: {}",
                                          format_status(reply->status()), text));
    }
    // Read like every other reply: within the budget, its bytes and what they build.
    auto read = co_await jsonapi::read_data_document(std::move(*reply), false);
    if (!read.ok()) {
        // A 200 whose body is an error document comes back as that document.
        if (read.error().error_response() != nullptr)
            co_return base::Error("request response was not a JsonAPI data document");
        co_return std::move(read).error().to_error().context(
            "Invalid response body for create_project_sharelink");
    }
    const jsonapi::DataDocument document = std::move(read).value();
    const auto* data = &document;
    using P = jsonapi::DataDocument::Primary;
    if (data->primary == P::Absent || data->primary == P::Null) {
        co_return base::Error("request response did not contain primary data");
    }
    if (data->primary == P::Many) {
        co_return base::Error("request response did not contain a single resource");
    }
    auto id = base::Uuid::parse(data->data.front().id);
    if (!id.ok()) co_return std::move(id).error().context("Failed to parse source id as UUID");
    co_return *id;
}

Awaitable<base::Result<std::vector<SharelinkInfo>>> list_sharelinks(Session s,
                                                                    base::Uuid project_id) {
    auto reply = co_await s.get_request(sharelinks_url(s, project_id)).send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto list = co_await jsonapi::read_list<SharelinkInfo>(std::move(*reply), &read_sharelink_info);
    if (!list.ok()) co_return list.error().to_error();
    co_return std::move(list).value();
}

Awaitable<base::Result<void>> delete_sharelink(Session s, base::Uuid project_id,
                                               base::Uuid sharelink_id) {
    auto reply = co_await s.delete_request(sharelink_url(s, project_id, sharelink_id)).send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto ack = co_await jsonapi::read_acknowledgement(std::move(*reply));
    if (!ack.ok()) co_return ack.error().to_error();
    co_return base::ok();
}

Awaitable<base::Result<SharelinkStatus>> sharelink_status(Session s, base::Uuid project_id,
                                                          base::Uuid sharelink_id) {
    const auto url = push_path_segment(sharelink_url(s, project_id, sharelink_id), "status");
    auto reply = co_await s.get_request(url).send();
    if (!reply.ok()) co_return std::move(reply).error();
    // A 500 or 504 is asked again at once, three requests at most.
    for (int sent = 1; sent < 3 && (reply->status() == 500 || reply->status() == 504); ++sent) {
        reply = co_await s.get_request(url).send();
        if (!reply.ok()) co_return std::move(reply).error();
    }
    auto value = co_await jsonapi::read_json_value(std::move(*reply));
    if (!value.ok()) co_return value.error().to_error();
    Json status = std::move(value).value();
    if (status.is_object()) {
        auto assets = status.find("required-assets");
        if (assets != status.end() && assets->is_array()) {
            // Each asset arrives as {"data": resource}; only its attributes are the asset.
            Json flat = Json::array();
            for (const auto& element : *assets) {
                if (!element.is_object()) continue;
                auto data = element.find("data");
                if (data == element.end()) continue;
                Json wrapper = {{"data", *data}};
                auto doc = jsonapi::parse_data_document(wrapper);
                if (!doc.ok() || doc->primary != jsonapi::DataDocument::Primary::One) continue;
                flat.push_back(doc->data.front().attributes);
            }
            *assets = std::move(flat);
        }
    }
    auto decoded = read_sharelink_status(status);
    if (!decoded.ok()) {
        co_return std::move(decoded).error().context(
            "Invalid response body for get_project_sharelink_status");
    }
    co_return std::move(decoded).value();
}

Awaitable<base::Result<ModelDownload>> model_download(Session s, base::Uuid project_id,
                                                      base::Uuid sharelink_id) {
    const auto url = push_path_segment(sharelink_url(s, project_id, sharelink_id), "model");
    auto reply = co_await s.get_request(url).limits(kModelDownloadLimits).send();
    if (!reply.ok()) co_return std::move(reply).error();
    const auto status = reply->status();
    if (status == 404) {
        co_return base::Error(
            fmt::format("Model not yet available for sharelink {}", sharelink_id.to_hyphenated()));
    }
    if (status != 200) {
        const std::string text = co_await strict_text(*reply);
        co_return base::Error(
            fmt::format("download_model returned status {}: {}", format_status(status), text));
    }
    auto length = parse_content_length(reply->headers().get("content-length"));
    co_return ModelDownload{std::move(*reply), length};
}

}  // namespace

Awaitable<base::Result<base::Uuid>> Session::create_project_sharelink(
    base::Uuid project_id, base::Uuid project_version_id) const {
    return create_sharelink(*this, project_id, project_version_id);
}

Awaitable<base::Result<std::vector<SharelinkInfo>>> Session::get_project_sharelinks(
    base::Uuid project_id) const {
    return list_sharelinks(*this, project_id);
}

Awaitable<base::Result<void>> Session::delete_project_sharelink(base::Uuid project_id,
                                                                base::Uuid sharelink_id) const {
    return delete_sharelink(*this, project_id, sharelink_id);
}

Awaitable<base::Result<SharelinkStatus>> Session::get_project_sharelink_status(
    base::Uuid project_id, base::Uuid sharelink_id) const {
    return sharelink_status(*this, project_id, sharelink_id);
}

Awaitable<base::Result<ModelDownload>> Session::download_model(base::Uuid project_id,
                                                               base::Uuid sharelink_id) const {
    return model_download(*this, project_id, sharelink_id);
}

}  // namespace tavo::cloud
