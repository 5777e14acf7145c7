#include "engine/analytics/analytics.hpp"

#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::analytics {

namespace asio = boost::asio;

namespace detail {

struct ListenerToken {};

// Both ends of the event queue and of the listener lock. The lock is a channel holding
// one token: whoever took the token holds the lock, and putting it back releases it.
// Keeping every end here means neither channel closes while a handle exists.
struct SenderState {
    SenderState() {
        auto [tx, rx] = base::mpsc::unbounded<AnalyticsEgress>();
        queue_tx = std::move(tx);
        queue_rx = std::move(rx);
        auto [ltx, lrx] = base::mpsc::bounded<ListenerToken>(1);
        lock_tx = std::move(ltx);
        lock_rx = std::move(lrx);
        (void)lock_tx.try_send(ListenerToken{});
    }
    base::mpsc::Sender<AnalyticsEgress> queue_tx;
    base::mpsc::Receiver<AnalyticsEgress> queue_rx;
    base::mpsc::Sender<ListenerToken> lock_tx;
    base::mpsc::Receiver<ListenerToken> lock_rx;

    bool try_lock() { return lock_rx.try_recv().ok(); }
    void unlock() { (void)lock_tx.try_send(ListenerToken{}); }
};

}  // namespace detail

namespace {

// Text in a JSON value must be UTF-8 to have a wire form.
bool json_text_is_utf8(const nlohmann::json& value) {
    if (value.is_string()) return base::is_valid_utf8(value.get_ref<const std::string&>());
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (!base::is_valid_utf8(key) || !json_text_is_utf8(member)) return false;
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (!json_text_is_utf8(item)) return false;
        }
    }
    return true;
}

// Holds the listener lock until destroyed.
class ListenerGuard {
  public:
    explicit ListenerGuard(std::shared_ptr<detail::SenderState> state) : state_(std::move(state)) {}
    ~ListenerGuard() { state_->unlock(); }
    ListenerGuard(const ListenerGuard&) = delete;
    ListenerGuard& operator=(const ListenerGuard&) = delete;

  private:
    std::shared_ptr<detail::SenderState> state_;
};

// What the ingress reader hands the session: a decoded message, a failure, or the end.
using IngressItem = std::optional<base::Result<http::NoIngress>>;

// Reads the connection on behalf of the session, so that the session can wait for an
// ingress message, a queued event and a tick together without losing a frame to the
// losing side of the race. Ends with the ingress stream or when the session is gone.
asio::awaitable<void> read_ingress(http::WsIngressStream<http::NoIngress> ingress,
                                   base::mpsc::Sender<IngressItem> out) {
    for (;;) {
        IngressItem item = co_await ingress.next();
        const bool end = !item.has_value();
        if (out.try_send(std::move(item)) != base::SendStatus::Sent || end) co_return;
    }
}

asio::awaitable<void> wait_until(asio::steady_timer& timer,
                                 std::chrono::steady_clock::time_point when) {
    timer.expires_at(when);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

nlohmann::json log_counts_data(const std::vector<base::log::LogCount>& counts) {
    auto data = nlohmann::json::array();
    for (const auto& c : counts) {
        data.push_back(
            {{"count", c.count}, {"file", c.file}, {"level", c.level}, {"line", c.line}});
    }
    return data;
}

std::mutex& sink_mutex() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<AnalyticsSink>& sink_slot() {
    static auto* slot = new std::shared_ptr<AnalyticsSink>();  // lives until exit
    return *slot;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const AnalyticsEgress& egress) {
    out = nlohmann::ordered_json::object();
    out["topic"] = egress.topic;
    out["data"] = nlohmann::ordered_json(egress.data);
}

AnalyticsSender::AnalyticsSender() : state_(std::make_shared<detail::SenderState>()) {}

bool AnalyticsSender::has_listener(std::string_view topic) const {
    if (state_->try_lock()) {
        state_->unlock();
        TAVO_TRACE(kTarget, "analytics event '{}' dropped - no listener", topic);
        return false;
    }
    return true;
}

base::Result<void> AnalyticsSender::enqueue(std::string_view topic, nlohmann::json data) {
    if (!json_text_is_utf8(data)) {
        return base::Error("text is not valid UTF-8").context("could not serialize analytics data");
    }
    // The queue is unbounded and this handle keeps its receiving end, so the put succeeds.
    const auto status =
        state_->queue_tx.try_send(AnalyticsEgress{std::string(topic), std::move(data)});
    if (status != base::SendStatus::Sent) {
        return base::Error("unbounded channel send should never fail");
    }
    return base::ok();
}

base::Result<void> AnalyticsSender::send_event(std::string_view topic, nlohmann::json data) {
    if (!has_listener(topic)) return base::ok();
    return enqueue(topic, std::move(data));
}

bool set_analytics_sink(std::shared_ptr<AnalyticsSink> sink) {
    std::lock_guard lock(sink_mutex());
    if (sink_slot()) return false;
    sink_slot() = std::move(sink);
    return true;
}

std::shared_ptr<AnalyticsSink> analytics_sink() {
    std::lock_guard lock(sink_mutex());
    return sink_slot();
}

asio::awaitable<base::Result<void>> analytics_session(
    http::WsIngressStream<http::NoIngress> ingress, http::WsEgressSink<AnalyticsEgress> egress,
    AnalyticsSender sender, SessionOptions options) {
    using namespace asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;

    const auto id = base::Uuid::new_v4().to_hyphenated();
    TAVO_INFO(kTarget, "analytics connection established (id: {})", id);

    const auto state = sender.state();
    auto token = co_await base::async_recv(state->lock_rx);
    if (!token.ok()) co_return base::Error("channel closed");
    ListenerGuard listener(state);

    auto executor = co_await asio::this_coro::executor;
    auto [ingress_tx, ingress_rx] = base::mpsc::unbounded<IngressItem>();
    asio::co_spawn(executor, read_ingress(std::move(ingress), std::move(ingress_tx)),
                   asio::detached);

    // The first tick is due at once and consumed, so the first counts go out one period
    // after the lock was taken. Missed ticks are skipped, keeping the planned schedule.
    asio::steady_timer timer(executor);
    const auto period = options.log_counts_period;
    auto next_tick = Clock::now() + period;

    std::minstd_rand random(std::random_device{}());
    enum class Ready { Event, Ingress, Tick };

    for (;;) {
        std::vector<Ready> ready;
        if (state->queue_rx.ready()) ready.push_back(Ready::Event);
        if (ingress_rx.ready()) ready.push_back(Ready::Ingress);
        if (Clock::now() >= next_tick) ready.push_back(Ready::Tick);
        if (ready.empty()) {
            // Waits that take nothing, so the losers of the race lose nothing.
            auto queued = base::async_wait_ready(state->queue_rx);
            auto received = base::async_wait_ready(ingress_rx);
            auto ticked = wait_until(timer, next_tick);
            co_await (std::move(queued) || std::move(received) || std::move(ticked));
            continue;
        }
        // Several ready at once: pick one at random so that none is starved.
        const auto pick =
            ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];

        if (pick == Ready::Event) {
            auto item = state->queue_rx.try_recv();
            if (item.closed()) co_return base::Error("channel closed");
            if (!item.ok()) continue;
            TAVO_DEBUG(kTarget, "connection {} forwarding analytics event '{}'", id, item->topic);
            auto sent = co_await egress.send(*item);
            if (!sent.ok()) {
                TAVO_ERROR(kTarget,
                           "connection {} failed to send analytics event '{}' to client: {}", id,
                           item->topic, sent.error().message());
                co_return std::move(sent).error().context("failed to send analytics event");
            }
            TAVO_TRACE(kTarget, "connection {} successfully sent analytics event '{}' to client",
                       id, item->topic);
        } else if (pick == Ready::Ingress) {
            auto item = ingress_rx.try_recv();
            if (!item.ok() || !item->has_value()) {
                TAVO_INFO(kTarget, "connection {} WebSocket closed by client", id);
                co_return base::ok();
            }
            auto& message = **item;
            if (message.ok()) {
                TAVO_DEBUG(kTarget, "connection {} received unexpected message from client", id);
                continue;
            }
            TAVO_INFO(kTarget, "connection {} WebSocket error: {}", id, message.error().message());
            co_return std::move(message).error().context("WebSocket ingress error");
        } else {
            const auto now = Clock::now();
            while (next_tick <= now) next_tick += period;
            auto counts = base::log::drain_log_counts();
            if (!counts.ok()) {
                TAVO_WARN(kTarget, "failed to get log counts data");
                continue;
            }
            AnalyticsEgress message{"log_counts", log_counts_data(*counts)};
            TAVO_INFO(kTarget, "Sending log_counts metrics: {} entries", counts->size());
            if (base::log::enabled(base::log::Level::Debug, kTarget)) {
                std::string text;
                try {
                    text = message.data.dump();
                } catch (const std::exception&) {
                    text = "failed to serialize";
                }
                TAVO_DEBUG(kTarget, "Log entries: {}", text);
            }
            auto sent = co_await egress.send(message);
            if (!sent.ok()) {
                co_return std::move(sent).error().context("failed to send log counts");
            }
        }
    }
}

http::BoxedFilter analytics_ws(AnalyticsSender sender, SessionOptions options) {
    using namespace http;
    return route(method(Method::Get), segment("analytics_ws"), end(), ws_upgrade())
        .to([sender = std::move(sender),
             options](WsUpgrade upgrade) -> asio::awaitable<RouteResult> {
            auto body = [sender, options](WsIngressStream<NoIngress> ingress,
                                          WsEgressSink<AnalyticsEgress> egress) {
                return analytics_session(std::move(ingress), std::move(egress), sender, options);
            };
            co_return handle_ws<NoIngress, AnalyticsEgress>(upgrade, std::move(body));
        });
}

}  // namespace tavo::engine::analytics
