/*
 * Turns settings and a token into a shared, read-only cloud session, stopping at the first step
 * that fails.
 */
#include "edit/style/cloud_client.hpp"

#include <boost/url/parse.hpp>

#include "cloud/auth_store.hpp"
#include "cloud/session.hpp"

namespace tavo::edit::style {

std::string bearer_token(const std::string& authorization) {
    // "Bearer abc" gives "abc" and "Bearer " gives an empty token, while "bearer abc" comes back
    // whole because the match is case-sensitive.
    if (authorization.size() > 6 && authorization.rfind("Bearer ", 0) == 0) {
        return authorization.substr(7);
    }
    return authorization;
}

base::Result<std::shared_ptr<const cloud::CloudApi>> build_cloud_http_client(
    const StyleCloudSettings& settings, const std::string& token) {
    auto url = boost::urls::parse_absolute_uri(settings.edit_services_base_url);
    if (!url) {
        return base::Error(url.error().message()).context("Failed to parse edit services base URL");
    }
    cloud::AuthStore auth;
    auth.set(cloud::AuthTri{token, {}, {}});
    // The parse result only views the settings' string; boost::urls::url makes an owned copy.
    auto session = cloud::Session::create(boost::urls::url(*url), auth, settings.proxy);
    if (!session.ok()) return std::move(session).error();
    return std::shared_ptr<const cloud::CloudApi>(
        std::make_shared<const cloud::Session>(std::move(*session)));
}

}  // namespace tavo::edit::style
