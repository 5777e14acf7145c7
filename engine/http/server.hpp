#pragma once
// The engine's HTTP/1.1 server. It accepts on an Asio io_context of the caller's and runs
// its connections on event loops of its own, one io_context and one thread each: a
// connection stays on one loop, so a request is read, handled and answered on one thread
// without waking another. A few connections share a loop before the next loop takes any,
// and many more share the first loops once each loop holds a few.
// Every connection also runs on a strand of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "engine/http/filter.hpp"

namespace boost::asio {
class io_context;
}

namespace tavo::engine::http {

// How long the server waits for its clients. A connection that overruns one of these is
// closed, so that a client that stalls or vanishes cannot hold a socket for ever.
struct ServerOptions {
    // An open connection between requests (keep-alive).
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // From the first byte of a request to the end of its header.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
    // Reading a whole request body, and writing one reply.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
    // When the process runs out of file descriptors, accepting pauses this long at first,
    // doubling up to `accept_backoff_max`, while the open connections finish.
    std::chrono::milliseconds accept_backoff = std::chrono::milliseconds(50);
    std::chrono::milliseconds accept_backoff_max = std::chrono::seconds(1);
    // The most connections held open at once; 0 takes the process's descriptor limit less
    // a reserve for files and databases. A connection beyond it first closes the one that
    // has waited longest between requests, so idle sockets of one client cannot shut out
    // the others; when none is idle, the new connection is closed.
    std::size_t max_connections = 0;
    // The file descriptors kept free for the rest of the engine: with fewer free, the cap
    // acts as if reached, so that accepting never runs the process out of descriptors.
    std::size_t descriptor_reserve = 64;
    // The server's event loops (threads); 0 takes one per processor the process may run on
    // (more would only take turns on the same cores). Blocking work of a route belongs on a
    // blocking pool, never on a loop: it would hold up the other connections of its loop.
    std::size_t event_loops = 0;
    // A new connection goes to the first loop holding fewer than `gathered_connections`;
    // once every loop holds as many, to the first holding fewer than `filled_connections`;
    // once every loop holds as many again, to the loop holding fewest. A loop with nothing
    // to read sleeps and pays a wake-up for its next request. A few connections a loop
    // keep a client's handful of busy connections on several cores (one loop holding ten
    // connections that ask back to back is bound by its one core); many more on the first
    // loops keep those loops busy instead of every loop waking for each request. At 100
    // kept-alive connections asking back to back on four loops, an even spread cost
    // 0.3-0.45 context switches and 11-14 us of CPU a request on loaded cores; gathered 32
    // to a loop, 0.1 and 9-10 us. A route's blocking work runs on a pool, never on its loop.
    std::size_t gathered_connections = 4;
    std::size_t filled_connections = 32;
};

// The connection cap `max_connections` = 0 stands for: the soft descriptor limit less 128,
// at least 16.
std::size_t default_max_connections();

class Server {
  public:
    // Binds host:port (port 0 picks a free one) and starts accepting on `context`. Every
    // request goes to `service` (normally wrap_route_tree of the route tree); a rejection
    // that leaves it is answered with its standard reply.
    // Dropping the server ends its event loops, and with them every connection still open:
    // stop it and let it drain first.
    static base::Result<std::shared_ptr<Server>> start(boost::asio::io_context& context,
                                                       const std::string& host, std::uint16_t port,
                                                       BoxedFilter service,
                                                       ServerOptions options = {});
    virtual ~Server() = default;

    [[nodiscard]] virtual std::uint16_t port() const = 0;
    // Begins the shutdown: no new connections; connections that wait for a request or
    // are still receiving one close; websocket sessions are told the server goes away and
    // event streams end. Requests whose handler runs finish and are answered, then their
    // connections close.
    virtual void stop() = 0;
    // Closes every connection still open, whatever it is doing.
    virtual void close_all() = 0;
    // Ends the event loops, the last step of a shutdown: once it returns, nothing of any
    // connection runs again (one still open is dropped when the server is). Call it from a
    // thread that does not run a loop.
    virtual void stop_loops() = 0;
    // Waits until every connection has ended or `timeout` has passed; true when none is
    // left. Call it from a thread that does not run the server's context.
    virtual bool wait_drained(std::chrono::milliseconds timeout) = 0;
    [[nodiscard]] virtual std::size_t open_connections() const = 0;
    // How many requests have begun to arrive (their first bytes read) since the start.
    [[nodiscard]] virtual std::uint64_t requests_begun() const = 0;
};

}  // namespace tavo::engine::http
