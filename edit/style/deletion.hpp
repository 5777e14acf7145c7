#pragma once
// Deleting a user-trained style in the cloud: every sharelink of its project, one at a
// time in list order, then the project. The first failure stops the deletion where it
// happened; a repeated call carries on, since deleted sharelinks are no longer listed.
// Nothing on the local disk is touched.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "edit/style/index.hpp"

namespace tavo::edit::style {

// A trained version of a style as the cloud service lists it. Its states in their declared
// order; the fifth is the complete state.
enum class SharelinkStatus { Unknown, Failed, Uploading, Training, Complete };

struct SharelinkStatistics {
    std::optional<std::uint64_t> image_count;
    std::optional<std::uint64_t> correction_count;
    std::optional<double> cluster_score;
};

struct ProjectSharelink {
    base::Uuid id;
    SharelinkStatus status = SharelinkStatus::Unknown;
    std::optional<base::Timestamp> inserted_at;
    std::optional<base::Timestamp> updated_at;
    std::optional<SharelinkStatistics> statistics;
};

// The cloud calls of the style code, made with one account's credential.
class StyleCloudApi {
  public:
    virtual ~StyleCloudApi() = default;
    virtual boost::asio::awaitable<base::Result<std::vector<ProjectSharelink>>>
    list_project_sharelinks(base::Uuid style_id) = 0;
    // The ids of the places the style's training assets were uploaded to.
    virtual boost::asio::awaitable<base::Result<std::vector<base::Uuid>>>
    list_project_asset_locations(base::Uuid style_id) = 0;
    // The account's styles.
    virtual boost::asio::awaitable<base::Result<std::vector<Preset>>> list_presets() = 0;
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
