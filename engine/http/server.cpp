#include "engine/http/server.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "engine/http/beast_stream.hpp"

namespace tavo::engine::http {
namespace {

using namespace detail;  // NOLINT(google-build-using-namespace)
using tcp = net::ip::tcp;

constexpr const char* kTarget = "tavo_revera_engin::http::server";
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Unread request bodies up to this size are skipped to keep the connection.
constexpr std::uint64_t kDrainLimit = 64 * 1024;

class ServerImpl;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, std::shared_ptr<ServerImpl> server);
    net::awaitable<void> run();
    [[nodiscard]] net::any_io_executor executor() { return stream_.get_executor(); }
    // Closes the connection when it waits for a new request; called on any thread.
    void close_if_idle();

  private:
    class Body;

    net::awaitable<bool> write_reply(Reply& reply, unsigned version, bool keep_alive);
    net::awaitable<void> stream_reply(Reply& reply, unsigned version);

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<ServerImpl> server_;
    std::string remote_;
    bool idle_ = true;  // touched on the connection's strand only
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
  public:
    ServerImpl(net::io_context& context, BoxedFilter service)
        : context_(context), acceptor_(net::make_strand(context)), service_(std::move(service)) {}

    base::Result<void> bind(const std::string& host, std::uint16_t port) {
        boost::system::error_code ec;
        const auto address = net::ip::make_address(host, ec);
        if (ec)
            return base::Error::format("invalid listening address '{}': {}", host, ec.message());
        const tcp::endpoint endpoint(address, port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            return base::Error::format("failed to listen on {}:{}: {}", host, port, ec.message());
        }
        port_ = acceptor_.local_endpoint(ec).port();
        return base::ok();
    }

    void start_accepting() {
        net::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), net::detached);
    }

    std::uint16_t port() const override { return port_; }

    void stop() override {
        stopping_ = true;
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor_.close(ec);
        });
        std::vector<std::shared_ptr<Connection>> live;
        {
            std::lock_guard lock(mu_);
            for (auto& weak : connections_) {
                if (auto c = weak.lock()) live.push_back(std::move(c));
            }
            connections_.clear();
        }
        for (auto& c : live) c->close_if_idle();
    }

    [[nodiscard]] bool stopping() const { return stopping_; }
    [[nodiscard]] const BoxedFilter& service() const { return service_; }

  private:
    static net::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(
                net::make_strand(self->context_), net::as_tuple(net::use_awaitable));
            if (ec) {
                if (self->stopping_ || ec == net::error::operation_aborted) co_return;
                TAVO_WARN(kTarget, "failed to accept a connection: {}", ec.message());
                continue;
            }
            auto connection = std::make_shared<Connection>(std::move(socket), self);
            {
                std::lock_guard lock(self->mu_);
                std::erase_if(self->connections_, [](const auto& w) { return w.expired(); });
                self->connections_.push_back(connection);
            }
            net::co_spawn(connection->executor(), connection->run(), net::detached);
        }
    }

    net::io_context& context_;
    tcp::acceptor acceptor_;
    BoxedFilter service_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<std::weak_ptr<Connection>> connections_;
};

// Reads the body of the current request when a route first asks for it.
class Connection::Body final : public BodySource {
  public:
    Body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
         bhttp::request_parser<bhttp::string_body>& parser)
        : stream_(stream), buffer_(buffer), parser_(parser) {}

    net::awaitable<base::Result<std::string>> read_all() override {
        if (parser_.is_done()) co_return std::move(parser_.get().body());
        const auto expect = parser_.get()[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_,
                                                     parser_.get().version()};
            auto [ec, n] =
                co_await bhttp::async_write(stream_, go_on, net::as_tuple(net::use_awaitable));
            if (ec) co_return base::Error(ec.message());
        }
        auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_,
                                                  net::as_tuple(net::use_awaitable));
        if (ec) co_return base::Error(ec.message());
        co_return std::move(parser_.get().body());
    }

  private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::string_body>& parser_;
};

Connection::Connection(tcp::socket socket, std::shared_ptr<ServerImpl> server)
    : stream_(std::move(socket)), server_(std::move(server)) {
    boost::system::error_code ec;
    const auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) {
        remote_ = endpoint.address().is_v6()
                      ? fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port())
                      : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
    }
}

void Connection::close_if_idle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
        if (!self->idle_) return;
        boost::system::error_code ec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.socket().close(ec);
    });
}

net::awaitable<void> Connection::run() {
    auto self = shared_from_this();
    for (;;) {
        idle_ = true;
        if (server_->stopping()) break;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // Routes that bound the body check Content-Length before reading anything.
        parser.body_limit(boost::none);
        auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser,
                                                         net::as_tuple(net::use_awaitable));
        if (ec) {
            if (ec != bhttp::error::end_of_stream && ec != net::error::eof &&
                ec != net::error::operation_aborted && ec != net::error::bad_descriptor &&
                ec != net::error::connection_reset) {
                TAVO_DEBUG(kTarget, "malformed request from {}: {}", remote_, ec.message());
                Reply bad = Reply::text(400, "Bad Request");
                co_await write_reply(bad, 11, false);
            }
            break;
        }
        idle_ = false;
        const auto& head = parser.get();
        Headers headers;
        for (const auto& field : head) {
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        const unsigned version = head.version();
        Request request(std::string(head.method_string()), std::string(head.target()),
                        std::move(headers), version == 10 ? "HTTP/1.0" : "HTTP/1.1", remote_);
        request.set_body_source(std::make_shared<Body>(stream_, buffer_, parser));
        request.set_upgradable(true);
        bool keep_alive = head.keep_alive();

        auto outcome = co_await server_->service().apply(request);
        Reply reply;
        if (outcome.is_reply()) {
            reply = std::move(outcome.reply());
        } else {
            TAVO_DEBUG(kTarget, "rejected: {}", outcome.rejection().debug());
            reply = outcome.rejection().standard_reply();
        }

        if (reply.upgrade && reply.status == 101) {
            co_await run_websocket(std::move(stream_), parser.get(), std::move(reply));
            co_return;
        }
        // A body that nobody read is still on the wire. A small one is read and dropped so
        // that the connection can serve the next request; otherwise the connection closes.
        if (!parser.is_done() && keep_alive && !reply.stream) {
            const auto length = parser.content_length();
            const bool waits_for_continue =
                beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
            if (length && *length <= kDrainLimit && !waits_for_continue) {
                auto [drain_ec, drained] = co_await bhttp::async_read(
                    stream_, buffer_, parser, net::as_tuple(net::use_awaitable));
                if (drain_ec) break;
            }
        }
        if (!parser.is_done()) keep_alive = false;
        if (reply.stream) {
            co_await stream_reply(reply, version);
            break;
        }
        if (!co_await write_reply(reply, version, keep_alive) || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
}

net::awaitable<bool> Connection::write_reply(Reply& reply, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(reply.status);
    res.reason(reason_phrase(reply.status));
    for (auto& [name, value] : reply.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
    if (status_allows_body(reply.status)) {
        res.body() = std::move(reply.body);
        res.prepare_payload();
    }
    auto [ec, n] = co_await bhttp::async_write(stream_, res, net::as_tuple(net::use_awaitable));
    co_return !ec;
}

net::awaitable<void> Connection::stream_reply(Reply& reply, unsigned version) {
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    res.result(reply.status);
    res.reason(reason_phrase(reply.status));
    for (auto& [name, value] : reply.headers) res.insert(name, value);
    res.keep_alive(false);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    {
        auto [ec, n] = co_await bhttp::async_write_header(stream_, serializer,
                                                          net::as_tuple(net::use_awaitable));
        if (ec) co_return;
    }
    auto source = reply.stream;
    // The client going away shows up as the end of its side of the connection.
    net::co_spawn(
        stream_.get_executor(),
        [self = shared_from_this(), source]() -> net::awaitable<void> {
            char scratch[256];
            for (;;) {
                auto [ec, n] = co_await self->stream_.socket().async_read_some(
                    net::buffer(scratch), net::as_tuple(net::use_awaitable));
                if (ec) break;
            }
            source->cancel();
        },
        net::detached);
    for (;;) {
        auto next = co_await source->next();
        if (next.kind == ChunkSource::Next::Kind::Chunk) {
            auto [ec, n] =
                co_await net::async_write(stream_, bhttp::make_chunk(net::buffer(next.data)),
                                          net::as_tuple(net::use_awaitable));
            if (ec) break;
        } else if (next.kind == ChunkSource::Next::Kind::End) {
            [[maybe_unused]] auto [ec, n] = co_await net::async_write(
                stream_, bhttp::make_chunk_last(), net::as_tuple(net::use_awaitable));
            break;
        } else {
            // A failed body is broken off: the client never sees a normal end.
            TAVO_DEBUG(kTarget, "aborting a streamed reply: {}", next.data);
            boost::system::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            break;
        }
    }
    source->cancel();
}

}  // namespace

base::Result<std::shared_ptr<Server>> Server::start(net::io_context& context,
                                                    const std::string& host, std::uint16_t port,
                                                    BoxedFilter service) {
    auto server = std::make_shared<ServerImpl>(context, std::move(service));
    TAVO_TRY_VOID(server->bind(host, port));
    server->start_accepting();
    return std::shared_ptr<Server>(server);
}

}  // namespace tavo::engine::http
