#pragma once
// Assembling the style list the front-end shows: for each of the account's styles, its
// sharelinks (trained versions) from the cloud service, the packed models already on disk,
// and from them the style's status and version fields; a style with no sharelink yet is
// "Preprocessing" once training material was uploaded. At most 10 styles are worked on at
// once; the list comes back in the order the styles finished.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cloud/cloud_api.hpp"
#include "edit/style/index.hpp"

namespace tavo::edit::style {

inline constexpr std::size_t kStylesInFlight = 10;

// <workspace>/models/<style>/<sharelink>.nml, where a user style's trained model is kept.
std::filesystem::path user_style_model_path(const std::filesystem::path& workspace,
                                            const base::Uuid& style_id,
                                            const base::Uuid& sharelink_id);

// The style state a sharelink's training state stands for.
StyleStatus style_status(cloud::SharelinkServerStatus status);

// The newest complete sharelink by creation time (a tie goes to the later one in the list),
// whose model is the one to download; none when no sharelink is complete.
std::optional<base::Uuid> newest_complete_sharelink(
    const std::vector<cloud::SharelinkInfo>& sharelinks);

// The record of one style from its sharelinks and the one the user works with.
StyleInfo summarize_style_versions(const Preset& style,
                                   std::vector<cloud::SharelinkInfo> sharelinks,
                                   std::optional<base::Uuid> requested);

boost::asio::awaitable<base::Result<StyleInfo>> assemble_style_info(
    Preset style, std::shared_ptr<const cloud::CloudApi> cloud, std::filesystem::path workspace);

boost::asio::awaitable<base::Result<std::vector<StyleInfo>>> collect_style_infos(
    std::vector<Preset> styles, std::shared_ptr<const cloud::CloudApi> cloud,
    std::filesystem::path workspace);

// The account's own styles: the projects of its "select" product, each assembled as above.
// The cloud's errors come back unchanged.
boost::asio::awaitable<base::Result<std::vector<StyleInfo>>> list_account_styles(
    std::shared_ptr<const cloud::CloudApi> cloud, base::Uuid account_id,
    std::filesystem::path workspace);

}  // namespace tavo::edit::style
