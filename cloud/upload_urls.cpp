// Asking the service where to upload inference payloads and ML data.

#include "cloud/upload_urls.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "cloud/jsonapi_ext.hpp"
#include "cloud/session.hpp"
#include "cloud/url_ext.hpp"

namespace tavo::cloud {
namespace {

Awaitable<base::Result<boost::urls::url>> fetch_upload_url(Session s, RequestBuilder builder) {
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto value = co_await jsonapi::read_json_value(std::move(*reply));
    if (!value.ok()) co_return value.error().to_error();
    co_return extract_upload_url(value.value(), s.talks_to_loopback());
}

}  // namespace

bool is_allowed_upload_url(const boost::urls::url_view& url, bool allow_loopback_http) {
    if (url.encoded_host().empty()) return false;
    if (url.scheme_id() == boost::urls::scheme::https) return true;
    return allow_loopback_http && url.scheme_id() == boost::urls::scheme::http &&
           is_loopback_host(url);
}

base::Result<boost::urls::url> extract_upload_url(const nlohmann::json& value,
                                                  bool allow_loopback_http) {
    const auto missing = base::Error("Response did not contain an upload-url attribute");
    if (!value.is_object()) return missing;
    auto it = value.find("upload-url");
    if (it == value.end() || !it->is_string()) return missing;
    const std::string& text = it->get_ref<const std::string&>();
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) {
        return base::Error(parsed.error().message()).context("upload-url is not a valid URL");
    }
    if (!is_allowed_upload_url(*parsed, allow_loopback_http)) {
        return base::Error(
                   fmt::format("uploads go over https only, not to {}",
                               parsed->scheme().empty() ? text : std::string(parsed->scheme())))
            .context("upload-url is not a valid URL");
    }
    return boost::urls::url(*parsed);
}

Awaitable<base::Result<boost::urls::url>> Session::get_inference_upload_url(base::Uuid id) const {
    auto url = push_uuid_segment(push_path_segment(api_root(), "inference-upload"), id);
    return fetch_upload_url(*this, get_request(std::move(url)));
}

Awaitable<base::Result<boost::urls::url>> Session::get_ml_data_upload_url(
    base::Uuid project_id, std::string version) const {
    auto url = push_uuid_segment(push_path_segment(api_root(), "ml-data-upload"), project_id);
    auto builder = get_request(std::move(url));
    builder.query({{"version", std::move(version)}});
    return fetch_upload_url(*this, std::move(builder));
}

Awaitable<base::Result<boost::urls::url>> Session::get_ml_meta_upload_url(
    base::Uuid project_id) const {
    auto url = push_uuid_segment(push_path_segment(api_root(), "ml-meta-upload"), project_id);
    auto builder = get_request(std::move(url));
    builder.query({{"version", "3"}});
    return fetch_upload_url(*this, std::move(builder));
}

}  // namespace tavo::cloud
