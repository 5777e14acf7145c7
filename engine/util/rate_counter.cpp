#include "engine/util/rate_counter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::engine::util {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "tavo_revera_engin::util::rate_counter";
}

HitWindow::HitWindow() = default;

bool HitWindow::older_than_span(Instant entry, Instant t) const {
    if (entry >= t) return false;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - entry) > kSpan;
}

float HitWindow::rate() const {
    // Hits per second over the 1000-ms window.
    return static_cast<float>(window_.size()) * 1000.0f / 1000.0f;
}

float HitWindow::on_hit(Instant t) {
    while (window_.size() >= kCapacity) window_.pop_back();
    while (!window_.empty() && older_than_span(window_.back(), t)) window_.pop_back();
    window_.push_front(t);
    return rate();
}

std::optional<float> HitWindow::on_quiet(Instant now) {
    if (window_.empty() || !older_than_span(window_.back(), now)) return std::nullopt;
    window_.pop_back();
    while (!window_.empty() && older_than_span(window_.back(), now)) window_.pop_back();
    return rate();
}

asio::awaitable<void> run_api_rate_counter(base::mpsc::Receiver<Instant> hits,
                                           base::watch::Sender<float> rate) {
    using namespace asio::experimental::awaitable_operators;
    TAVO_INFO(kTarget, "Spawning API rate counter loop");
    HitWindow window;
    float published = rate.borrow();
    // A rate equal to the one in the watch is not written again: a write wakes every
    // reader (the asset runner re-reads its limits), and under steady load the rate stays
    // at the window's capacity.
    auto publish = [&](float value) {
        if (value == published) return;
        TAVO_DEBUG(kTarget, "Updating API hit rate {}", value);
        rate.send(value);
        published = value;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        bool took = false;
        auto next = hits.try_recv();
        while (next.ok()) {
            publish(window.on_hit(*next));
            took = true;
            next = hits.try_recv();
        }
        if (next.closed()) break;
        if (took) {
            // Hits that arrive in the next moments wait in the channel (what exceeds its
            // room is dropped, as when the loop is slow) and are taken together: a busy
            // server wakes this loop a hundred times a second rather than once a request.
            timer.expires_after(kHitBatching);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }

        timer.expires_after(std::chrono::seconds(1));
        // Waiting for readiness (not receiving) means a hit that arrives as the second
        // ends stays queued for the next round.
        auto woke =
            co_await (base::async_wait_ready(hits) || timer.async_wait(asio::use_awaitable));
        if (woke.index() == 1) {
            if (auto value = window.on_quiet(std::chrono::steady_clock::now())) publish(*value);
        }
    }
    TAVO_INFO(kTarget, "Closing API rate counter loop");
}

ApiRateCounter spawn_api_rate_counter(const asio::any_io_executor& executor) {
    auto [hits_tx, hits_rx] = base::mpsc::bounded<Instant>(HitWindow::kCapacity);
    auto [rate_tx, rate_rx] = base::watch::channel<float>(0.0f);
    auto loop = run_api_rate_counter(std::move(hits_rx), std::move(rate_tx));
    auto handle = base::spawn_task(executor, std::move(loop), "run_api_rate_counter");
    (void)handle;
    return ApiRateCounter{std::move(hits_tx), std::move(rate_rx)};
}

}  // namespace tavo::engine::util
