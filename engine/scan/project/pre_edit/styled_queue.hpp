#pragma once
// The styled-render service's request queue: every pending render of one photo in one
// edit style is one entry, whoever asked for it (a client's preview or thumbnail, the
// speculative pre-render around the photo on screen, the preset pre-render, the
// backfill). The service loop claims the best entry, renders it and settles the claim.
//
// Names used elsewhere for the same things: push_client_request = enqueue_styled_request,
// thumb = kind Thumb, superseded = displaced, sequence = enqueue_seq, created_at =
// first_enqueued_at, first_client_request_at = client_requested_at, the window, backfill
// and pre-render flags = origin 1, 2 and 3, active_window = window, recent_live /
// mark_recent_live = recent_asset / note_recent_asset, in_flight_jobs and ticket =
// in_flight and claim, complete_job = settle_claim, release_in_flight = release_claim,
// remove_requests = remove_live_entry, prune_stale_speculative_requests =
// drop_stale_speculative, set_active_window = set_window, attempt_counts =
// render_failures, live_count_watch = live_count, has_live_request = is_wanted_nearby,
// live_lane_covers = should_yield, queued_request_time = live_entry_enqueued_at.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/concurrency/watch.hpp"
#include "base/uuid.hpp"
#include "data/pre_edit_style.hpp"

namespace tavo::engine::scan::project::pre_edit {

using QueueInstant = std::chrono::steady_clock::time_point;
using QueueClock = std::function<QueueInstant()>;

// What a client asked for; a Preview is the larger render and wins over a Thumb.
using data::StyledRequestKind;

// Who queued a speculative entry: the window pre-render (0 for the photo on screen, 1
// for the photos around it), the backfill (2) or the preset pre-render (3).
enum class SpeculativeKind : std::uint8_t {
    Speculative = 0,
    SpeculativeWindow = 1,
    Backfill = 2,
    Prerender = 3,
};

struct QueuedStyledRequest {
    QueueInstant first_enqueued_at;  // never changed
    QueueInstant last_requested_at;  // refreshed by every repeated request
    std::optional<QueueInstant> client_requested_at;
    base::Uuid asset_id;
    std::uint64_t enqueue_seq = 0;
    data::PreEditStyle style;
    StyledRequestKind kind = StyledRequestKind::Thumb;
    bool demoted = false;
    // Demoted because a live preview of another style of the same photo arrived; such an
    // entry is not promoted again by a window change.
    bool displaced = false;
    bool speculative = false;
    bool client_requested = false;
    bool origin_window = false;     // origin 1
    bool origin_backfill = false;   // origin 2
    bool origin_prerender = false;  // origin 3

    [[nodiscard]] std::uint8_t origin() const {
        if (origin_window) return 1;
        if (origin_backfill) return 2;
        if (origin_prerender) return 3;
        return 0;
    }
    [[nodiscard]] bool live() const { return !speculative && !demoted; }
};

// The serving classes, lowest served first.
enum class QueueClass : std::uint8_t {
    LivePreviewActive = 0,
    LivePreview = 1,
    LiveThumbActive = 2,
    LiveThumb = 3,
    Speculative = 4,
    SpeculativeWindow = 5,
    Demoted = 6,
    SpeculativeStale = 7,
};
// "live_preview_active", …, "speculative_stale".
std::string_view queue_class_label(QueueClass c);
// The label of a claim no entry matches any more.
inline constexpr std::string_view kUnqueuedLabel = "unqueued";

QueueClass classify(const QueuedStyledRequest& entry, const std::optional<base::Uuid>& active,
                    const std::vector<base::Uuid>& window);

// Compared member by member, smaller served first: the class, then (for speculative
// classes only) whether the window pre-render queued it for a photo beside the one on
// screen, then the photo's place in the window (outside it after every place in it),
// then the entry's age.
struct ServeKey {
    std::uint8_t queue_class = 0;
    bool late = false;
    std::size_t window_position = 0;
    QueueInstant first_enqueued_at;
    auto operator<=>(const ServeKey&) const = default;
};
ServeKey serve_key(const QueuedStyledRequest& entry, const std::optional<base::Uuid>& active,
                   const std::vector<base::Uuid>& window);

// One entry handed to a serve: what the claim took, and the queue as it stood then.
struct ClaimedStyledRequest {
    base::Uuid asset_id;
    std::uint64_t claim = 0;
    std::uint64_t enqueue_seq = 0;
    data::PreEditStyle style;
    StyledRequestKind request_kind = StyledRequestKind::Thumb;
    QueueInstant claimed_at;
    std::string_view kind = kUnqueuedLabel;  // the class label of the claimed entry
    std::size_t queued_live = 0;
    std::size_t queued_spec = 0;
    std::size_t queued_demoted = 0;
    std::chrono::nanoseconds spec_oldest{0};
};

class StyledQueue {
  public:
    // The live band's size beyond which the oldest requests are demoted.
    static constexpr std::size_t kLiveBandCap = 10;
    // How long a photo noted as recently viewed counts as live for its requests.
    static constexpr std::chrono::seconds kRecentLive{2};

    explicit StyledQueue(QueueClock now = {});
    StyledQueue(const StyledQueue&) = delete;
    StyledQueue& operator=(const StyledQueue&) = delete;

    // The number of entries neither speculative nor demoted, republished after every
    // change of the queue (even when the number stays the same).
    [[nodiscard]] base::watch::Receiver<std::uint64_t> subscribe_live_count() const {
        return live_count_.subscribe();
    }
    [[nodiscard]] std::uint64_t live_count() const { return live_count_.borrow(); }

    // A client's request. It is live when there is no focus, when it is for the focus,
    // or when its photo was noted as recent less than 2 s ago; otherwise speculative. A
    // queued entry of the pair is refreshed (a known model id kept, Preview over Thumb);
    // a live Preview demotes the other styles' live previews of the photo; the live band
    // beyond 10 (the focus's entries left out) loses its oldest requests.
    void enqueue_styled_request(const base::Uuid& asset_id, const data::PreEditStyle& style,
                                StyledRequestKind kind, const std::optional<base::Uuid>& focus);
    // A speculative producer's request (a thumbnail nobody asked for yet): stale
    // speculative entries go first, `asset_id` protected; a pair already queued is left
    // as it is. True when an entry was appended.
    bool queue_speculative_render(const base::Uuid& asset_id, const data::PreEditStyle& style,
                                  SpeculativeKind kind);
    // Follows the client's view: the window becomes `focus` then the rest of `window`;
    // stale speculative entries and the client previews of photos the user has left (and
    // that are not rendering) go; the focus's client entries are promoted (unless another
    // style displaced them), the window's other live entries become speculative and the
    // rest are demoted. Answers how many entries went or changed.
    std::uint64_t set_window(const base::Uuid& focus, const std::vector<base::Uuid>& window);
    // Removes every entry of the pair (its render turned out to exist).
    void remove_live_entry(const base::Uuid& asset_id, const base::Uuid& style_id);
    // Removes the pair's entries of that enqueue number (one render served them); an entry
    // asked for again since has a newer number and stays.
    void remove_served_entry(const base::Uuid& asset_id, const base::Uuid& style_id,
                             std::uint64_t enqueue_seq);
    // The pair's queued entry, when there is one.
    [[nodiscard]] std::optional<QueuedStyledRequest> find_entry(const base::Uuid& asset_id,
                                                                const base::Uuid& style_id) const;
    // The creation time of the pair's entry, when one is queued.
    [[nodiscard]] std::optional<QueueInstant> live_entry_enqueued_at(
        const base::Uuid& asset_id, const base::Uuid& style_id) const;
    // Notes the photo as just viewed: its requests count as live for 2 s.
    void note_recent_asset(const base::Uuid& asset_id);
    [[nodiscard]] std::vector<base::Uuid> window_snapshot() const;
    // Removes the speculative entries of the window pre-render that nobody asked for,
    // whose photo is neither `protected_asset` nor in the window and that are not
    // rendering. Answers how many went.
    std::size_t drop_stale_speculative(const std::optional<base::Uuid>& protected_asset);

    // The entry the next serve takes (smallest serve key among the entries whose photo
    // has no render running, stale window pre-renders skipped), recorded as in flight
    // under a fresh claim number; none when nothing can start.
    std::optional<ClaimedStyledRequest> claim_next(const std::optional<base::Uuid>& active);
    // The serve ended: the claim leaves the in-flight map, and the entry goes unless it
    // was asked for again meanwhile. A claim that is no longer recorded changes nothing.
    void settle_claim(const ClaimedStyledRequest& claim);
    // The serve ended without a render: the claim leaves the in-flight map, the entry
    // stays for another try. A claim that is no longer recorded changes nothing.
    void release_claim(const ClaimedStyledRequest& claim);
    [[nodiscard]] bool in_flight(const base::Uuid& asset_id, const base::Uuid& style_id) const;
    // The request whose intermediate DNG is worth preparing beside the serve of
    // `claimed_asset`: among the entries of other photos with no render running that a
    // client or the background asked for, or that are of the focus or the window, the one
    // of the smallest class, then the oldest.
    [[nodiscard]] std::optional<QueuedStyledRequest> prefetch_target(
        const base::Uuid& claimed_asset, const std::optional<base::Uuid>& active) const;

    // Whether a request for the pair is wanted now: queued, not demoted, and live or
    // speculative for a photo in the window.
    [[nodiscard]] bool is_wanted_nearby(const base::Uuid& asset_id,
                                        const base::Uuid& style_id) const;
    // Whether a background render of the pair should give way to the live lane: the
    // pair waits there itself, or it is only queued in the background while the live
    // lane has work it can start (on this photo, or on a photo with no render running).
    [[nodiscard]] bool should_yield(const base::Uuid& asset_id, const base::Uuid& style_id) const;

    // Renders of the pair that produced no styled file, saturating at 255.
    void record_render_failure(const base::Uuid& asset_id, const base::Uuid& style_id);
    [[nodiscard]] std::uint8_t render_failure_count(const base::Uuid& asset_id,
                                                    const base::Uuid& style_id) const;
    void clear_render_failures_for_style(const base::Uuid& style_id);

    // A copy of the entries in queue order.
    [[nodiscard]] std::vector<QueuedStyledRequest> entries() const;

  private:
    using Pair = std::pair<base::Uuid, base::Uuid>;  // (asset id, style id)

    [[nodiscard]] QueueInstant now() const { return now_(); }
    // Under mu_.
    void publish_live_count();
    [[nodiscard]] bool in_window(const base::Uuid& asset_id) const;
    [[nodiscard]] bool asset_in_flight(const base::Uuid& asset_id) const;
    std::size_t drop_stale_speculative_locked(const std::optional<base::Uuid>& protected_asset);

    QueueClock now_;
    base::watch::Sender<std::uint64_t> live_count_;

    mutable std::mutex mu_;
    std::vector<QueuedStyledRequest> entries_;
    std::vector<base::Uuid> window_;
    std::optional<std::pair<base::Uuid, QueueInstant>> recent_asset_;
    std::map<Pair, std::uint64_t> in_flight_;
    std::uint64_t next_claim_ = 0;
    std::uint64_t next_enqueue_ = 0;

    // Never taken together with mu_.
    mutable std::mutex failures_mu_;
    std::map<Pair, std::uint8_t> render_failures_;
};

}  // namespace tavo::engine::scan::project::pre_edit
