#include "edit/style/listing.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"

namespace tavo::edit::style {
namespace fs = std::filesystem;
namespace {

// The newest sharelink by insertion time, a missing time counting as the oldest and a tie
// going to the later one in the list; none for an empty list or one whose first entry
// carries no time.
const ProjectSharelink* newest(const std::vector<const ProjectSharelink*>& links) {
    if (links.empty() || !links.front()->inserted_at) return nullptr;
    const ProjectSharelink* best = links.front();
    for (const auto* link : links) {
        if (!link->inserted_at) continue;
        if (*link->inserted_at >= *best->inserted_at) best = link;
    }
    return best;
}

StyleStatus style_status(SharelinkStatus status) {
    switch (status) {
        case SharelinkStatus::Unknown:
            return StyleStatus::Unknown;
        case SharelinkStatus::Failed:
            return StyleStatus::Failed;
        case SharelinkStatus::Uploading:
            return StyleStatus::Uploading;
        case SharelinkStatus::Training:
            return StyleStatus::Training;
        case SharelinkStatus::Complete:
            break;
    }
    return StyleStatus::Complete;
}

struct FinishedStyle {
    base::Result<StyleInfo> info;
};

}  // namespace

fs::path user_style_model_path(const fs::path& workspace, const base::Uuid& style_id,
                               const base::Uuid& sharelink_id) {
    return workspace / "models" / style_id.to_hyphenated() /
           (sharelink_id.to_hyphenated() + ".nml");
}

StyleInfo summarize_style_versions(const Preset& style, std::vector<ProjectSharelink> sharelinks,
                                   std::optional<base::Uuid> requested) {
    StyleInfo info;
    static_cast<Preset&>(info) = style;
    std::vector<const ProjectSharelink*> all, complete, not_failed;
    for (const auto& link : sharelinks) {
        all.push_back(&link);
        if (link.status == SharelinkStatus::Complete) complete.push_back(&link);
        if (link.status != SharelinkStatus::Failed) not_failed.push_back(&link);
    }
    if (const auto* model = newest(complete)) info.model_sharelink_id = model->id;
    if (requested) {
        const auto it = std::find_if(sharelinks.begin(), sharelinks.end(),
                                     [&](const ProjectSharelink& l) { return l.id == *requested; });
        if (it != sharelinks.end()) {
            info.editable_sharelink_id = it->id;
            if (it->statistics) {
                info.image_count = it->statistics->image_count;
                info.correction_count = it->statistics->correction_count;
                info.cluster_score = it->statistics->cluster_score;
            }
            info.updated_at = it->updated_at;
        }
    }
    info.active_sharelink_count = complete.size();
    const ProjectSharelink* chosen = newest(not_failed);
    if (chosen == nullptr) chosen = newest(all);
    info.status = chosen != nullptr ? style_status(chosen->status) : StyleStatus::Incomplete;
    return info;
}

boost::asio::awaitable<base::Result<StyleInfo>> assemble_style_info(
    Preset style, std::shared_ptr<StyleCloudApi> cloud, fs::path workspace) {
    auto listed = co_await cloud->list_project_sharelinks(style.id);
    if (!listed.ok()) co_return std::move(listed).error();
    auto sharelinks = std::move(*listed);
    std::vector<const ProjectSharelink*> complete;
    for (const auto& link : sharelinks) {
        if (link.status == SharelinkStatus::Complete) complete.push_back(&link);
    }
    std::stable_sort(complete.begin(), complete.end(),
                     [](const ProjectSharelink* a, const ProjectSharelink* b) {
                         // Newest first; a missing time is older than any present one.
                         if (!b->inserted_at) return a->inserted_at.has_value();
                         if (!a->inserted_at) return false;
                         return *a->inserted_at > *b->inserted_at;
                     });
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
    auto info = summarize_style_versions(style, std::move(sharelinks), requested);
    if (info.status == StyleStatus::Incomplete) {
        auto locations = co_await cloud->list_project_asset_locations(style.id);
        if (!locations.ok()) {
            co_return std::move(locations).error().context("Failed to fetch asset locations");
        }
        if (!locations->empty()) info.status = StyleStatus::Preprocessing;
    }
    co_return info;
}

boost::asio::awaitable<base::Result<std::vector<StyleInfo>>> collect_style_infos(
    std::vector<Preset> styles, std::shared_ptr<StyleCloudApi> cloud, fs::path workspace) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = base::mpsc::unbounded<FinishedStyle>();
    std::vector<StyleInfo> out;
    out.reserve(styles.size());
    std::size_t next = 0;
    std::size_t running = 0;
    auto start_next = [&] {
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
    while (running != 0) {
        auto got = co_await base::async_recv(rx);
        if (!got.ok()) co_return base::Error("style listing ended without its results");
        --running;
        auto finished = std::move(got).value();
        // The first failure fails the whole list; the steps still running are left to end
        // on their own and their results are dropped with the channel.
        if (!finished.info.ok()) co_return std::move(finished.info).error();
        out.push_back(std::move(finished.info).value());
        if (next < styles.size()) start_next();
    }
    co_return out;
}

}  // namespace tavo::edit::style
