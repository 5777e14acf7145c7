#pragma once
// Typed websocket sessions. A route that accepted an upgrade (ws_upgrade()) answers with
// handle_ws<Ingress, Egress>(upgrade, handler): the reply is the 101, and once the
// connection is upgraded the handler runs with a stream of decoded ingress values and a
// sink for egress values. Every message is one JSON value in one frame.
//
// A message type names itself in logs through a static member:
//     struct AnalyticsEgress { static constexpr std::string_view ws_log_name =
//                                  "tavo_revera_engin::analytics::AnalyticsEgress"; ... };
// Ingress types are read with nlohmann's from_json, egress types written with to_json, or
// with their own static ws_encode(value) -> base::Result<std::string> when they have one.
// NoIngress ("()") is the ingress of sessions that only send: its one valid message is null.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/http/filter.hpp"
#include "engine/http/json_reader.hpp"
#include "engine/http/ws_connection.hpp"

namespace tavo::engine::http {

template <typename T>
concept WsMessageType = requires {
    { T::ws_log_name } -> std::convertible_to<std::string_view>;
};

struct NoIngress {
    static constexpr std::string_view ws_log_name = "()";
    friend bool operator==(const NoIngress&, const NoIngress&) = default;
};
void from_json(const nlohmann::ordered_json& value, NoIngress& out);

// The received frame as logs show it ("Text(\n    \"null\",\n)"), cut to its first 512
// bytes.
std::string ws_frame_debug(const WsMessage& message);

namespace detail {

// One frame from the connection, or the end of the ingress stream; logs what came.
struct RawIngress {
    std::optional<WsMessage> frame;  // nullopt: the stream ended
    std::optional<base::Error> failure;
};
boost::asio::awaitable<RawIngress> receive_raw_ingress(WsConnection& connection,
                                                       std::string_view ingress_name);
base::Error ingress_decode_failure(std::string_view ingress_name, const WsMessage& frame,
                                   std::string error);
// The same without the frame's content, only its length: for sessions whose messages carry
// credentials that an error text must not repeat.
base::Error ingress_decode_failure_without_frame(std::string_view ingress_name,
                                                 const WsMessage& frame, std::string error);
base::Error egress_encode_failure(std::string_view egress_name, std::string error);

void log_session_start(std::string_view ingress_name, std::string_view egress_name);
void log_session_error(const base::Error& error);
void log_session_end();
void log_no_upgrade_state();

}  // namespace detail

struct WsOptions {
    // Whether a decode error quotes the received frame (cut to 512 bytes).
    bool frame_in_errors = true;
};

// Decoded ingress, in order. After a failure item the stream can be read again.
template <WsMessageType Ingress>
class WsIngressStream {
  public:
    // `refused`, when given, tells whether the last message read was one that did not decode.
    explicit WsIngressStream(std::shared_ptr<WsConnection> connection, WsOptions options = {},
                             std::shared_ptr<bool> refused = {})
        : connection_(std::move(connection)), options_(options), refused_(std::move(refused)) {}

    // The next value, a failure item, or nullopt once the stream has ended.
    boost::asio::awaitable<std::optional<base::Result<Ingress>>> next() {
        auto raw = co_await detail::receive_raw_ingress(*connection_, Ingress::ws_log_name);
        if (raw.failure) co_return base::Result<Ingress>(std::move(*raw.failure));
        if (!raw.frame) co_return std::nullopt;
        auto decoded = decode(*raw.frame, options_);
        if (refused_) *refused_ = !decoded.ok();
        co_return decoded;
    }

    // Frame payloads (text, binary, ping and pong alike) read as one JSON value.
    static base::Result<Ingress> decode(const WsMessage& frame, WsOptions options = {}) {
        const auto failure = [&](std::string error) {
            return options.frame_in_errors ? detail::ingress_decode_failure(Ingress::ws_log_name,
                                                                            frame, std::move(error))
                                           : detail::ingress_decode_failure_without_frame(
                                                 Ingress::ws_log_name, frame, std::move(error));
        };
        auto value = read_json(frame.payload, true);
        if (!value.ok()) return failure(value.error().message());
        try {
            return value->template get<Ingress>();
        } catch (const std::exception& e) {
            return failure(e.what());
        }
    }

  private:
    std::shared_ptr<WsConnection> connection_;
    WsOptions options_;
    std::shared_ptr<bool> refused_;
};

// Sends egress values, each as one compact JSON text frame.
template <WsMessageType Egress>
class WsEgressSink {
  public:
    explicit WsEgressSink(std::shared_ptr<WsConnection> connection)
        : connection_(std::move(connection)) {}

    boost::asio::awaitable<base::Result<void>> send(const Egress& value) {
        auto text = encode(value);
        if (!text.ok()) co_return std::move(text).error();
        co_return co_await connection_->send_text(std::move(*text));
    }

    static base::Result<std::string> encode(const Egress& value) {
        // A type whose wire form nlohmann cannot give (its own float texts, say) brings its
        // own writer.
        if constexpr (requires {
                          { Egress::ws_encode(value) } -> std::same_as<base::Result<std::string>>;
                      }) {
            return Egress::ws_encode(value);
        } else {
            try {
                std::string out;
                out.reserve(128);
                out += nlohmann::ordered_json(value).dump(
                    -1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
                return out;
            } catch (const std::exception& e) {
                return detail::egress_encode_failure(Egress::ws_log_name, e.what());
            }
        }
    }

  private:
    std::shared_ptr<WsConnection> connection_;
};

namespace detail {

template <typename Ingress, typename Egress, typename Handler>
class TypedWsSession final : public UpgradeSession {
  public:
    TypedWsSession(Handler handler, WsOptions options)
        : handler_(std::move(handler)), options_(options) {}

    boost::asio::awaitable<void> run(std::shared_ptr<WsConnection> connection) override {
        log_session_start(Ingress::ws_log_name, Egress::ws_log_name);
        auto refused = std::make_shared<bool>(false);
        WsIngressStream<Ingress> ingress(connection, options_, refused);
        WsEgressSink<Egress> egress(connection);
        base::Result<void> result = co_await handler_(std::move(ingress), std::move(egress));
        if (!result.ok()) {
            log_session_error(result.error());
            // The client is told why the session ended, not only that it did.
            auto [code, reason] = close_for_failure(result.error(), *refused);
            connection->set_close(code, std::move(reason));
        }
        log_session_end();
    }

  private:
    Handler handler_;
    WsOptions options_;
};

}  // namespace detail

// The reply to an accepted upgrade: 101, then `handler(ingress, egress)` runs on the
// upgraded connection as its own task. The handler returns
// boost::asio::awaitable<base::Result<void>>; an error ends the session with a log line.
template <WsMessageType Ingress, WsMessageType Egress, typename Handler>
Reply handle_ws(const WsUpgrade& upgrade, Handler handler, WsOptions options = {}) {
    Reply reply = Reply::empty(101);
    if (!upgrade.upgradable) {
        detail::log_no_upgrade_state();
        return reply;
    }
    reply.upgrade = std::make_shared<detail::TypedWsSession<Ingress, Egress, Handler>>(
        std::move(handler), options);
    return reply;
}

}  // namespace tavo::engine::http
