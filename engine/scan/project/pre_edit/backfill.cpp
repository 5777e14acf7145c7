/*
 * Queues missing styled renders in small batches for the planner's current project. Each step
 * first settles what the previous one queued, then draws from a list of candidates, which it
 * rebuilds from the database once it has run empty. Renders that came to nothing are counted in
 * the queue, and that count keeps a photo off later lists. An empty rebuild marks the project
 * exhausted, and steps then queue nothing until a reset or a change of project.
 */
#include "engine/scan/project/pre_edit/backfill.hpp"

#include <algorithm>
#include <iterator>

#include "base/log.hpp"
#include "data/asset.hpp"
#include "engine/scan/project/pre_edit/asset_steps.hpp"
#include "engine/scan/project/pre_edit/edit_model_cache.hpp"
#include "engine/scan/project/pre_edit/model_load_backoff.hpp"
#include "engine/scan/project/pre_edit/pre_edit_registry.hpp"
#include "engine/scan/project/pre_edit/prerender_planner.hpp"
#include "engine/scan/project/pre_edit/scan_registry.hpp"
#include "engine/scan/project/pre_edit/service_target.hpp"
#include "engine/scan/project/pre_edit/state.hpp"
#include "engine/scan/project/pre_edit/styled_queue.hpp"
#include "engine/scan/project/pre_edit/styled_readiness.hpp"
#include "query/projects.hpp"

namespace tavo::engine::scan::project::pre_edit {

void StyledBackfill::reset() {
    BackfillState dropped;  // its lists go after the lock
    std::lock_guard lock(mu_);
    dropped = std::exchange(state_, BackfillState{});
}

base::Result<std::vector<BackfillState::Candidate>> StyledBackfill::collect_candidates(
    const base::Uuid& project_id) {
    TAVO_TRY(auto styles, readiness_.load_project_styles(project_id));
    TAVO_TRY(auto conn, readiness_.connection("Failed to get DB connection for pre-edit backfill"));
    TAVO_TRY(auto row, query::projects::select_project_by_id(*conn, project_id));
    if (!row) return std::vector<BackfillState::Candidate>{};
    const auto status = data::ProjectStatus::try_from(row->project.status);
    // A status that cannot be read counts as not scanned, so it gives an empty list and no error.
    if (!status.ok() || !status->contains(data::ProjectStatus::SCANNED))
        return std::vector<BackfillState::Candidate>{};
    TAVO_TRY(auto groups, load_pre_edit_asset_groups(*conn, project_id));

    const auto window = queue_.window_snapshot();
    // Stays 0 when no window was reported or its first photo is not in this project, so distances
    // then count from the start of the list.
    std::size_t anchor = 0;
    if (!window.empty()) {
        for (std::size_t i = 0; i < groups.size(); ++i) {
            if (groups[i].asset.id == window.front()) {
                anchor = i;
                break;
            }
        }
    }
    struct Ranked {
        std::size_t distance;
        BackfillState::Candidate candidate;
    };
    std::vector<Ranked> ranked;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& group = groups[i];
        const auto& style = group.asset.style ? group.asset.style : styles.primary_style;
        if (!style) continue;
        if (!first_readable_raw_file(group.files)) continue;
        if (has_styled_file(group.files, style->style_id)) continue;
        if (queue_.render_failure_count(group.asset.id, style->style_id) >= 2) continue;
        // The indexes are unsigned, so the smaller is taken from the larger to keep the distance
        // from wrapping. With the anchor at 5, photos 3 and 7 both get distance 2, and the stable
        // sort below leaves 3 ahead of 7.
        ranked.push_back({i > anchor ? i - anchor : anchor - i, {group.asset.id, *style}});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; });
    std::vector<BackfillState::Candidate> out;
    out.reserve(ranked.size());
    for (auto& r : ranked) out.push_back(std::move(r.candidate));
    return out;
}

base::Result<std::uint64_t> StyledBackfill::step() {
    const auto project = planner_.current_project();
    if (!project) return std::uint64_t{0};
    if (!models_.loader()) return std::uint64_t{0};
    if (pre_edits_.registered(*project)) return std::uint64_t{0};
    if (scans_.is_scanning(*project)) return std::uint64_t{0};

    std::lock_guard lock(mu_);
    if (state_.project == project) {
        // Taking the pairs out first means each is judged once, so one fruitless render cannot
        // count as two attempts.
        const auto pending = std::exchange(state_.pending, {});
        bool progress = false;
        for (const auto& [asset_id, style_id] : pending) {
            if (queue_.live_entry_enqueued_at(asset_id, style_id)) {
                // A pair still in the queue counts as progress although nothing is rendered yet,
                // so slow renders do not hold the backfill back.
                progress = true;
                continue;
            }
            TAVO_TRY(const bool ready, readiness_.is_styled_render_ready(asset_id, style_id));
            if (ready) {
                progress = true;
            } else {
                queue_.record_render_failure(asset_id, style_id);
            }
        }
        // Applies only when every pair failed. The pending list is empty by now, so the next step
        // skips this check and goes on to the candidates.
        if (!pending.empty() && !progress) {
            TAVO_DEBUG(kServiceTarget,
                       "Pre-edit backfill for project {} rendered nothing; waiting before the "
                       "next look",
                       project->to_hyphenated());
            return std::uint64_t{0};
        }
    } else {
        BackfillState dropped = std::exchange(state_, BackfillState{});
        state_.project = project;
    }

    if (state_.candidates.empty()) {
        if (state_.exhausted) return std::uint64_t{0};
        TAVO_TRY(auto found, collect_candidates(*project));
        if (found.empty()) {
            state_.exhausted = true;
            return std::uint64_t{0};
        }
        state_.candidates.assign(std::make_move_iterator(found.begin()),
                                 std::make_move_iterator(found.end()));
    }

    std::uint64_t queued = 0;
    // Skipped candidates leave the list without counting towards the 4. Ten candidates that all
    // need a render are queued as 4, 4 and 2 over three steps.
    while (!state_.candidates.empty() && queued < 4) {
        auto candidate = std::move(state_.candidates.front());
        state_.candidates.pop_front();
        const auto& style_id = candidate.style.style_id;
        // The list may date from an earlier step, so each photo is checked again here: it may have
        // been queued or rendered since, or its style's model may have failed to load.
        if (queue_.live_entry_enqueued_at(candidate.asset_id, style_id)) continue;
        if (backoff_.failed_recently(style_id)) continue;
        TAVO_TRY(const bool ready, readiness_.is_styled_render_ready(candidate.asset_id, style_id));
        if (ready) continue;
        // The style is passed without a move because style_id refers into the candidate and is
        // still read on the next line.
        queue_.queue_speculative_render(candidate.asset_id, candidate.style,
                                        SpeculativeKind::Backfill);
        state_.pending.emplace_back(candidate.asset_id, style_id);
        ++queued;
    }
    // Every listed candidate was skipped. The project is not marked exhausted, so the next step
    // collects afresh and can pick up styles whose back-off has ended.
    if (queued == 0) return std::uint64_t{0};
    TAVO_INFO(kServiceTarget, "Backfilling {} styled render(s) for project {}, {} more listed",
              queued, project->to_hyphenated(), state_.candidates.size());
    return queued;
}

}  // namespace tavo::engine::scan::project::pre_edit
