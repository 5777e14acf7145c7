#pragma once
// The styled-render service's queue: the renders of photos in an edit style that wait
// for a lane, what the renders are made with, and the lanes that bound how many run at
// once. The render passes and intermediate files live with the automatic pre-edit.

#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/stop.hpp"
#include "base/uuid.hpp"
#include "cloud/auth_store.hpp"
#include "db/pool.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/scan/edit_model_loader.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::operators {

using EventSender = base::broadcast::Sender<sse::SseEvent>;

struct StyledRenderRequest {
    base::Uuid project_id;
    base::Uuid asset_id;
    base::Uuid style_id;
    std::optional<base::Uuid> model_id;
    // A request about the whole project (no photo, no style): the service brings its
    // tables for the project up to date, as after the project was deleted.
    bool warm = false;
    // Queued ahead of need for a photo near the one on screen; dropped when the user moves
    // away from it.
    bool speculative = false;

    static StyledRenderRequest warm_project(const base::Uuid& project_id) {
        return StyledRenderRequest{project_id, {}, {}, std::nullopt, true};
    }
};

class StyledRenderQueue {
  public:
    using LaneSemaphore = std::counting_semaphore<4>;

    // Keeps its inputs; the queues and tables start empty and the lane semaphore has
    // `lane_width` permits (1..4).
    static std::shared_ptr<StyledRenderQueue> create(
        ::tavo::db::ConnectionPool pool, scan::EngineSettings settings, EventSender events,
        cloud::AuthStore auth, std::shared_ptr<scan::EditModelLoaderSlot> loader_slot,
        unsigned lane_width);

    // Queues a render; the service loop takes it.
    [[nodiscard]] base::mpsc::Sender<StyledRenderRequest> requests() const { return requests_; }

    [[nodiscard]] unsigned lane_width() const { return lane_width_; }
    [[nodiscard]] std::size_t queued() const;
    // A copy of the queued requests in queue order.
    [[nodiscard]] std::vector<StyledRenderRequest> pending() const;

    // Re-ranks the queue for the photo on screen (`active`) and the photos around it
    // (`window`, in the client's order): speculative requests for any other photo are
    // dropped ("dropped {} queued preview(s) for images the user has left"), then the
    // active photo's requests move to the front, followed by those of the window in window
    // order, the rest keeping their order behind them. Answers how many requests were
    // dropped or moved (0 when the queue already stood so).
    std::size_t demote_outside_window(const base::Uuid& active,
                                      const std::vector<base::Uuid>& window);
    // Queues a speculative render of every window photo in each style the project
    // pre-renders (its primary style, then its warm styles), skipping photos that already
    // have that render on file and requests already queued. Does nothing when the
    // project, photo and window equal those of the last call. Blocking (database reads);
    // failures are logged ("Failed to load styles to pre-render for project {}: {}",
    // "Failed to load window files to pre-render for project {}: {}") and end the call.
    void prerender_window(const base::Uuid& project_id, const base::Uuid& asset_id,
                          const std::vector<base::Uuid>& window);

    // The service loop: keeps the queued requests until shutdown. Rendering joins here with
    // the edit models.
    boost::asio::awaitable<void> run(base::StopToken shutdown);

    StyledRenderQueue(::tavo::db::ConnectionPool pool, scan::EngineSettings settings,
                      EventSender events, cloud::AuthStore auth,
                      std::shared_ptr<scan::EditModelLoaderSlot> loader_slot, unsigned lane_width);

  private:
    ::tavo::db::ConnectionPool pool_;
    scan::EngineSettings settings_;
    EventSender events_;
    cloud::AuthStore auth_;
    std::shared_ptr<scan::EditModelLoaderSlot> loader_slot_;
    base::mpsc::Sender<StyledRenderRequest> requests_;
    base::mpsc::Receiver<StyledRenderRequest> requests_rx_;
    unsigned lane_width_;
    LaneSemaphore lanes_;

    mutable std::mutex mu_;
    std::vector<StyledRenderRequest> pending_;  // guarded by mu_

    // The last window prerender_window handled.
    struct PrerenderKey {
        base::Uuid project_id;
        base::Uuid asset_id;
        std::vector<base::Uuid> window;
        friend bool operator==(const PrerenderKey&, const PrerenderKey&) = default;
    };
    std::mutex prerender_mu_;
    std::optional<PrerenderKey> last_prerender_;  // guarded by prerender_mu_
};

}  // namespace tavo::engine::operators
