/*
 * Builds the list of an account's styles from cloud data and the model files in the workspace. The
 * account leads to a product id, that to its projects, and each project becomes one style record
 * through its own task, with a bounded number running at once. Each task fetches the style's
 * sharelinks, picks the one to edit and condenses them into a record; the results return through a
 * channel. Cloud errors travel up as results, and one failed style fails the list.
 */
#include "edit/style/listing.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"

namespace tavo::edit::style {
namespace fs = std::filesystem;
namespace {

using cloud::SharelinkInfo;
using cloud::SharelinkServerStatus;

// The newest sharelink by creation time, a tie going to the later one in the list; none
// for an empty list.
const SharelinkInfo* newest(const std::vector<const SharelinkInfo*>& links) {
    const SharelinkInfo* best = nullptr;
    for (const auto* link : links) {
        // The >= lets a later entry replace an equal one: creation times 5, 7, 7 give the third
        // link.
        if (best == nullptr || link->created_at >= best->created_at) best = link;
    }
    return best;
}

struct FinishedStyle {
    base::Result<StyleInfo> info;
};

}  // namespace

// Incomplete and Preprocessing never come from here; they describe a style without sharelinks and
// are set by the functions below. Without a default label, compilers that check switches over
// enumerations can point out a new value that has no case.
StyleStatus style_status(SharelinkServerStatus status) {
    switch (status) {
        case SharelinkServerStatus::Unrecognised:
            return StyleStatus::Unknown;
        case SharelinkServerStatus::Failed:
            return StyleStatus::Failed;
        case SharelinkServerStatus::Preparing:
            return StyleStatus::Uploading;
        case SharelinkServerStatus::Training:
            return StyleStatus::Training;
        case SharelinkServerStatus::Active:
            break;
    }
    return StyleStatus::Complete;
}

// Only Active sharelinks count as complete, and without one the result is empty. This is the same
// choice that summarize_style_versions stores as model_sharelink_id, so the two need to change
// together.
std::optional<base::Uuid> newest_complete_sharelink(const std::vector<SharelinkInfo>& sharelinks) {
    std::vector<const SharelinkInfo*> complete;
    for (const auto& link : sharelinks) {
        if (link.status == SharelinkServerStatus::Active) complete.push_back(&link);
    }
    if (const auto* model = newest(complete)) return model->id;
    return std::nullopt;
}

// Only composes the path and does not touch the disk; assemble_style_info tests whether something
// is there.
fs::path user_style_model_path(const fs::path& workspace, const base::Uuid& style_id,
                               const base::Uuid& sharelink_id) {
    return workspace / "models" / style_id.to_hyphenated() /
           (sharelink_id.to_hyphenated() + ".nml");
}

// Works purely on its arguments. The model id comes from the newest Active sharelink, the editable
// id and the counts from the requested one, and the status from the newest that has not failed, so
// the three may describe different sharelinks.
StyleInfo summarize_style_versions(const Preset& style, std::vector<SharelinkInfo> sharelinks,
                                   std::optional<base::Uuid> requested) {
    StyleInfo info;
    // Assigns just the cloud part of the record; the members that StyleInfo adds keep their
    // defaults.
    static_cast<Preset&>(info) = style;
    std::vector<const SharelinkInfo*> all, complete, not_failed;
    for (const auto& link : sharelinks) {
        // These pointers refer into the sharelinks parameter, which must not grow or be reordered
        // while they are in use.
        all.push_back(&link);
        if (link.status == SharelinkServerStatus::Active) complete.push_back(&link);
        if (link.status != SharelinkServerStatus::Failed) not_failed.push_back(&link);
    }
    if (const auto* model = newest(complete)) info.model_sharelink_id = model->id;
    if (requested) {
        const auto it = std::find_if(sharelinks.begin(), sharelinks.end(),
                                     [&](const SharelinkInfo& l) { return l.id == *requested; });
        // An id that is not in the list leaves the editable id, the counts and the update time
        // empty.
        if (it != sharelinks.end()) {
            info.editable_sharelink_id = it->id;
            if (it->model_info) {
                info.image_count = it->model_info->training_image_count;
                info.correction_count = it->model_info->corrected_image_count;
                info.cluster_score = it->model_info->cluster_score;
            }
            info.updated_at = it->updated_at;
        }
    }
    info.active_sharelink_count = complete.size();
    // A failed retraining does not hide an older usable version: Active created at 3 and Failed at
    // 5 give Complete. Failed appears only when every sharelink has failed, and Incomplete only
    // when there are none.
    const SharelinkInfo* chosen = newest(not_failed);
    if (chosen == nullptr) chosen = newest(all);
    info.status = chosen != nullptr ? style_status(chosen->status) : StyleStatus::Incomplete;
    return info;
}

boost::asio::awaitable<base::Result<StyleInfo>> assemble_style_info(
    Preset style, std::shared_ptr<const cloud::CloudApi> cloud, fs::path workspace) {
    auto listed = co_await cloud->get_project_sharelinks(style.id);
    if (!listed.ok()) co_return std::move(listed).error();
    auto sharelinks = std::move(*listed);
    std::vector<const SharelinkInfo*> complete;
    for (const auto& link : sharelinks) {
        if (link.status == SharelinkServerStatus::Active) complete.push_back(&link);
    }
    std::stable_sort(complete.begin(), complete.end(),
                     [](const SharelinkInfo* a, const SharelinkInfo* b) {
                         return a->created_at > b->created_at;  // newest first
                     });
    // The newest Active sharelink whose model file is in the workspace is preferred, otherwise the
    // newest Active one. If A is newer but only B has a file, B becomes the editable id while A is
    // still the model id.
    std::optional<base::Uuid> requested;
    for (const auto* link : complete) {
        std::error_code ec;
        (void)fs::status(user_style_model_path(workspace, style.id, link->id), ec);
        if (!ec) {
            requested = link->id;
            break;
        }
    }
    if (!requested && !complete.empty()) requested = complete.front()->id;
    // The list is given away here, so the pointers in complete must not be used afterwards;
    // requested is a copied id and stays valid.
    auto info = summarize_style_versions(style, std::move(sharelinks), requested);
    // Incomplete means that the sharelink list was empty, so the second cloud request is made just
    // for such styles. Finding assets turns the status into Preprocessing.
    if (info.status == StyleStatus::Incomplete) {
        auto locations = co_await cloud->get_project_asset_locations(style.id);
        if (!locations.ok()) {
            co_return std::move(locations).error().context("Failed to fetch asset locations");
        }
        if (!locations->empty()) info.status = StyleStatus::Preprocessing;
    }
    co_return info;
}

boost::asio::awaitable<base::Result<std::vector<StyleInfo>>> collect_style_infos(
    std::vector<Preset> styles, std::shared_ptr<const cloud::CloudApi> cloud, fs::path workspace) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = base::mpsc::unbounded<FinishedStyle>();
    std::vector<StyleInfo> out;
    out.reserve(styles.size());
    std::size_t next = 0;
    std::size_t running = 0;
    auto start_next = [&] {
        // Each task owns its style and its copies of the cloud handle, the path and the sender,
        // because tasks can outlive this coroutine when it returns early on a failure.
        auto body = [style = std::move(styles[next]), cloud, workspace,
                     tx]() mutable -> boost::asio::awaitable<void> {
            auto info = co_await assemble_style_info(std::move(style), cloud, workspace);
            tx.try_send(FinishedStyle{std::move(info)});
        };
        (void)base::spawn_task(ex, std::move(body), "style listing");
        ++next;
        ++running;
    };
    while (next < styles.size() && running < kStylesInFlight) start_next();
    // running counts the tasks started whose results have not been received. With no styles it is
    // 0 and the empty list is returned at once.
    while (running != 0) {
        auto got = co_await base::async_recv(rx);
        if (!got.ok()) co_return base::Error("style listing ended without its results");
        --running;
        auto finished = std::move(got).value();
        // The first failure fails the whole list; the steps still running are left to end
        // on their own and their results are dropped with the channel.
        if (!finished.info.ok()) co_return std::move(finished.info).error();
        // Records are added as tasks finish, so their order need not match that of the input.
        out.push_back(std::move(finished.info).value());
        // Each result received makes room for one more task: with a limit of 2 and three styles,
        // the first result lowers running to 1 and the third style raises it to 2 again.
        if (next < styles.size()) start_next();
    }
    co_return out;
}

// The requests run in sequence because each needs the previous answer, and the first error is
// returned unchanged. An account without projects gives an empty list, not an error.
boost::asio::awaitable<base::Result<std::vector<StyleInfo>>> list_account_styles(
    std::shared_ptr<const cloud::CloudApi> cloud, base::Uuid account_id, fs::path workspace) {
    auto select = co_await cloud->get_account_product_id(account_id, cloud::ProductKind::Select);
    if (!select.ok()) co_return std::move(select).error();
    auto projects = co_await cloud->get_select_projects(*select);
    if (!projects.ok()) co_return std::move(projects).error();
    co_return co_await collect_style_infos(std::move(*projects), std::move(cloud),
                                           std::move(workspace));
}

}  // namespace tavo::edit::style
