#pragma once
// A server for the benchmarks: the given routes behind the engine's outer layers (tracing,
// Host check, CORS for the desktop's origin, rejection recovery) on a loopback port, with
// `threads` event loops, until destroyed.

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "engine/http/layers.hpp"
#include "engine/http/server.hpp"

namespace tavo::engine::http::bench {

class BenchServer {
  public:
    BenchServer(BoxedFilter routes, int threads) {
        work_.emplace(boost::asio::make_work_guard(context_));
        auto tree = wrap_route_tree(std::move(routes),
                                    build_cors_config({std::string(front_end_origin())}));
        ServerOptions options;
        options.event_loops = static_cast<std::size_t>(threads);
        server_ = *Server::start(context_, "127.0.0.1", 0, std::move(tree), options);
        threads_.emplace_back([this] { context_.run(); });  // accepts
    }
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;
    ~BenchServer() {
        server_->stop();
        work_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  private:
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::shared_ptr<Server> server_;
    std::vector<std::thread> threads_;
};

}  // namespace tavo::engine::http::bench
