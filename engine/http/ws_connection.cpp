#include <chrono>
#include <deque>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/http/beast_stream.hpp"
#include "engine/http/ws_connection.hpp"

namespace tavo::engine::http::detail {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::util::ws";
// How many received messages wait for the session before reading pauses.
constexpr std::size_t kReadAhead = 16;
// How long closing waits for the peer's answer to our close frame.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

// Everything here runs on the connection's strand.
class BeastWsConnection final : public WsConnection,
                                public std::enable_shared_from_this<BeastWsConnection> {
  public:
    explicit BeastWsConnection(WsStream ws)
        : ws_(std::move(ws)),
          message_ready_(ws_.get_executor(), Clock::time_point::max()),
          space_ready_(ws_.get_executor(), Clock::time_point::max()),
          write_done_(ws_.get_executor(), Clock::time_point::max()),
          close_guard_(ws_.get_executor()) {}

    void start() {
        // Control frames carry their payload to the session as messages of their own.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping)
                push({WsMessage::Kind::Ping, std::string(payload), {}});
            if (kind == websocket::frame_type::pong)
                push({WsMessage::Kind::Pong, std::string(payload), {}});
        });
        net::co_spawn(ws_.get_executor(), read_loop(shared_from_this()), net::detached);
    }

    net::awaitable<WsMessage> receive() override {
        for (;;) {
            if (!queue_.empty()) {
                WsMessage message = std::move(queue_.front());
                queue_.pop_front();
                space_ready_.cancel();
                co_return message;
            }
            if (reader_done_) co_return WsMessage{WsMessage::Kind::End, {}, {}};
            co_await message_ready_.async_wait(net::as_tuple(net::use_awaitable));
        }
    }

    void set_close(std::uint16_t code, std::string reason) override {
        close_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    }

    net::awaitable<base::Result<void>> send_text(std::string text) override {
        while (writing_) co_await write_done_.async_wait(net::as_tuple(net::use_awaitable));
        // Once the server goes away the close frame is the next thing written: a session
        // that sends without pause would otherwise keep it waiting for ever.
        if (shutting_down_) co_return base::Error("the server is going away");
        writing_ = true;
        ws_.text(true);
        auto [ec, n] =
            co_await ws_.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
        writing_ = false;
        write_done_.cancel();
        if (ec) co_return base::Error(ec.message());
        co_return base::ok();
    }

    // Ends the connection from outside the session (the server shuts down): the client is
    // told the server goes away and the reader ends with its answer or the time-out; or,
    // forced, the socket closes at once. The session sees the end of its input.
    void shut_down(bool force) {
        if (force || shutting_down_) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
            return;
        }
        shutting_down_ = true;
        net::co_spawn(
            ws_.get_executor(),
            [self = shared_from_this()]() -> net::awaitable<void> {
                while (self->writing_) {
                    co_await self->write_done_.async_wait(net::as_tuple(net::use_awaitable));
                }
                if (!self->ws_.is_open()) co_return;
                beast::get_lowest_layer(self->ws_).expires_after(kCloseTimeout);
                self->guard_close();
                self->writing_ = true;
                [[maybe_unused]] auto [ec] = co_await self->ws_.async_close(
                    websocket::close_code::going_away, net::as_tuple(net::use_awaitable));
                self->writing_ = false;
                self->write_done_.cancel();
            },
            net::detached);
    }

    // Ends the connection once the session is over: a close frame when it is still open,
    // then the socket goes when the reader sees the answer (or after a timeout).
    net::awaitable<void> finish() {
        while (writing_) co_await write_done_.async_wait(net::as_tuple(net::use_awaitable));
        beast::get_lowest_layer(ws_).expires_after(kCloseTimeout);
        if (ws_.is_open()) {
            guard_close();
            writing_ = true;
            [[maybe_unused]] auto [ec] =
                co_await ws_.async_close(close_, net::as_tuple(net::use_awaitable));
            writing_ = false;
        }
        ws_.control_callback();
        // Wakes a reader that waits for room: it must now finish.
        closing_ = true;
        space_ready_.cancel();
    }

  private:
    using Clock = net::steady_timer::clock_type;

    // The stream's own time-out only covers reads started after it was set, and the
    // reader's read was started long before: a peer that never answers our close frame
    // would hold the connection forever. So the socket goes when the answer is late.
    void guard_close() {
        close_guard_.expires_after(kCloseTimeout);
        close_guard_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->reader_done_) return;
            TAVO_DEBUG(kTarget, "no answer to the close frame, closing the socket");
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
    }

    void push(WsMessage message) {
        queue_.push_back(std::move(message));
        message_ready_.cancel();
    }

    static net::awaitable<void> read_loop(std::shared_ptr<BeastWsConnection> self) {
        for (;;) {
            while (self->queue_.size() >= kReadAhead && !self->closing_) {
                co_await self->space_ready_.async_wait(net::as_tuple(net::use_awaitable));
            }
            beast::flat_buffer buffer;
            auto [ec, n] = co_await self->ws_.async_read(buffer, net::as_tuple(net::use_awaitable));
            if (ec == websocket::error::closed) {
                if (!self->closing_) self->push({WsMessage::Kind::Close, {}, {}});
                break;
            }
            if (ec) {
                if (!self->closing_) {
                    self->push({WsMessage::Kind::Error, {}, base::Error(ec.message())});
                }
                break;
            }
            self->push({self->ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                        beast::buffers_to_string(buffer.data()),
                        {}});
        }
        self->reader_done_ = true;
        self->message_ready_.cancel();
        self->close_guard_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
    }

    WsStream ws_;
    websocket::close_reason close_{websocket::close_code::normal};
    std::deque<WsMessage> queue_;
    net::steady_timer message_ready_;
    net::steady_timer space_ready_;
    net::steady_timer write_done_;
    net::steady_timer close_guard_;
    bool reader_done_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool shutting_down_ = false;
};

}  // namespace

net::awaitable<void> run_websocket(beast::tcp_stream stream,
                                   const bhttp::request<bhttp::string_body>& request, Reply reply,
                                   const std::function<void(WsCloser)>& on_closer) {
    WsStream ws(std::move(stream));
    // Until the session runs, ending the websocket is closing its socket.
    on_closer([&ws](bool) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    });
    ws.set_option(
        websocket::stream_base::decorator([headers = reply.headers](websocket::response_type& res) {
            for (const auto& [name, value] : headers) {
                if (iequals(name, "connection") || iequals(name, "upgrade") ||
                    iequals(name, "sec-websocket-accept")) {
                    continue;
                }
                res.set(name, value);
            }
        }));
    auto [ec] = co_await ws.async_accept(request, net::as_tuple(net::use_awaitable));
    if (ec) {
        TAVO_WARN(kTarget, "ws upgrade error: {}", ec.message());
        co_return;
    }
    auto connection = std::make_shared<BeastWsConnection>(std::move(ws));
    on_closer([connection](bool force) { connection->shut_down(force); });
    connection->start();
    co_await reply.upgrade->run(connection);
    co_await connection->finish();
    on_closer(nullptr);
}

}  // namespace tavo::engine::http::detail

namespace tavo::engine::http {

std::pair<std::uint16_t, std::string> close_for_failure(const base::Error& error, bool refused) {
    const base::Error* innermost = &error;
    while (innermost->cause() != nullptr) innermost = innermost->cause();
    // A close frame's payload is 125 bytes, two of them the code; the reason is cut at a
    // character's start, since it must stay UTF-8.
    constexpr std::size_t kReasonBytes = 123;
    std::string reason = base::utf8_lossy(innermost->message());
    // A message the JSON reader turned down carries its exception's tag first.
    if (reason.starts_with("[json.exception.")) {
        if (const auto end = reason.find("] "); end != std::string::npos) reason.erase(0, end + 2);
    }
    if (reason.size() > kReasonBytes) {
        std::size_t end = kReasonBytes;
        while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
        reason.resize(end);
    }
    return {static_cast<std::uint16_t>(refused ? detail::websocket::close_code::policy_error
                                               : detail::websocket::close_code::internal_error),
            std::move(reason)};
}

}  // namespace tavo::engine::http
