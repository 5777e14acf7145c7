#pragma once
// The watcher that stops an inference job nobody waits for any more.

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/stop.hpp"

namespace tavo::engine::edit_inference {

// Waits until the receiving side of `tx`'s channel is dropped (the party waiting for the
// job went away), then fires the job's abort signal and ends. Cancelled or destroyed
// first, it leaves the job alone.
template <typename T>
boost::asio::awaitable<void> abort_when_abandoned(base::oneshot::Sender<T> tx,
                                                  base::StopSource abort) {
    auto event = tx.event();
    if (event) {
        co_await base::detail::poll_until_ready([&tx] { return tx.is_closed(); },
                                                [](bool closed) { return !closed; }, event);
    }
    abort.request_stop();
}

}  // namespace tavo::engine::edit_inference
