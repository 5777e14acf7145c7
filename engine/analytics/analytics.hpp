#pragma once
// Analytics events: small named records that engine components emit about notable
// operations. The engine keeps none of them: each goes live to the one front-end connected
// to the analytics websocket, or is dropped when nobody listens. Every 30 minutes the
// session also sends the log-record counts that the logging pipeline tallied.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/http/filter.hpp"
#include "engine/http/ws.hpp"

namespace tavo::engine::analytics {

inline constexpr const char* kTarget = "tavo_revera_engin::analytics";

// One outgoing message: {"topic":...,"data":...}, topic first. Objects inside `data`
// keep their members sorted by name.
struct AnalyticsEgress {
    static constexpr std::string_view ws_log_name = "tavo_revera_engin::analytics::AnalyticsEgress";
    std::string topic;
    nlohmann::json data;
};
void to_json(nlohmann::ordered_json& out, const AnalyticsEgress& egress);

class AnalyticsSink {
  public:
    virtual ~AnalyticsSink() = default;
    virtual base::Result<void> send_event(std::string_view topic, nlohmann::json data) = 0;
};

namespace detail {
struct SenderState;
}

// The engine's analytics handle. Copies share one queue and one listener lock; the queue
// lives as long as any copy, so items left by a session that ended reach the next one.
class AnalyticsSender final : public AnalyticsSink {
  public:
    AnalyticsSender();

    // Never waits; callable from any thread. Without a connected session the event is
    // dropped and the call succeeds. Data without a JSON form (conversion throws, or text
    // that is not UTF-8) fails with "could not serialize analytics data".
    template <typename T>
    base::Result<void> send_event(std::string_view topic, const T& data) {
        if (!has_listener(topic)) return base::ok();
        nlohmann::json value;
        try {
            value = data;
        } catch (const std::exception& e) {
            return base::Error(e.what()).context("could not serialize analytics data");
        }
        return enqueue(topic, std::move(value));
    }
    base::Result<void> send_event(std::string_view topic, nlohmann::json data) override;

    [[nodiscard]] const std::shared_ptr<detail::SenderState>& state() const { return state_; }

  private:
    // Tries the listener lock without waiting; logs the dropped event when it is free.
    [[nodiscard]] bool has_listener(std::string_view topic) const;
    base::Result<void> enqueue(std::string_view topic, nlohmann::json data);

    std::shared_ptr<detail::SenderState> state_;
};

// The process-wide sink for code that is not handed a sender. Set once: a second call
// keeps the first value and returns false.
bool set_analytics_sink(std::shared_ptr<AnalyticsSink> sink);
// The stored sink, or nullptr while none is set.
std::shared_ptr<AnalyticsSink> analytics_sink();

struct SessionOptions {
    // Between two log-count messages; tests shorten it.
    std::chrono::steady_clock::duration log_counts_period = std::chrono::seconds(1800);
};

// The body of one analytics websocket connection: waits for the listener lock, then
// forwards queued events and the periodic log counts until the client closes, sends
// anything but null, or a send fails.
boost::asio::awaitable<base::Result<void>> analytics_session(
    http::WsIngressStream<http::NoIngress> ingress, http::WsEgressSink<AnalyticsEgress> egress,
    AnalyticsSender sender, SessionOptions options = {});

// GET /analytics_ws: the websocket route running analytics_session on a copy of `sender`.
http::BoxedFilter analytics_ws(AnalyticsSender sender, SessionOptions options = {});

}  // namespace tavo::engine::analytics
