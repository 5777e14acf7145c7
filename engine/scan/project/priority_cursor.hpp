#pragma once
// Which photo the assessments of a project scan send next, and how far its trip goes.
// Photos away from the user's attention go one stage per trip, breadth first; photos
// around the one on screen go through every remaining stage at once; while the scan
// models load, the runner reads metadata, nearest the cursor first.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/watch.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/project/stage_queues.hpp"

namespace tavo::engine::scan::project {

inline constexpr const char* kAssessmentsTarget = "tavo_revera_engin::scan::project::assessments";

// Positions c, c+1, c-1, c+2, c-2, ... within 0..n-1; once one side runs out the other
// goes on alone.
std::vector<std::size_t> zig_zag_order(std::size_t cursor, std::size_t n);
// The fixed window around the cursor: c (when below n), c+1, c-1, c+2, c+3, c-2, c+4,
// c+5, c-3, skipping positions outside 0..n-1.
std::vector<std::size_t> priority_window(std::size_t cursor, std::size_t n);

// The status a one-stage trip must reach: the photo's own with its first missing stage
// bit added.
data::AssetStatus next_stage_target(data::AssetStatus status);

// The breadth-first choice: walking the zig-zag order around `cursor` over the photos as
// `queues` ranks them, the first photo lacking metadata, else the first lacking subjects,
// else the first lacking face assessments; taken out of its queue.
std::optional<data::AssetGroup> find_incomplete_asset(StageQueues& queues, std::size_t cursor);

// One trip chosen by the cursor: the job for the asset runner and the receiver of its
// one answer.
struct ChosenTrip {
    AssetScanTask job;
    base::oneshot::Receiver<AssetScanCompletion> completion;
};

class ScanCursor {
  public:
    // `assets` are copied (without their files) and sorted in the current scan order,
    // which counts as seen; `queues` is the scheduler's, which the cursor takes from and
    // ranks in that order.
    // `sample` is the shoot-type sample, walked in the order given.
    // `models_ready` is the scan models' readiness flag (none: always ready);
    // `priority` may be absent (no active photo ever).
    ScanCursor(const std::vector<data::AssetGroup>& assets, StageQueues& queues,
               base::watch::Receiver<ScanOrder> order,
               std::shared_ptr<features::ActiveAssetPriority> priority,
               std::vector<base::Uuid> sample,
               std::shared_ptr<const std::atomic<bool>> models_ready, bool generate_previews);

    // The next trip, or none when no rule finds a queued photo. Waits while the priority
    // permit is held.
    boost::asio::awaitable<std::optional<ChosenTrip>> find_next_asset();
    // Re-sorts on a new scan order, then moves the cursor to the active photo (to 0 when
    // it belongs to another project; kept when there is none).
    boost::asio::awaitable<void> update_cursor();

    [[nodiscard]] std::size_t cursor() const { return cursor_; }
    [[nodiscard]] std::uint64_t pick_count() const { return picks_; }
    [[nodiscard]] const std::vector<data::Asset>& sorted() const { return sorted_; }

  private:
    void resort(ScanOrder order);
    [[nodiscard]] bool models_ready() const;
    std::optional<data::AssetGroup> metadata_rush();
    std::optional<data::AssetGroup> sample_turn();
    std::optional<data::AssetGroup> find_priority_asset();
    boost::asio::awaitable<std::optional<data::AssetGroup>> find_secondary_asset();
    ChosenTrip make_trip(data::AssetGroup group, data::AssetStatus target) const;

    std::vector<data::Asset> sorted_;
    StageQueues& queues_;
    base::watch::Receiver<ScanOrder> order_;
    std::shared_ptr<features::ActiveAssetPriority> priority_;
    std::unordered_set<base::Uuid> sample_;
    std::vector<base::Uuid> sample_order_;
    std::shared_ptr<const std::atomic<bool>> models_ready_;
    bool generate_previews_ = false;
    std::size_t cursor_ = 0;
    std::uint64_t picks_ = 0;
};

}  // namespace tavo::engine::scan::project
