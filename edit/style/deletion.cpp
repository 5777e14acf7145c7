/*
 * Runs the cloud calls of a style deletion in sequence on one client, using the style id as the
 * project id throughout.
 */
#include "edit/style/deletion.hpp"

#include "base/log.hpp"

namespace tavo::edit::style {
namespace {
constexpr const char* kDeletionTarget = "tavo_ai_edit::style::delete";
}  // namespace

boost::asio::awaitable<base::Result<void>> delete_edit_style(StyleCloudSettings settings,
                                                             std::string authorization,
                                                             base::Uuid style_id) {
    auto client = build_cloud_http_client(settings, bearer_token(authorization));
    if (!client.ok()) co_return std::move(client).error();
    // Held in the coroutine's frame, so the client lives through every await below.
    const auto cloud = std::move(*client);
    auto sharelinks = co_await cloud->get_project_sharelinks(style_id);
    if (!sharelinks.ok()) co_return std::move(sharelinks).error();
    TAVO_DEBUG(kDeletionTarget, "Found {} sharelinks for project {}", sharelinks->size(),
               style_id.to_hyphenated());
    // An empty list goes straight on to the project. With three links and a failure on the second,
    // the first is gone, the third is untouched and the project is still there.
    for (const auto& link : *sharelinks) {
        TAVO_DEBUG(kDeletionTarget, "Deleting sharelink {}", link.id.to_hyphenated());
        auto deleted = co_await cloud->delete_project_sharelink(style_id, link.id);
        if (!deleted.ok()) co_return std::move(deleted).error();
    }
    TAVO_INFO(kDeletionTarget, "Deleting edit style {}", style_id.to_hyphenated());
    co_return co_await cloud->delete_select_project(style_id);
}

}  // namespace tavo::edit::style
