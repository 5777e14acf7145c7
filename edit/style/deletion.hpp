#pragma once
// Deleting a user-trained style in the cloud: every sharelink of its project, one at a
// time in list order, then the project. The first failure stops the deletion where it
// happened; a repeated call carries on, since deleted sharelinks are no longer listed.
// Nothing on the local disk is touched.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::edit::style {

struct ProjectSharelink {
    base::Uuid id;
};

// The cloud calls the deletion makes, with the caller's own credential.
class StyleCloudApi {
  public:
    virtual ~StyleCloudApi() = default;
    virtual boost::asio::awaitable<base::Result<std::vector<ProjectSharelink>>>
    list_project_sharelinks(base::Uuid style_id) = 0;
    virtual boost::asio::awaitable<base::Result<void>> delete_project_sharelink(
        base::Uuid style_id, base::Uuid sharelink_id) = 0;
    virtual boost::asio::awaitable<base::Result<void>> delete_select_project(
        base::Uuid style_id) = 0;
};

struct StyleCloudSettings {
    std::string edit_services_base_url;
    std::optional<std::string> proxy;
};

// Builds the cloud client of one request: base URL, proxy and bearer token.
using StyleCloudClientBuilder = std::function<base::Result<std::shared_ptr<StyleCloudApi>>(
    const StyleCloudSettings& settings, const std::string& token)>;

// The bearer token of an authorization text: without a leading "Bearer " when the text is
// longer than 6 bytes and has one.
std::string bearer_token(const std::string& authorization);

boost::asio::awaitable<base::Result<void>> delete_edit_style(
    const StyleCloudSettings& settings, const StyleCloudClientBuilder& build_client,
    const std::string& authorization, base::Uuid style_id);

}  // namespace tavo::edit::style
