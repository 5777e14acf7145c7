#pragma once
// The engine's HTTP/1.1 server on an Asio io_context: every connection runs on its own
// strand, so any number of threads may run the context.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "engine/http/filter.hpp"

namespace boost::asio {
class io_context;
}

namespace tavo::engine::http {

class Server {
  public:
    // Binds host:port (port 0 picks a free one) and starts accepting on `context`. Every
    // request goes to `service` (normally wrap_route_tree of the route tree); a rejection
    // that leaves it is answered with its standard reply.
    static base::Result<std::shared_ptr<Server>> start(boost::asio::io_context& context,
                                                       const std::string& host, std::uint16_t port,
                                                       BoxedFilter service);
    virtual ~Server() = default;

    [[nodiscard]] virtual std::uint16_t port() const = 0;
    // Stops accepting and closes idle connections; requests in progress finish first.
    virtual void stop() = 0;
};

}  // namespace tavo::engine::http
