#pragma once
// A small blocking HTTP and websocket client over loopback, and a server fixture that runs
// a route tree on 127.0.0.1 with an ephemeral port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/http/filter.hpp"
#include "engine/http/server.hpp"

namespace tavo::engine::http::testing {

struct Response {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Runs `service` on its own io_context with `threads` threads, which accept; the server's
// connections run on as many event loops, unless the options name their number.
class TestServer {
  public:
    explicit TestServer(BoxedFilter service, int threads = 2, ServerOptions options = {});
    ~TestServer();
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }
    boost::asio::io_context& context() { return context_; }
    Server& server() { return *server_; }

  private:
    boost::asio::io_context context_;
    std::shared_ptr<Server> server_;
    std::vector<std::thread> threads_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

// One TCP connection to the server.
class Client {
  public:
    explicit Client(std::uint16_t port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void write(std::string_view raw);
    // Ends the sending side: the server reads the end of the stream.
    void shutdown_send();
    // Reads one response (head and whole body); fails the test on a timeout.
    Response read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads raw bytes until `needle` has arrived (returns everything read so far) or the
    // timeout passes (returns nullopt).
    std::optional<std::string> read_until(std::string_view needle,
                                          std::chrono::milliseconds timeout);
    // Reads until the server closes the connection; what arrived, and whether it closed.
    std::pair<std::string, bool> read_to_close(std::chrono::milliseconds timeout);
    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Sends a request with Host 127.0.0.1:<port> (unless given) and reads the response.
    Response request(std::string_view method, std::string_view target,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string_view body = {});

  private:
    Response read_one_response(std::chrono::milliseconds timeout);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_;
};

// Reads an event stream on `stream` until an event named `event` has arrived whose data line
// `match` accepts, and returns the stream read so far; nothing once `timeout` has passed. A
// wait that takes the first text naming what it wants can be satisfied by another event
// (a project's status names its styles and photos too), so each waits for its own frame.
std::optional<std::string> read_event(Client& stream, std::string_view event,
                                      const std::function<bool(std::string_view data)>& match,
                                      std::chrono::milliseconds timeout);

// Builds the raw text of a request.
std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body);

// A websocket client connection.
class WsClient {
  public:
    // Performs the handshake on `target`; the 101 reply's headers are kept.
    WsClient(std::uint16_t port, std::string_view target,
             std::vector<std::pair<std::string, std::string>> headers = {});
    ~WsClient();
    void send_text(std::string_view text);
    void send_binary(std::string_view bytes);
    void ping(std::string_view payload);
    void pong(std::string_view payload);
    void close();
    // The next data message, or nullopt when the connection closed or the timeout passed.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Breaks the TCP connection without a close frame.
    void drop();
    // The code and reason of the server's close frame, once read() has seen it (0 before).
    [[nodiscard]] std::pair<unsigned, std::string> close_reason() const;
    [[nodiscard]] const Response& handshake() const { return handshake_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Response handshake_;
};

}  // namespace tavo::engine::http::testing
