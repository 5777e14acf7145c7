/*
 * Holds the pending renders in one unsorted list and picks the next by a key computed at claim
 * time from each entry's flags, the active photo and the window, so a change of view reorders the
 * work without moving entries. claim_next() marks the pair as in flight but leaves its entry
 * queued; settle_claim() or release_claim() must follow, because a photo with a pair in flight is
 * passed over by later claims. Enqueue numbers tell a finished render whether its entry was asked
 * for again meanwhile. The entries, window and in-flight map share one mutex, while the failure
 * counts have their own.
 */
#include "engine/scan/project/pre_edit/styled_queue.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/log.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::scan::project::pre_edit::service";

bool contains(const std::vector<base::Uuid>& ids, const base::Uuid& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string_view queue_class_label(QueueClass c) {
    // Indexed by the numeric value of the class, so the order must follow the enum: Demoted is 6
    // and finds "demoted" at index 6.
    static constexpr std::array<std::string_view, 8> kLabels = {
        "live_preview_active", "live_preview",       "live_thumb_active", "live_thumb",
        "speculative",         "speculative_window", "demoted",           "speculative_stale"};
    return kLabels[static_cast<std::size_t>(c)];
}

// The speculative flag is tested before the demoted one, and a speculative entry stays in a
// speculative class even when a client asked for it. Among live entries the kind outweighs the
// photo: a preview of another photo (class 1) is served before a thumbnail of the active one
// (class 2).
QueueClass classify(const QueuedStyledRequest& entry, const std::optional<base::Uuid>& active,
                    const std::vector<base::Uuid>& window) {
    const bool is_active = active && *active == entry.asset_id;
    if (entry.speculative) {
        if (is_active) return QueueClass::Speculative;
        if (contains(window, entry.asset_id)) return QueueClass::SpeculativeWindow;
        return QueueClass::SpeculativeStale;
    }
    if (entry.demoted) return QueueClass::Demoted;
    if (entry.kind == StyledRequestKind::Thumb) {
        return is_active ? QueueClass::LiveThumbActive : QueueClass::LiveThumb;
    }
    return is_active ? QueueClass::LivePreviewActive : QueueClass::LivePreview;
}

ServeKey serve_key(const QueuedStyledRequest& entry, const std::optional<base::Uuid>& active,
                   const std::vector<base::Uuid>& window) {
    const QueueClass c = classify(entry, active, window);
    const bool speculative_class = c == QueueClass::Speculative ||
                                   c == QueueClass::SpeculativeWindow ||
                                   c == QueueClass::SpeculativeStale;
    const auto at = std::find(window.begin(), window.end(), entry.asset_id);
    // Within a class the window position outranks age, so a newer preview at position 1 goes
    // before an older one at position 2. The late flag outranks both: of two SpeculativeWindow
    // entries, a backfill at position 3 beats a window pre-render at position 1. A photo outside
    // the window gets the largest size_t and sorts behind those inside.
    return ServeKey{static_cast<std::uint8_t>(c), speculative_class && entry.origin() == 1,
                    at == window.end() ? std::numeric_limits<std::size_t>::max()
                                       : static_cast<std::size_t>(at - window.begin()),
                    entry.first_enqueued_at};
}

StyledQueue::StyledQueue(QueueClock now)
    : now_(now ? std::move(now) : QueueClock([] { return std::chrono::steady_clock::now(); })),
      live_count_(base::watch::channel<std::uint64_t>(0).first) {}

void StyledQueue::publish_live_count() {
    const auto live = static_cast<std::uint64_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const QueuedStyledRequest& e) { return e.live(); }));
    // Sent while the queue lock is held, so the value always matches the queue.
    live_count_.send(live);
}

bool StyledQueue::in_window(const base::Uuid& asset_id) const {
    return contains(window_, asset_id);
}

bool StyledQueue::asset_in_flight(const base::Uuid& asset_id) const {
    // Pairs sort by asset id first, so a photo's pairs are adjacent and one lookup finds whether
    // it has any, whatever the style. This relies on a default Uuid sorting no later than the
    // style ids in the map.
    const auto from = in_flight_.lower_bound(Pair{asset_id, base::Uuid{}});
    return from != in_flight_.end() && from->first.first == asset_id;
}

void StyledQueue::enqueue_styled_request(const base::Uuid& asset_id,
                                         const data::PreEditStyle& style, StyledRequestKind kind,
                                         const std::optional<base::Uuid>& focus) {
    const auto at = now();
    std::lock_guard lock(mu_);
    const std::uint64_t seq = next_enqueue_++;
    // The clock is read before the lock is taken, so another thread may have noted the photo at a
    // slightly later time; that counts as recent too. For a photo noted at 10 s, a request at 11.9
    // s is recent and one at exactly 12 s is not.
    const bool recent = recent_asset_ && recent_asset_->first == asset_id &&
                        (at < recent_asset_->second || at - recent_asset_->second < kRecentLive);
    const bool live = !focus || recent || *focus == asset_id;

    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const QueuedStyledRequest& e) {
        return e.asset_id == asset_id && e.style.style_id == style.style_id;
    });
    if (it != entries_.end()) {
        if (!it->style.model_id) it->style.model_id = style.model_id;
        if (kind == StyledRequestKind::Preview) it->kind = StyledRequestKind::Preview;
        it->last_requested_at = at;
        // A new number protects the repeated request from a render already running: if the claim
        // took number 7 and this sets 8, settling removes entries numbered 7 and this one is
        // served again.
        it->enqueue_seq = seq;
        it->client_requested = true;
        // A repeat that is not live leaves these flags alone, so it neither promotes a background
        // entry nor pushes back one that is already live.
        if (live) {
            it->demoted = false;
            it->displaced = false;
            it->speculative = false;
        }
        // Keeps the time of the first client request. An entry that began as a speculative render
        // has none until a client asks for it here.
        if (!it->client_requested_at) it->client_requested_at = at;
    } else {
        QueuedStyledRequest entry;
        entry.first_enqueued_at = at;
        entry.last_requested_at = at;
        entry.client_requested_at = at;
        entry.asset_id = asset_id;
        entry.enqueue_seq = seq;
        entry.style = style;
        entry.kind = kind;
        entry.speculative = !live;
        entry.client_requested = true;
        entries_.push_back(std::move(entry));
    }

    if (live && kind == StyledRequestKind::Preview) {
        std::size_t demoted = 0;
        for (auto& e : entries_) {
            if (e.asset_id != asset_id || e.style.style_id == style.style_id) continue;
            // Thumbnails of the other styles keep their place. An entry demoted earlier by the
            // band cap is skipped as well, so it is not marked displaced and set_window() can
            // still promote it.
            if (e.speculative || e.demoted || e.kind != StyledRequestKind::Preview) continue;
            e.demoted = true;
            e.displaced = true;
            ++demoted;
        }
        if (demoted > 0) {
            TAVO_DEBUG(kTarget,
                       "demoted {} earlier preview request(s) for asset {} behind style {}",
                       demoted, asset_id.to_hyphenated(), style.style_id.to_hyphenated());
        }
    }

    // The live band keeps the most recently requested entries; the focus's own entries
    // neither count nor lose their place.
    std::vector<QueuedStyledRequest*> band;
    for (auto& e : entries_) {
        if (!e.live()) continue;
        if (focus && e.asset_id == *focus) continue;
        band.push_back(&e);
    }
    if (band.size() > kLiveBandCap) {
        const std::size_t surplus = band.size() - kLiveBandCap;
        // Puts the surplus oldest entries at the front without sorting the rest. With 12 in the
        // band the surplus is 2, the element at index 1 is placed, and band[0] and band[1] are
        // demoted, leaving 10. The size check above keeps surplus - 1 from wrapping below zero.
        // The pointers stay valid because entries_ does not grow or shrink after they are
        // collected.
        std::nth_element(band.begin(), band.begin() + static_cast<std::ptrdiff_t>(surplus - 1),
                         band.end(), [](const auto* a, const auto* b) {
                             return a->last_requested_at < b->last_requested_at;
                         });
        // Marked demoted but not displaced, so the entry can be promoted if its photo becomes the
        // focus.
        for (std::size_t i = 0; i < surplus; ++i) band[i]->demoted = true;
        TAVO_DEBUG(kTarget, "demoted {} styled request(s): beyond the live-band cap", surplus);
    }
    publish_live_count();
}

// Expects mu_ to be held and leaves publishing the live count to the caller. It judges by window_
// as it stands, so a caller that changes the window must do so first.
std::size_t StyledQueue::drop_stale_speculative_locked(
    const std::optional<base::Uuid>& protected_asset) {
    const std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const QueuedStyledRequest& e) {
        if (!e.speculative || e.client_requested || e.origin_backfill || e.origin_prerender)
            return false;
        if (protected_asset && e.asset_id == *protected_asset) return false;
        if (in_window(e.asset_id)) return false;
        // An entry whose pair is rendering stays, since its claim still refers to it and settling
        // will remove it.
        return !in_flight_.contains(Pair{e.asset_id, e.style.style_id});
    });
    return before - entries_.size();
}

std::size_t StyledQueue::drop_stale_speculative(const std::optional<base::Uuid>& protected_asset) {
    std::lock_guard lock(mu_);
    const std::size_t dropped = drop_stale_speculative_locked(protected_asset);
    if (dropped > 0) publish_live_count();
    return dropped;
}

bool StyledQueue::queue_speculative_render(const base::Uuid& asset_id,
                                           const data::PreEditStyle& style, SpeculativeKind kind) {
    const auto at = now();
    std::lock_guard lock(mu_);
    const bool dropped = drop_stale_speculative_locked(asset_id) > 0;
    const std::uint64_t seq = next_enqueue_++;  // taken even when nothing is added
    const bool queued =
        std::any_of(entries_.begin(), entries_.end(), [&](const QueuedStyledRequest& e) {
            return e.asset_id == asset_id && e.style.style_id == style.style_id;
        });
    if (queued) {
        // The pair adds nothing, but the cleanup above may have removed entries, and that change
        // is still published.
        if (dropped) publish_live_count();
        return false;
    }
    QueuedStyledRequest entry;
    entry.first_enqueued_at = at;
    entry.last_requested_at = at;
    entry.asset_id = asset_id;
    entry.enqueue_seq = seq;
    entry.style = style;
    // Queued as a thumbnail with no client request time; a later client request for the pair
    // upgrades this same entry instead of adding another.
    entry.kind = StyledRequestKind::Thumb;
    entry.speculative = true;
    // SpeculativeKind::Speculative sets none of the three flags, which makes origin() 0 and keeps
    // the entry from being marked late in its serve key.
    entry.origin_window = kind == SpeculativeKind::SpeculativeWindow;
    entry.origin_backfill = kind == SpeculativeKind::Backfill;
    entry.origin_prerender = kind == SpeculativeKind::Prerender;
    entries_.push_back(std::move(entry));
    publish_live_count();
    return true;
}

std::uint64_t StyledQueue::set_window(const base::Uuid& focus,
                                      const std::vector<base::Uuid>& window) {
    std::lock_guard lock(mu_);
    // The window is replaced before anything is dropped, because the stale check below reads
    // window_. The focus always takes position 0, and its repeats in the argument are skipped.
    window_.clear();
    window_.push_back(focus);
    for (const auto& id : window) {
        if (id != focus) window_.push_back(id);
    }
    // No photo needs separate protection here, as the focus is already part of window_.
    std::uint64_t changed = drop_stale_speculative_locked(std::nullopt);

    const std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const QueuedStyledRequest& e) {
        // Applies to previews alone: a live thumbnail a client asked for outside the window
        // survives this and is demoted in the loop below.
        return e.client_requested && e.kind == StyledRequestKind::Preview && e.asset_id != focus &&
               !in_flight_.contains(Pair{e.asset_id, e.style.style_id}) &&
               !contains(window, e.asset_id);
    });
    const std::size_t left = before - entries_.size();
    if (left > 0) {
        TAVO_DEBUG(kTarget, "dropped {} queued preview(s) for images the user has left", left);
    }
    changed += left;

    for (auto& e : entries_) {
        if (e.asset_id == focus) {
            // A displaced entry stays demoted even on the focus, because a newer preview of
            // another style of that photo took its place.
            if (e.client_requested && (e.speculative || (e.demoted && !e.displaced))) {
                e.speculative = false;
                e.demoted = false;
                // With a fresh number, a claim taken before the promotion no longer matches the
                // entry when it settles, so the entry remains queued.
                e.enqueue_seq = next_enqueue_++;
                ++changed;
            }
            continue;
        }
        if (e.speculative) continue;
        // Demoted entries come through here too. A demoted thumbnail of a window photo goes from
        // class 6 up to class 5, while a live one goes from class 3 down to class 5.
        if (contains(window, e.asset_id)) {
            e.speculative = true;
            e.demoted = false;
            ++changed;
        } else if (!e.demoted) {
            e.demoted = true;
            ++changed;
        }
    }
    publish_live_count();
    // An entry is counted at most once: those dropped are gone before the loop, and the loop adds
    // at most one for each that is left. One stale entry, two abandoned previews and one promotion
    // give 4.
    return changed;
}

// Touches the queue alone. If the pair is in flight its claim stays recorded and still has to be
// settled or released before the photo can be claimed again.
void StyledQueue::remove_live_entry(const base::Uuid& asset_id, const base::Uuid& style_id) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const QueuedStyledRequest& e) {
        return e.asset_id == asset_id && e.style.style_id == style_id;
    });
    publish_live_count();
}

std::optional<QueueInstant> StyledQueue::live_entry_enqueued_at(const base::Uuid& asset_id,
                                                                const base::Uuid& style_id) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
        // Matches the entry in whatever state it is, demoted and speculative included.
        if (e.asset_id == asset_id && e.style.style_id == style_id) return e.first_enqueued_at;
    }
    return std::nullopt;
}

void StyledQueue::note_recent_asset(const base::Uuid& asset_id) {
    const auto at = now();
    std::lock_guard lock(mu_);
    // One photo is remembered at a time; noting another ends the first one's recent period early.
    recent_asset_ = std::pair{asset_id, at};
}

std::vector<base::Uuid> StyledQueue::window_snapshot() const {
    std::lock_guard lock(mu_);
    return window_;
}

std::optional<QueuedStyledRequest> StyledQueue::prefetch_target(
    const base::Uuid& claimed_asset, const std::optional<base::Uuid>& active) const {
    std::lock_guard lock(mu_);
    const QueuedStyledRequest* best = nullptr;
    std::pair<QueueClass, QueueInstant> best_key{};
    for (const auto& e : entries_) {
        if (e.asset_id == claimed_asset || asset_in_flight(e.asset_id)) continue;
        const bool kept =
            !e.speculative || e.client_requested || e.origin_backfill || e.origin_prerender;
        if (!kept && !(active && *active == e.asset_id) && !in_window(e.asset_id)) continue;
        // Uses the class and the age but not the window position or the late flag, so the entry
        // chosen can differ from the one claim_next() would take.
        const std::pair key{classify(e, active, window_), e.first_enqueued_at};
        if (best == nullptr || key < best_key) {
            best = &e;
            best_key = key;
        }
    }
    if (best == nullptr) return std::nullopt;
    // Returned as a copy, since the pointer into entries_ is good only under the lock. Nothing is
    // recorded, so the entry may be claimed or dropped right afterwards.
    return *best;
}

std::optional<ClaimedStyledRequest> StyledQueue::claim_next(
    const std::optional<base::Uuid>& active) {
    const auto at = now();
    std::lock_guard lock(mu_);
    const QueuedStyledRequest* best = nullptr;
    ServeKey best_key;
    for (const auto& e : entries_) {
        // One render per photo at a time, whatever the style.
        if (asset_in_flight(e.asset_id)) continue;
        // A window pre-render the user has moved away from waits to be dropped.
        const bool window_producer =
            e.speculative && !e.client_requested && !e.origin_backfill && !e.origin_prerender;
        // Skipped, not erased: the entry becomes claimable again if its photo returns to the
        // window or becomes active before a cleanup removes it.
        if (window_producer && !(active && *active == e.asset_id) && !in_window(e.asset_id))
            continue;
        const ServeKey key = serve_key(e, active, window_);
        if (best == nullptr || key < best_key) {
            best = &e;
            best_key = key;
        }
    }
    if (best == nullptr) return std::nullopt;

    ClaimedStyledRequest claim;
    claim.asset_id = best->asset_id;
    claim.claim = next_claim_++;
    // The number and the kind are fixed at this moment. If a preview request arrives while a
    // thumbnail renders, the entry changes but the claim does not, and the newer number keeps the
    // entry queued for a preview render.
    claim.enqueue_seq = best->enqueue_seq;
    claim.style = best->style;
    claim.request_kind = best->kind;
    claim.claimed_at = at;
    in_flight_[Pair{claim.asset_id, claim.style.style_id}] = claim.claim;

    // The statistics count the claimed entry: it stays queued until the claim settles.
    for (const auto& e : entries_) {
        if (e.asset_id == claim.asset_id && e.style.style_id == claim.style.style_id)
            claim.kind = queue_class_label(classify(e, active, window_));
        if (e.speculative) {
            ++claim.queued_spec;
            // The time was read before locking, so an entry may have been queued after it; the
            // check keeps a negative age out. Speculative entries aged 3 s and 5 s give a
            // spec_oldest of 5 s.
            if (at > e.first_enqueued_at)
                claim.spec_oldest =
                    std::max<std::chrono::nanoseconds>(claim.spec_oldest, at - e.first_enqueued_at);
        } else if (e.demoted) {
            ++claim.queued_demoted;
        } else {
            ++claim.queued_live;
        }
    }
    publish_live_count();
    return claim;
}

// Unlike settle_claim() this leaves the in-flight map as it is, so it does not free the photo for
// another render.
void StyledQueue::remove_served_entry(const base::Uuid& asset_id, const base::Uuid& style_id,
                                      std::uint64_t enqueue_seq) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const QueuedStyledRequest& e) {
        return e.asset_id == asset_id && e.style.style_id == style_id &&
               e.enqueue_seq == enqueue_seq;
    });
    publish_live_count();
}

std::optional<QueuedStyledRequest> StyledQueue::find_entry(const base::Uuid& asset_id,
                                                           const base::Uuid& style_id) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
        if (e.asset_id == asset_id && e.style.style_id == style_id) return e;
    }
    return std::nullopt;
}

void StyledQueue::settle_claim(const ClaimedStyledRequest& claim) {
    std::lock_guard lock(mu_);
    const Pair pair{claim.asset_id, claim.style.style_id};
    auto it = in_flight_.find(pair);
    // The pair may have been released and claimed again. If claim 3 settles late while claim 4 is
    // recorded, it must not erase claim 4, or a second render of the photo could start beside the
    // running one.
    if (it == in_flight_.end() || it->second != claim.claim) return;  // a stale claim
    in_flight_.erase(it);
    // An entry asked for again while it rendered has a newer number and is served again.
    std::erase_if(entries_, [&](const QueuedStyledRequest& e) {
        return e.asset_id == claim.asset_id && e.style.style_id == claim.style.style_id &&
               e.enqueue_seq == claim.enqueue_seq;
    });
    publish_live_count();
}

void StyledQueue::release_claim(const ClaimedStyledRequest& claim) {
    std::lock_guard lock(mu_);
    auto it = in_flight_.find(Pair{claim.asset_id, claim.style.style_id});
    if (it == in_flight_.end() || it->second != claim.claim) return;
    // The entry keeps its original queue time and so its age in the ordering; the next claim may
    // pick it again at once.
    in_flight_.erase(it);
    publish_live_count();
}

bool StyledQueue::in_flight(const base::Uuid& asset_id, const base::Uuid& style_id) const {
    std::lock_guard lock(mu_);
    return in_flight_.contains(Pair{asset_id, style_id});
}

bool StyledQueue::is_wanted_nearby(const base::Uuid& asset_id, const base::Uuid& style_id) const {
    std::lock_guard lock(mu_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const QueuedStyledRequest& e) {
        // The focus counts as nearby, because set_window() stores it in window_ along with its
        // neighbours.
        return e.asset_id == asset_id && e.style.style_id == style_id && !e.demoted &&
               (!e.speculative || in_window(asset_id));
    });
}

bool StyledQueue::should_yield(const base::Uuid& asset_id, const base::Uuid& style_id) const {
    std::lock_guard lock(mu_);
    const auto own = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
        return e.asset_id == asset_id && e.style.style_id == style_id;
    });
    if (own == entries_.end()) return false;
    // A live entry not yet claimed will be served by the live lane itself. Once it is claimed the
    // answer is no, whatever else is waiting.
    if (own->live()) return !in_flight_.contains(Pair{asset_id, style_id});
    for (const auto& e : entries_) {
        if (!e.live() || in_flight_.contains(Pair{e.asset_id, e.style.style_id})) continue;
        // A live entry of this same photo counts even while the photo is rendering, since
        // claim_next() cannot start it until that render ends. For another photo with a render
        // running, giving way would not free it, so it does not count.
        if (e.asset_id == asset_id || !asset_in_flight(e.asset_id)) return true;
    }
    return false;
}

void StyledQueue::record_render_failure(const base::Uuid& asset_id, const base::Uuid& style_id) {
    std::lock_guard lock(failures_mu_);
    auto& count = render_failures_[Pair{asset_id, style_id}];
    // Without this check the 8-bit count would wrap from 255 to 0 and the pair would look as if it
    // had not failed.
    if (count < std::numeric_limits<std::uint8_t>::max()) ++count;
}

std::uint8_t StyledQueue::render_failure_count(const base::Uuid& asset_id,
                                               const base::Uuid& style_id) const {
    std::lock_guard lock(failures_mu_);
    // Looked up with find, so asking about a pair without failures adds no record to the map.
    auto it = render_failures_.find(Pair{asset_id, style_id});
    return it == render_failures_.end() ? 0 : it->second;
}

void StyledQueue::clear_render_failures_for_style(const base::Uuid& style_id) {
    std::lock_guard lock(failures_mu_);
    // The map is ordered by asset id first, so one style's records are scattered and the whole map
    // is scanned.
    std::erase_if(render_failures_, [&](const auto& kv) { return kv.first.second == style_id; });
}

std::vector<QueuedStyledRequest> StyledQueue::entries() const {
    std::lock_guard lock(mu_);
    return entries_;
}

}  // namespace tavo::engine::scan::project::pre_edit
