#pragma once
// Waiting on several sources at once, and choosing fairly among those that are ready.
//
// A loop that serves several channels prepares a key on each source's event, checks
// which sources are ready, and, when none is, waits for any of them:
//
//     for (;;) {
//         std::vector<EventKey> keys{{rx_a.readable_event()}, {rx_b.readable_event()}};
//         const bool a = rx_a.ready(), b = rx_b.ready();
//         if (a || b) { serve(select.pick({a, b})); break; }
//         co_await async_wait_any(std::move(keys));
//     }

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/event_count.hpp"

namespace tavo::base {

// One source's event and the key prepared on it before its readiness was checked.
struct EventKey {
    explicit EventKey(std::shared_ptr<detail::EventCount> e)
        : event(std::move(e)), key(event->prepare()) {}
    std::shared_ptr<detail::EventCount> event;
    std::uint64_t key;
};

// Returns once any of the events was notified after its key was prepared (at once when
// one already was). Cancellable like the other waits.
boost::asio::awaitable<void> async_wait_any(std::vector<EventKey> events);

// Which ready source to serve: the sources are tried in their fixed cyclic order,
// starting at a randomly chosen one, so that every start is equally likely and no source
// starves another.
class FairSelect {
  public:
    FairSelect();
    // A fixed sequence of starts, for tests.
    explicit FairSelect(std::uint64_t seed) : rng_(seed) {}

    // The index of the source to serve, or none when none is ready.
    std::optional<std::size_t> pick(std::initializer_list<bool> ready);

  private:
    std::mt19937_64 rng_;
};

}  // namespace tavo::base
