/*
 * Drives HTTP and WebSocket tests over real loopback TCP connections: it starts a server on its
 * own threads and gives tests a plain and a WebSocket client that each wait with a deadline. Each
 * client owns a private io_context that makes progress only while a call runs inside run_until, so
 * client calls behave as blocking ones although they start asynchronous operations. Received HTTP
 * bytes gather in one buffer per connection, shared by the parsed reads and the raw text searches.
 * A plain request is built as text, written, then answered by a parsed response.
 */
#include "engine/http/tests/test_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tavo::engine::http::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Runs the context until `done` or the timeout; on a timeout cancels and drains.
template <typename Cancel>
bool run_until(net::io_context& ioc, const bool& done, std::chrono::milliseconds timeout,
               Cancel cancel) {
    // A context that ran out of work stays stopped, and running it again would return at once
    // without this restart.
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // At most one handler runs per pass, so done is checked again after each and nothing extra
        // is run once it is set.
        ioc.run_one_for(deadline - std::chrono::steady_clock::now());
    }
    if (done) return true;
    cancel();
    ioc.restart();
    // The cancelled operation still owes its handler a call, and that handler refers to locals in
    // the caller's frame. Running until no work is left makes sure it has finished before those
    // locals go away. The result stays false even if the operation completes during this drain.
    ioc.run();
    return false;
}

Response to_response(const bhttp::response<bhttp::string_body>& res) {
    Response out;
    out.status = res.result_int();
    // Repeated fields stay separate entries, in the order received.
    for (const auto& f : res)
        out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    return out;
}

}  // namespace

// Compares names without regard to case and returns the first match, so a later duplicate can only
// be seen by walking headers directly.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (beast::iequals(k, name)) return v;
    }
    return std::nullopt;
}

TestServer::TestServer(BoxedFilter service, int threads, ServerOptions options) {
    // The guard keeps run() from returning in the worker threads while the server has nothing to
    // do.
    work_.emplace(net::make_work_guard(context_));
    if (options.event_loops == 0) options.event_loops = static_cast<std::size_t>(threads);
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide.
    auto started = Server::start(context_, "127.0.0.1", 0, std::move(service), options);
    // Throwing here comes before any thread exists, which matters because the destructor does not
    // run for a half-built object and a joinable std::thread must not be destroyed.
    if (!started.ok()) throw std::runtime_error(started.error().chain());
    server_ = *started;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

TestServer::~TestServer() {
    server_->stop();
    work_.reset();
    // Stopping makes every run() return even with handlers still queued; the joins then finish
    // before the context the threads use is destroyed.
    context_.stop();
    for (auto& t : threads_) t.join();
}

struct Client::Impl {
    net::io_context ioc;
    // The stream is built from ioc, so ioc must be declared first and is destroyed last.
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
};

Client::Client(std::uint16_t port) : impl_(std::make_unique<Impl>()), port_(port) {
    impl_->stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

// Closes only the sending half: the peer sees end of stream, while its answer can still be read.
// An error, such as a connection already gone, is ignored.
void Client::shutdown_send() {
    boost::system::error_code ec;
    impl_->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

Client::~Client() {
    boost::system::error_code ec;
    impl_->stream.socket().close(ec);
}

void Client::write(std::string_view raw) { net::write(impl_->stream, net::buffer(raw)); }

// The timeout applies to each response read, not to the total. With 100 followed by 200, the first
// is dropped and the second returned; every other 1xx status, 101 included, is dropped too.
Response Client::read_response(std::chrono::milliseconds timeout) {
    for (;;) {
        auto response = read_one_response(timeout);
        // Interim answers (100 Continue) precede the real one.
        if (response.status < 100 || response.status >= 200) return response;
    }
}

Response Client::read_one_response(std::chrono::milliseconds timeout) {
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts the parser's default body size limit, so large responses can be read.
    parser.body_limit(boost::none);
    bool done = false;
    boost::system::error_code result;
    // Bytes that arrive beyond this message stay in the shared buffer and are where the next read
    // starts.
    bhttp::async_read(impl_->stream, impl_->buffer, parser,
                      [&](boost::system::error_code ec, std::size_t) {
                          result = ec;
                          done = true;
                      });
    if (!run_until(impl_->ioc, done, timeout, [&] { impl_->stream.cancel(); })) {
        ADD_FAILURE() << "timed out waiting for a response";
        return {};
    }
    if (result) {
        ADD_FAILURE() << "reading the response failed: " << result.message();
        return {};
    }
    return to_response(parser.get());
}

// Returns everything buffered, not just the part up to the needle, and consumes nothing, so later
// calls see the same bytes again.
std::optional<std::string> Client::read_until(std::string_view needle,
                                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto data = beast::buffers_to_string(impl_->buffer.data());
        if (data.find(needle) != std::string::npos) return data;
        // The cast truncates: with 0.9 ms left the count is 0 and the wait ends. The buffer was
        // searched before this, so data already present is found even with a zero timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        bool done = false;
        boost::system::error_code result;
        auto space = impl_->buffer.prepare(64 * 1024);
        impl_->stream.async_read_some(space, [&](boost::system::error_code ec, std::size_t n) {
            result = ec;
            // Only the n bytes received become readable; the rest of the 64 KiB prepared is not
            // counted.
            impl_->buffer.commit(n);
            done = true;
        });
        if (!run_until(impl_->ioc, done, left, [&] { impl_->stream.cancel(); }))
            return std::nullopt;
        if (result) {
            const auto all = beast::buffers_to_string(impl_->buffer.data());
            if (all.find(needle) != std::string::npos) return all;
            return std::nullopt;
        }
    }
}

// Returns the whole buffered text once match accepts an event's data. The tag must be followed
// directly by a newline, so a longer event name with the same beginning is not taken.
std::optional<std::string> read_event(Client& stream, std::string_view event,
                                      const std::function<bool(std::string_view data)>& match,
                                      std::chrono::milliseconds timeout) {
    const std::string tag = "event:" + std::string(event) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each call scans from the start, so events seen by an earlier call are offered again.
    std::size_t from = 0;
    for (;;) {
        auto data = stream.read_until("", std::chrono::milliseconds(0)).value_or("");
        for (auto at = data.find(tag, from); at != std::string::npos; at = data.find(tag, at + 1)) {
            const auto line = data.find("data:", at + tag.size());
            const auto end = line == std::string::npos ? line : data.find('\n', line);
            // A frame still arriving is looked at again once its data line is whole.
            if (end == std::string::npos) break;
            // Marks this event as judged, so later passes do not hand it to match again. A tag at
            // 40 makes the next scan start at 41.
            from = at + 1;
            // For "data: hi" the five characters of "data:" are skipped, leaving " hi", and
            // dropping one leading space gives "hi".
            auto value = std::string_view(data).substr(line + 5, end - line - 5);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (match(value)) return data;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        (void)stream.read_until("\x01 not in any stream", std::chrono::milliseconds(100));
    }
}

// The flag is true when a read ends with any error, end of stream included, and false on a
// timeout. The text holds whatever was buffered in either case, including bytes from before the
// call.
std::pair<std::string, bool> Client::read_to_close(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {beast::buffers_to_string(impl_->buffer.data()), false};
        bool done = false;
        boost::system::error_code result;
        auto space = impl_->buffer.prepare(64 * 1024);
        impl_->stream.async_read_some(space, [&](boost::system::error_code ec, std::size_t n) {
            result = ec;
            impl_->buffer.commit(n);
            done = true;
        });
        if (!run_until(impl_->ioc, done, left, [&] { impl_->stream.cancel(); })) {
            return {beast::buffers_to_string(impl_->buffer.data()), false};
        }
        if (result) return {beast::buffers_to_string(impl_->buffer.data()), true};
    }
}

// Writes the parts exactly as given and adds no headers; GET with target /x and no headers or body
// gives "GET /x HTTP/1.1" and two line ends.
std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
    for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
    out += "\r\n";
    out += body;
    return out;
}

Response Client::request(std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers,
                         std::string_view body) {
    const auto has = [&](std::string_view name) {
        for (const auto& h : headers) {
            if (beast::iequals(h.first, name)) return true;
        }
        return false;
    };
    if (!has("host")) headers.insert(headers.begin(), {"Host", fmt::format("127.0.0.1:{}", port_)});
    // A caller's own framing header wins, so a test can send a chunked body or a length of its
    // choice. Otherwise a body of "hello" gets Content-Length 5.
    if (!body.empty() && !has("content-length") && !has("transfer-encoding")) {
        headers.emplace_back("Content-Length", std::to_string(body.size()));
    }
    write(raw_request(method, target, headers, body));
    return read_response();
}

struct WsClient::Impl {
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;

    // Starts op with a completion handler and waits for it. The handler ignores arguments after
    // the error code, so it fits handshakes and pings as well as reads and writes, which also pass
    // a byte count. A null timed_out means the caller does not need to tell a timeout from another
    // error.
    template <typename Op>
    boost::system::error_code run(Op op, std::chrono::milliseconds timeout, bool* timed_out) {
        bool done = false;
        boost::system::error_code result;
        op([&](boost::system::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        const bool ok =
            run_until(ioc, done, timeout, [&] { beast::get_lowest_layer(ws).cancel(); });
        if (timed_out != nullptr) *timed_out = !ok;
        return result;
    }
};

WsClient::WsClient(std::uint16_t port, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> headers)
    : impl_(std::make_unique<Impl>()) {
    beast::get_lowest_layer(impl_->ws).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // The decorator is kept by the stream, so it holds its own copy of the headers. Since set
    // replaces a field, the last of several equal names is the one sent.
    impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    const auto host = fmt::format("127.0.0.1:{}", port);
    const auto ec =
        impl_->run([&](auto handler) { impl_->ws.async_handshake(res, host, target, handler); },
                   std::chrono::seconds(10), nullptr);
    handshake_.status = res.result_int();
    for (const auto& f : res) {
        handshake_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    // A timeout also ends here, because the cancelled handshake reports an error.
    if (ec) throw std::runtime_error("websocket handshake failed: " + ec.message());
}

WsClient::~WsClient() = default;

void WsClient::send_text(std::string_view text) {
    // The message type is a setting that stays on the stream, so each send sets it anew.
    impl_->ws.text(true);
    const auto ec =
        impl_->run([&](auto handler) { impl_->ws.async_write(net::buffer(text), handler); },
                   std::chrono::seconds(10), nullptr);
    EXPECT_FALSE(ec) << ec.message();
}

void WsClient::send_binary(std::string_view bytes) {
    impl_->ws.binary(true);
    const auto ec =
        impl_->run([&](auto handler) { impl_->ws.async_write(net::buffer(bytes), handler); },
                   std::chrono::seconds(10), nullptr);
    EXPECT_FALSE(ec) << ec.message();
}

void WsClient::ping(std::string_view payload) {
    const auto ec = impl_->run(
        [&](auto handler) {
            // A control frame carries at most 125 bytes of payload, and ping_data throws on more.
            // The call ends when the ping is sent, without waiting for a pong.
            impl_->ws.async_ping(websocket::ping_data(payload.data(), payload.size()), handler);
        },
        std::chrono::seconds(10), nullptr);
    EXPECT_FALSE(ec) << ec.message();
}

void WsClient::pong(std::string_view payload) {
    const auto ec = impl_->run(
        [&](auto handler) {
            impl_->ws.async_pong(websocket::ping_data(payload.data(), payload.size()), handler);
        },
        std::chrono::seconds(10), nullptr);
    EXPECT_FALSE(ec) << ec.message();
}

// Sends a normal close and completes once the peer's close frame has arrived; messages received
// meanwhile are discarded.
void WsClient::close() {
    const auto ec = impl_->run(
        [&](auto handler) { impl_->ws.async_close(websocket::close_code::normal, handler); },
        std::chrono::seconds(10), nullptr);
    EXPECT_FALSE(ec) << ec.message();
}

// Returns one whole message, or nothing on a timeout, a close or another error. Incoming pings are
// answered while a read is running, not between calls.
std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    impl_->buffer.clear();
    bool timed_out = false;
    const auto ec = impl_->run([&](auto handler) { impl_->ws.async_read(impl_->buffer, handler); },
                               timeout, &timed_out);
    if (timed_out || ec) return std::nullopt;
    return beast::buffers_to_string(impl_->buffer.data());
}

// Reports the close frame the peer sent, so it has meaning only after a read has ended because of
// one.
std::pair<unsigned, std::string> WsClient::close_reason() const {
    const auto& reason = impl_->ws.reason();
    return {static_cast<unsigned>(reason.code),
            std::string(reason.reason.data(), reason.reason.size())};
}

// Ends the TCP connection without a WebSocket close frame, so the peer sees an abrupt loss rather
// than a closing handshake.
void WsClient::drop() {
    boost::system::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

}  // namespace tavo::engine::http::testing
