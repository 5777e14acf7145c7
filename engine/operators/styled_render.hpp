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
#include "engine/operators/edit_environment.hpp"
#include "engine/operators/edit_model_loader.hpp"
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
        ::tavo::db::ConnectionPool pool, EngineSettings settings, EventSender events,
        cloud::AuthStore auth, std::shared_ptr<EditModelLoaderSlot> loader_slot,
        unsigned lane_width);

    // Queues a render; the service loop takes it.
    [[nodiscard]] base::mpsc::Sender<StyledRenderRequest> requests() const { return requests_; }

    [[nodiscard]] unsigned lane_width() const { return lane_width_; }
    [[nodiscard]] std::size_t queued() const;

    // The service loop: keeps the queued requests until shutdown. Rendering joins here with
    // the edit models.
    boost::asio::awaitable<void> run(base::StopToken shutdown);

    StyledRenderQueue(::tavo::db::ConnectionPool pool, EngineSettings settings, EventSender events,
                      cloud::AuthStore auth, std::shared_ptr<EditModelLoaderSlot> loader_slot,
                      unsigned lane_width);

  private:
    ::tavo::db::ConnectionPool pool_;
    EngineSettings settings_;
    EventSender events_;
    cloud::AuthStore auth_;
    std::shared_ptr<EditModelLoaderSlot> loader_slot_;
    base::mpsc::Sender<StyledRenderRequest> requests_;
    base::mpsc::Receiver<StyledRenderRequest> requests_rx_;
    unsigned lane_width_;
    LaneSemaphore lanes_;

    mutable std::mutex mu_;
    std::vector<StyledRenderRequest> pending_;  // guarded by mu_
};

}  // namespace tavo::engine::operators
