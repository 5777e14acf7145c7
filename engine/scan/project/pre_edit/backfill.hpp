#pragma once
// The backfill: while nothing else is asked for, the photos of the project the user has
// open that miss their styled render are queued in the background, a few at a time,
// nearest the focus first.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/pre_edit_style.hpp"

namespace tavo::engine::scan::project::pre_edit {

class EditModelCache;
class ModelLoadBackoff;
class PreEditRegistry;
class PrerenderPlanner;
class ScanRegistry;
class StyledQueue;
class StyledReadiness;

// Where the backfill stands in its current project; emptied whenever the project's set of
// missing styled renders may have changed.
struct BackfillState {
    struct Candidate {
        base::Uuid asset_id;
        data::PreEditStyle style;
    };
    std::deque<Candidate> candidates;
    std::vector<std::pair<base::Uuid, base::Uuid>> pending;  // (asset, style) queued last step
    std::optional<base::Uuid> project;
    bool exhausted = false;
};

class StyledBackfill {
  public:
    // Every part given outlives the backfill.
    StyledBackfill(const PrerenderPlanner& planner, const EditModelCache& models,
                   const PreEditRegistry& pre_edits, const ScanRegistry& scans,
                   StyledReadiness& readiness, StyledQueue& queue, const ModelLoadBackoff& backoff)
        : planner_(planner),
          models_(models),
          pre_edits_(pre_edits),
          scans_(scans),
          readiness_(readiness),
          queue_(queue),
          backoff_(backoff) {}

    // Empties the backfill's state.
    void reset();
    // One backfill step in the project of the latest window report (none while the
    // project is scanned or its pass runs, or before a loader is installed): the renders
    // the last step queued are checked (a pair that is neither queued nor rendered any
    // more counts an attempt; when none of them came to anything, the step stops there),
    // then up to 4 more photos missing their styled render are queued in the background,
    // nearest the focus first. Answers how many it queued. Blocking.
    base::Result<std::uint64_t> step();
    // The photos of a fully scanned project that miss their styled render (in their own
    // style, else the project's primary) and have a readable RAW file and fewer than 2
    // fruitless attempts, nearest the photo in focus first, list order among equals.
    base::Result<std::vector<BackfillState::Candidate>> collect_candidates(
        const base::Uuid& project_id);

  private:
    const PrerenderPlanner& planner_;
    const EditModelCache& models_;
    const PreEditRegistry& pre_edits_;
    const ScanRegistry& scans_;
    StyledReadiness& readiness_;
    StyledQueue& queue_;
    const ModelLoadBackoff& backoff_;

    // Guards `state_` for a whole step, so that steps never interleave. A step reads the
    // queue, the back-off and the database under it (their own locks, taken inside this
    // one only); no part takes this lock while holding its own.
    std::mutex mu_;
    BackfillState state_;
};

}  // namespace tavo::engine::scan::project::pre_edit
