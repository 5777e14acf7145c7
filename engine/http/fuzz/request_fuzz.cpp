// Fuzz target: any bytes sent to the server over one loopback connection, which then ends
// its sending side. The server must answer with well-formed replies (or close the
// connection) and end the connection, whatever the bytes: request heads, bodies, queries,
// JSON and JSON:API documents, and websocket frames after an upgrade. A connection that is
// still open ten seconds after the client finished is a hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "engine/http/filter.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/server.hpp"
#include "engine/http/ws_connection.hpp"

namespace {

using namespace tavo::engine::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class EchoSession : public UpgradeSession {
  public:
    asio::awaitable<void> run(std::shared_ptr<WsConnection> connection) override {
        for (;;) {
            auto message = co_await connection->receive();
            if (message.kind != WsMessage::Kind::Text) co_return;
            (void)co_await connection->send_text(message.payload);
        }
    }
};

struct Paging {
    std::uint64_t offset = 0;
    std::optional<bool> skip;
    static tavo::base::Result<Paging> from_query(const QueryParams& q) {
        Paging p;
        TAVO_TRY(p.offset, QueryParams::required(q.get_u64("offset"), "offset"));
        TAVO_TRY(p.skip, q.get_bool("_skip_disk_detect"));
        return p;
    }
};

// Routes of every kind the engine's tree is built from.
BoxedFilter routes() {
    return any_of({
        route(method(Method::Get), segment("projects"), end(), query<Paging>())
            .to([](Paging p) -> asio::awaitable<RouteResult> {
                co_return Reply::text(200, std::to_string(p.offset));
            }),
        route(method(Method::Get), segment("projects"), param(), end())
            .to([](tavo::base::Uuid id) -> asio::awaitable<RouteResult> {
                co_return Reply::text(200, id.to_hyphenated());
            }),
        route(method(Method::Patch), segment("projects"), param(), end(), jsonapi_content_type(),
              jsonapi_document_body())
            .to([](tavo::base::Uuid, JsonApiDocument doc) -> asio::awaitable<RouteResult> {
                co_return Reply::with_body(200, kJsonApiMediaType, serialize_jsonapi_document(doc));
            }),
        route(method(Method::Post), segment("assets"), segment("style"), end(),
              content_length_limit(65536), jsonapi_content_type(), jsonapi_document_body())
            .to([](JsonApiDocument) -> asio::awaitable<RouteResult> {
                co_return HttpError(404, "Asset not found");
            }),
        route(method(Method::Post), segment("echo"), end(), body_limit(65536), json_body<Json>())
            .to([](Json value) -> asio::awaitable<RouteResult> {
                co_return Reply::with_body(200, "application/json", value.dump());
            }),
        route(method(Method::Get), segment("flags"), end(), text_header("x-client"))
            .to([](std::string client) -> asio::awaitable<RouteResult> {
                co_return Reply::text(200, client);
            }),
        route(method(Method::Get), segment("ws"), end(), ws_upgrade())
            .to([](WsUpgrade) -> asio::awaitable<RouteResult> {
                Reply reply = Reply::empty(101);
                reply.upgrade = std::make_shared<EchoSession>();
                co_return reply;
            }),
    });
}

struct Running {
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::shared_ptr<Server> server;
    std::vector<std::thread> threads;

    Running() {
        tavo::base::log::set_stderr_enabled(false);
        ServerOptions options;
        options.idle_timeout = 5s;
        options.header_timeout = 5s;
        options.body_timeout = 5s;
        options.event_loops = 2;
        auto started =
            Server::start(context, "127.0.0.1", 0,
                          wrap_route_tree(routes(), build_cors_config({"tavo://app"})), options);
        if (!started.ok()) std::abort();
        server = *started;
        work.emplace(context.get_executor());
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
        // The server lives as long as the process: libFuzzer ends it with exit().
    }
};

Running& running() {
    static auto* r = new Running();
    return *r;
}

// Reads what the server sends until it closes; nullopt when it stays open past `limit`.
std::optional<std::string> read_to_close(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return out;
        if (n < 0) return out;  // reset by the server
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Every reply head the server sent starts its own status line.
bool replies_well_formed(std::string_view received) {
    if (received.empty()) return true;
    if (!received.starts_with("HTTP/1.")) return false;
    const auto line_end = received.find("\r\n");
    if (line_end == std::string_view::npos || line_end < 12) return false;
    const auto status = received.substr(9, 3);
    for (char c : status) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& r = running();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(r.server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A busy machine can run out of local ports for a moment (every earlier input left one
    // in TIME_WAIT): that is the machine, not the server, so the connect is tried again on
    // a fresh socket.
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) std::abort();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        const int error = errno;
        ::close(fd);
        const bool transient =
            error == EADDRNOTAVAIL || error == EAGAIN || error == EINTR || error == ETIMEDOUT;
        if (!transient || attempt == 50) {
            std::fprintf(stderr, "connect to the server failed: %s\n", std::strerror(error));
            std::abort();
        }
        std::this_thread::sleep_for(100ms);
    }

    // The server may answer and close before everything is sent; the rest is dropped.
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    const auto received = read_to_close(fd, 10s);
    ::close(fd);
    if (!received || !replies_well_formed(*received)) std::abort();

    // The connection's work ends with it, before the next input.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (r.server->open_connections() > 0) {
        if (std::chrono::steady_clock::now() > deadline) std::abort();
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}
