/*
 * Keeps the waiting renders in two stages: senders post requests to an unbounded channel, and the
 * run() loop moves them into pending_, the list that can be inspected and re-ranked. A change of
 * view reorders or drops entries there, and the pre-render reads the project's styles and files to
 * post whatever is lacking. mu_ guards pending_ alone, and a second mutex guards the last
 * pre-rendered view. A posted request becomes visible in pending_ only once run() has received it.
 */
#include "engine/operators/styled_render.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "query/assets.hpp"
#include "query/projects.hpp"

namespace tavo::engine::operators {

std::shared_ptr<StyledRenderQueue> StyledRenderQueue::create(
    ::tavo::db::ConnectionPool pool, scan::EngineSettings settings, EventSender events,
    cloud::AuthStore auth, std::shared_ptr<scan::EditModelLoaderSlot> loader_slot,
    unsigned lane_width) {
    return std::make_shared<StyledRenderQueue>(std::move(pool), std::move(settings),
                                               std::move(events), std::move(auth),
                                               std::move(loader_slot), lane_width);
}

// The width is clamped before the semaphore is built from it: 0 becomes 1, since no lane could be
// acquired with no permits, and 9 becomes 4, the maximum of LaneSemaphore. This relies on
// lane_width_ being declared ahead of lanes_, because members are initialised in declaration
// order.
StyledRenderQueue::StyledRenderQueue(::tavo::db::ConnectionPool pool, scan::EngineSettings settings,
                                     EventSender events, cloud::AuthStore auth,
                                     std::shared_ptr<scan::EditModelLoaderSlot> loader_slot,
                                     unsigned lane_width)
    : pool_(std::move(pool)),
      settings_(std::move(settings)),
      events_(std::move(events)),
      auth_(std::move(auth)),
      loader_slot_(std::move(loader_slot)),
      requests_(),
      requests_rx_(),
      lane_width_(std::clamp(lane_width, 1U, 4U)),
      lanes_(static_cast<std::ptrdiff_t>(lane_width_)) {
    auto [tx, rx] = base::mpsc::unbounded<StyledRenderRequest>();
    requests_ = std::move(tx);
    requests_rx_ = std::move(rx);
}

std::size_t StyledRenderQueue::queued() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

std::vector<StyledRenderRequest> StyledRenderQueue::pending() const {
    std::lock_guard lock(mu_);
    return pending_;
}

namespace {

constexpr const char* kServiceTarget = "tavo_revera_engin::scan::project::pre_edit::service";

// The speculative flag is left out on purpose of the comparison: a render that a client already
// asked for equals the speculative one and need not be queued twice.
bool same_render(const StyledRenderRequest& a, const StyledRenderRequest& b) {
    return a.project_id == b.project_id && a.asset_id == b.asset_id && a.style_id == b.style_id &&
           a.model_id == b.model_id && a.warm == b.warm;
}

}  // namespace

std::size_t StyledRenderQueue::demote_outside_window(const base::Uuid& active,
                                                     const std::vector<base::Uuid>& window) {
    // Rank 0 is the active photo, 1.. the window's photos in window order, and the rest
    // come after them all.
    const auto rank = [&](const StyledRenderRequest& r) -> std::size_t {
        // A warm request names no photo, so it is ranked with the rest before its asset id is
        // looked at.
        if (r.warm) return window.size() + 1;
        if (r.asset_id == active) return 0;
        const auto at = std::find(window.begin(), window.end(), r.asset_id);
        return at == window.end() ? window.size() + 1
                                  : static_cast<std::size_t>(at - window.begin()) + 1;
    };
    std::lock_guard lock(mu_);
    const std::size_t before = pending_.size();
    // Only speculative requests can go; a client's own request for a photo outside the window
    // stays and sorts last. With window {A, B}, ranks up to 2 are kept and a speculative request
    // for X, rank 3, is erased.
    std::erase_if(pending_, [&](const StyledRenderRequest& r) {
        return r.speculative && rank(r) > window.size();
    });
    const std::size_t dropped = before - pending_.size();
    if (dropped > 0) {
        TAVO_DEBUG(kServiceTarget, "dropped {} queued preview(s) for images the user has left",
                   dropped);
    }
    // Positions are taken after the erase, so closing a gap does not count as a move. With A
    // active, window {A, B} and speculative requests B, X, A: X is dropped, B and A swap places,
    // and the result is 1 + 2 = 3.
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (rank, old position)
    order.reserve(pending_.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) order.emplace_back(rank(pending_[i]), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t moved = 0;
    std::vector<StyledRenderRequest> sorted;
    sorted.reserve(pending_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i].second != i) ++moved;
        sorted.push_back(std::move(pending_[order[i].second]));
    }
    pending_ = std::move(sorted);
    return dropped + moved;
}

void StyledRenderQueue::prerender_window(const base::Uuid& project_id, const base::Uuid& asset_id,
                                         const std::vector<base::Uuid>& window) {
    {
        PrerenderKey key{project_id, asset_id, window};
        // Check and store share one lock, so of two simultaneous calls for the same view only one
        // goes on to the database.
        std::lock_guard lock(prerender_mu_);
        if (last_prerender_ == key) return;
        last_prerender_ = std::move(key);
    }
    const std::string project = project_id.to_hyphenated();
    std::vector<data::PreEditStyle> styles;
    {
        // The block ends this connection's lifetime before the file lookup gets its own.
        auto conn = pool_.get();
        if (!conn.ok()) {
            TAVO_WARN(kServiceTarget, "Failed to load styles to pre-render for project {}: {}",
                      project, conn.error().chain());
            return;
        }
        auto stored = query::projects::select_project_styles(**conn, project_id);
        if (!stored.ok()) {
            TAVO_WARN(kServiceTarget, "Failed to load styles to pre-render for project {}: {}",
                      project, stored.error().chain());
            return;
        }
        if (*stored) {
            // The primary style goes in first and equal warm styles are skipped: primary 50 with
            // warm styles 51 and 50 gives 50, 51.
            if ((*stored)->primary_style) styles.push_back(*(*stored)->primary_style);
            for (const auto& warm : (*stored)->warm_styles) {
                if (std::find(styles.begin(), styles.end(), warm) == styles.end())
                    styles.push_back(warm);
            }
        }
    }
    if (styles.empty() || window.empty()) return;
    std::vector<data::File> files;
    {
        auto conn = pool_.get();
        // A failed connection is turned into the query's result type, so one check below handles
        // both failures.
        auto loaded = conn.ok() ? query::assets::files_for_asset_ids_chunked(**conn, window)
                                : base::Result<std::vector<data::File>>(conn.error());
        if (!loaded.ok()) {
            TAVO_WARN(kServiceTarget,
                      "Failed to load window files to pre-render for project {}: {}", project,
                      loaded.error().chain());
            return;
        }
        files = std::move(*loaded);
    }
    for (const auto& asset : window) {
        // A photo without files of its own has nothing to render from.
        const bool has_files = std::any_of(files.begin(), files.end(), [&](const data::File& f) {
            // A file with a style id is itself a render and does not count as a source.
            return f.asset_id == asset && !f.style_id;
        });
        if (!has_files) continue;
        for (const auto& style : styles) {
            const bool on_file = std::any_of(files.begin(), files.end(), [&](const data::File& f) {
                return f.asset_id == asset && f.style_id == style.style_id;
            });
            if (on_file) continue;
            // The last two values are warm (false) and speculative (true), which lets
            // demote_outside_window drop the request later.
            StyledRenderRequest request{project_id,     asset, style.style_id,
                                        style.model_id, false, true};
            {
                std::lock_guard lock(mu_);
                const bool queued = std::any_of(
                    pending_.begin(), pending_.end(),
                    [&](const StyledRenderRequest& r) { return same_render(r, request); });
                if (queued) continue;
            }
            TAVO_DEBUG(kServiceTarget, "Queueing speculative styled render: asset={} style={}",
                       asset.to_hyphenated(), style.style_id.to_hyphenated());
            (void)requests_.try_send(std::move(request));
        }
    }
}

boost::asio::awaitable<void> StyledRenderQueue::run(base::StopToken shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        auto got = co_await (base::async_recv(requests_rx_) || base::async_wait(shutdown));
        // Index 1 means the stop token finished first; a failed receive ends the loop as well.
        if (got.index() == 1) co_return;
        auto received = std::get<0>(std::move(got));
        if (!received.ok()) co_return;
        // Locked after the await and released at the end of the iteration, so the mutex is not
        // held while the coroutine is suspended.
        std::lock_guard lock(mu_);
        pending_.push_back(std::move(received.value()));
    }
}

}  // namespace tavo::engine::operators
