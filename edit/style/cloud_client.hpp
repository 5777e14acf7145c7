#pragma once
// The cloud client of one style request: the edit services' base URL with the caller's
// credential, through the outbound proxy when one is configured. The style list, the
// style deletion and the model download each build their own for the request at hand.

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cloud/cloud_api.hpp"

namespace tavo::edit::style {

struct StyleCloudSettings {
    std::string edit_services_base_url;
    std::optional<std::string> proxy;
};

// The bearer token of an authorization text: without a leading "Bearer " when the text is
// longer than 6 bytes and has one.
std::string bearer_token(const std::string& authorization);

// Fails when the base URL does not parse, is not https (or plain http on a loopback
// host), or the proxy is refused.
base::Result<std::shared_ptr<const cloud::CloudApi>> build_cloud_http_client(
    const StyleCloudSettings& settings, const std::string& token);

}  // namespace tavo::edit::style
