/*
 * Waits on several events by funnelling them into one: a relay registered on each source notifies
 * a combined event, and the coroutine sleeps on that alone. The relays are removed when the
 * coroutine's locals are destroyed, whichever way it ends. Separately, picks one ready source from
 * a random starting point.
 */
#include "base/concurrency/select.hpp"

#include "base/concurrency/awaitable.hpp"

namespace tavo::base {
namespace {

// Passes a wake-up of one source on to the waiter's own event.
class Relay final : public detail::Waker {
  public:
    explicit Relay(std::shared_ptr<detail::EventCount> target) : target_(std::move(target)) {}
    void wake() override { target_->notify_all(); }

  private:
    std::shared_ptr<detail::EventCount> target_;
};

// Unregisters the relays however the wait ends, cancellation included.
struct Registrations {
    std::vector<std::pair<std::shared_ptr<detail::EventCount>, std::shared_ptr<Relay>>> entries;
    Registrations() = default;
    Registrations(const Registrations&) = delete;
    Registrations& operator=(const Registrations&) = delete;
    ~Registrations() {
        for (auto& [event, relay] : entries) event->remove(relay.get());
    }
};

}  // namespace

boost::asio::awaitable<void> async_wait_any(std::vector<EventKey> events) {
    auto combined = std::make_shared<detail::EventCount>();
    // Prepared before any relay is registered, so a source that fires during the loop already
    // counts against this key and the wait below does not miss it.
    const std::uint64_t key = combined->prepare();
    Registrations registered;
    for (auto& e : events) {
        auto relay = std::make_shared<Relay>(combined);
        if (!e.event->enqueue(e.key, relay)) co_return;  // already notified
        registered.entries.emplace_back(e.event, std::move(relay));
    }
    co_await detail::wait_event(combined, key);
}

FairSelect::FairSelect() : rng_(std::random_device{}()) {}

std::optional<std::size_t> FairSelect::pick(std::initializer_list<bool> ready) {
    const std::size_t n = ready.size();
    if (n == 0) return std::nullopt;
    // The check above keeps this modulo from dividing by zero. With flags {true, false, true} and
    // start 1, index 1 is skipped and 2 is returned; with start 0, the answer is 0.
    const std::size_t start = static_cast<std::size_t>(rng_() % n);
    const bool* flags = ready.begin();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t index = (start + i) % n;
        if (flags[index]) return index;
    }
    return std::nullopt;
}

}  // namespace tavo::base
