#include "engine/scan/project/pre_edit/preedit_task.hpp"

#include "base/concurrency/awaitable.hpp"

namespace tavo::engine::pre_edit {

namespace asio = boost::asio;

PreEditReady::PreEditReady() {
    auto [tx, rx] = base::mpsc::bounded<std::monostate>(1);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

void PreEditReady::notify() {
    (void)tx_.try_send(std::monostate{});  // Full: a permit is already stored
}

asio::awaitable<void> PreEditReady::wait() {
    // Both ends live here, so the channel never closes: a receive is always a permit.
    auto permit = co_await base::async_recv(rx_);
    (void)permit;
}

asio::awaitable<base::Result<scan::SharedPhaseProgress>> preedit_task(PreEditTaskInputs inputs) {
    co_await inputs.ready->wait();
    // No styled pass is run over the project yet: the project counts as pre-edited
    // without a stage of its own to report.
    co_return scan::SharedPhaseProgress{};
}

}  // namespace tavo::engine::pre_edit
