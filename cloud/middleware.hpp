#pragma once
// A client with a chain of middleware: each step sees the request on its way out and the
// reply (or the failure) on its way back, and hands on to the rest of the chain, whose
// last step sends the request.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cloud/http_client.hpp"

namespace tavo::cloud::http {

// Values a request carries through the chain for the middleware's own use.
using Extensions = std::map<std::string, std::any>;

// The rest of the chain after a middleware.
using Next = std::function<boost::asio::awaitable<base::Result<Response>>(Request, Extensions&)>;

class Middleware {
  public:
    virtual ~Middleware() = default;
    // A failure is the pipeline's own: a transport failure passed on, or the
    // middleware's error.
    virtual boost::asio::awaitable<base::Result<Response>> handle(Request request,
                                                                  Extensions& extensions,
                                                                  Next next) const = 0;
};

class ClientWithMiddleware {
  public:
    ClientWithMiddleware(Client client, std::vector<std::shared_ptr<const Middleware>> chain)
        : client_(std::move(client)), chain_(std::move(chain)) {}

    [[nodiscard]] boost::asio::awaitable<base::Result<Response>> execute(Request request) const;
    [[nodiscard]] const Client& client() const { return client_; }

  private:
    [[nodiscard]] boost::asio::awaitable<base::Result<Response>> run(std::size_t step,
                                                                     Request request,
                                                                     Extensions& extensions) const;

    Client client_;
    std::vector<std::shared_ptr<const Middleware>> chain_;
};

}  // namespace tavo::cloud::http
