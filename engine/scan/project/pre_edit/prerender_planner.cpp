/*
 * Chooses which styled renders to queue ahead of the user, either for the window of photos in view
 * or for one photo in several styles. Both paths drop work that is already queued, already
 * rendered or in a style that failed to load recently, and hand the rest to the speculative queue.
 * The window path also records the open project and the last report under the mutex, then does its
 * database reads and queueing after releasing it.
 */
#include "engine/scan/project/pre_edit/prerender_planner.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "engine/scan/project/pre_edit/edit_model_cache.hpp"
#include "engine/scan/project/pre_edit/model_load_backoff.hpp"
#include "engine/scan/project/pre_edit/pre_edit_registry.hpp"
#include "engine/scan/project/pre_edit/service_target.hpp"
#include "engine/scan/project/pre_edit/state.hpp"
#include "engine/scan/project/pre_edit/style_warming.hpp"
#include "engine/scan/project/pre_edit/styled_queue.hpp"
#include "engine/scan/project/pre_edit/styled_readiness.hpp"
#include "query/assets.hpp"
#include "query/files.hpp"

namespace tavo::engine::scan::project::pre_edit {

std::optional<base::Uuid> PrerenderPlanner::current_project() const {
    std::lock_guard lock(mu_);
    return current_project_;
}

void PrerenderPlanner::prerender_active_window(const base::Uuid& project_id,
                                               const base::Uuid& active,
                                               const std::vector<base::Uuid>& window) {
    const std::string project = project_id.to_hyphenated();
    bool project_changed = false;
    {
        WindowReport report{project_id, active, window};
        std::lock_guard lock(mu_);
        // Compared before the assignment below overwrites the old value. The project and the last
        // report are stored under the same lock, so a repeated report never hides a project change
        // from the warming request.
        project_changed = !current_project_ || *current_project_ != project_id;
        // The backfill works on the project the user has open.
        current_project_ = project_id;
        if (last_window_report_ == report) return;
        last_window_report_ = std::move(report);
    }
    if (project_changed) warming_.request(project_id);

    auto stored = readiness_.load_project_styles(project_id);
    if (!stored.ok()) {
        TAVO_WARN(kServiceTarget, "Failed to load styles to pre-render for project {}: {}", project,
                  stored.error().chain());
        return;
    }
    const auto styles = ordered_styles(*stored);
    if (styles.empty()) return;

    // The focused photo goes first and duplicates are dropped, because this order is also the
    // queueing order. With focus 7 and window 5, 7, 5, 9 the list becomes 7, 5, 9.
    std::vector<base::Uuid> assets{active};
    for (const auto& id : window) {
        if (std::find(assets.begin(), assets.end(), id) == assets.end()) assets.push_back(id);
    }
    std::vector<data::Asset> rows;
    std::vector<data::File> files;
    {
        // The steps sit in a lambda so that a failing TAVO_TRY leaves only the lambda, and one
        // warning covers them all.
        auto loaded = [&]() -> base::Result<void> {
            TAVO_TRY(auto conn,
                     readiness_.connection("Failed to get DB connection for window pre-render"));
            TAVO_TRY(rows, query::assets::assets_by_ids_chunked(*conn, assets));
            TAVO_TRY(files, query::assets::files_for_asset_ids_chunked(*conn, assets));
            return base::ok();
        }();
        if (!loaded.ok()) {
            TAVO_WARN(kServiceTarget,
                      "Failed to load window files to pre-render for project {}: {}", project,
                      loaded.error().chain());
            return;
        }
    }
    const bool loader_installed = models_.loader() != nullptr;
    const auto pass = pre_edits_.registered(project_id);
    // The style of the last photo beside the focus: a photo in another style than the one
    // before it is queued as the window's own request.
    std::optional<base::Uuid> previous_style;
    for (const auto& asset_id : assets) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const data::Asset& a) { return a.id == asset_id; });
        if (row == rows.end()) continue;
        // The photo's own style wins over the project's primary style; with neither there is
        // nothing to render.
        std::optional<data::PreEditStyle> style = row->style;
        if (!style) style = stored->primary_style;
        if (!style) continue;
        if (queue_.live_entry_enqueued_at(asset_id, style->style_id)) continue;
        std::vector<data::File> own;
        for (const auto& f : files) {
            if (f.asset_id == asset_id) own.push_back(f);
        }
        const bool producible = loader_installed && first_readable_raw_file(own).has_value();
        if (backoff_.failed_recently(style->style_id)) continue;
        // A photo the project's running pass renders in its style qualifies through the
        // pass, whose model is loaded already.
        const bool through_pass =
            pass && pass->style_id() == style->style_id && pass->raw_files.contains(asset_id);
        if (!producible && !through_pass) continue;
        if (has_styled_file(own, style->style_id)) continue;
        TAVO_DEBUG(kServiceTarget, "Queueing speculative styled render: asset={} style={}",
                   asset_id.to_hyphenated(), style->style_id.to_hyphenated());
        // Only photos that passed all the checks above count as the one before. Window photos in
        // styles A, A, B, B, A are queued as Speculative, Speculative, SpeculativeWindow,
        // Speculative, SpeculativeWindow. The focus neither sets nor reads the previous style.
        SpeculativeKind kind = SpeculativeKind::Speculative;
        if (asset_id != active) {
            const auto before = std::exchange(previous_style, style->style_id);
            if (before && *before != style->style_id) kind = SpeculativeKind::SpeculativeWindow;
        }
        queue_.queue_speculative_render(asset_id, *style, kind);
    }
}

// Returns how many renders the queue newly accepted, not how many styles were asked for. Of four
// styles, one that failed recently, one with a file and one already queued are passed over, so the
// result is 1 if the queue takes the fourth. A photo without a readable RAW file gives 0.
base::Result<std::uint64_t> PrerenderPlanner::prerender_asset_styles(
    const base::Uuid& asset_id, const std::vector<data::PreEditStyle>& styles) {
    TAVO_TRY(auto conn, readiness_.connection("Failed to get DB connection for preset pre-render"));
    TAVO_TRY(auto files, query::files::files_for_asset(*conn, asset_id));
    if (!first_readable_raw_file(files)) return std::uint64_t{0};
    std::uint64_t queued = 0;
    for (const auto& style : styles) {
        if (backoff_.failed_recently(style.style_id)) continue;
        if (has_styled_file(files, style.style_id)) continue;
        if (queue_.live_entry_enqueued_at(asset_id, style.style_id)) continue;
        if (queue_.queue_speculative_render(asset_id, style, SpeculativeKind::Prerender)) ++queued;
    }
    return queued;
}

}  // namespace tavo::engine::scan::project::pre_edit
