#pragma once
// The speculative pre-renders: the photos around the one on screen in their styles (the
// window pre-render) and a photo in a list of styles (the preset pre-render), queued
// ahead of any request; and the project of the latest window report, which the backfill
// works on.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/pre_edit_style.hpp"

namespace tavo::engine::scan::project::pre_edit {

class EditModelCache;
class ModelLoadBackoff;
class PreEditRegistry;
class StyleWarming;
class StyledQueue;
class StyledReadiness;

class PrerenderPlanner {
  public:
    // Every part given outlives the planner.
    PrerenderPlanner(StyledReadiness& readiness, StyledQueue& queue,
                     const ModelLoadBackoff& backoff, const EditModelCache& models,
                     const PreEditRegistry& pre_edits, StyleWarming& warming)
        : readiness_(readiness),
          queue_(queue),
          backoff_(backoff),
          models_(models),
          pre_edits_(pre_edits),
          warming_(warming) {}

    // The window pre-render, for the client's report of `active` with `window` in
    // `project_id`: the project becomes the current one (a new one is sent to be warmed);
    // the same report twice in a row queues nothing; otherwise every photo of the window
    // that can be rendered in its own style (else the project's primary) and has no such
    // render yet is queued speculatively. Failures are logged and end the call.
    void prerender_active_window(const base::Uuid& project_id, const base::Uuid& active,
                                 const std::vector<base::Uuid>& window);
    // The preset pre-render: queues the photo in each style in order, skipping styles in
    // model back-off, styles rendered already and requests queued already. A photo
    // without a readable RAW file queues nothing. Answers how many were queued.
    base::Result<std::uint64_t> prerender_asset_styles(
        const base::Uuid& asset_id, const std::vector<data::PreEditStyle>& styles);
    // The project of the latest window report, none before the first.
    [[nodiscard]] std::optional<base::Uuid> current_project() const;

  private:
    StyledReadiness& readiness_;
    StyledQueue& queue_;
    const ModelLoadBackoff& backoff_;
    const EditModelCache& models_;
    const PreEditRegistry& pre_edits_;
    StyleWarming& warming_;

    // The last window report handled and the project it named.
    struct WindowReport {
        base::Uuid project_id;
        base::Uuid active;
        std::vector<base::Uuid> window;
        friend bool operator==(const WindowReport&, const WindowReport&) = default;
    };
    // Guards the last report and the current project, for one comparison and update; no
    // other lock is taken while it is held.
    mutable std::mutex mu_;
    std::optional<WindowReport> last_window_report_;
    std::optional<base::Uuid> current_project_;
};

}  // namespace tavo::engine::scan::project::pre_edit
