#include "engine/operators/styled_render.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/concurrency/awaitable.hpp"

namespace tavo::engine::operators {

std::shared_ptr<StyledRenderQueue> StyledRenderQueue::create(
    ::tavo::db::ConnectionPool pool, EngineSettings settings, EventSender events,
    cloud::AuthStore auth, std::shared_ptr<EditModelLoaderSlot> loader_slot, unsigned lane_width) {
    return std::make_shared<StyledRenderQueue>(std::move(pool), std::move(settings),
                                               std::move(events), std::move(auth),
                                               std::move(loader_slot), lane_width);
}

StyledRenderQueue::StyledRenderQueue(::tavo::db::ConnectionPool pool, EngineSettings settings,
                                     EventSender events, cloud::AuthStore auth,
                                     std::shared_ptr<EditModelLoaderSlot> loader_slot,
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

boost::asio::awaitable<void> StyledRenderQueue::run(base::StopToken shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        auto got = co_await (base::async_recv(requests_rx_) || base::async_wait(shutdown));
        if (got.index() == 1) co_return;
        auto received = std::get<0>(std::move(got));
        if (!received.ok()) co_return;
        std::lock_guard lock(mu_);
        pending_.push_back(std::move(received.value()));
    }
}

}  // namespace tavo::engine::operators
