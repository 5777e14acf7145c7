#pragma once
// Module-private: the Beast types shared by the server and the websocket connection.

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/http/reply.hpp"
#include "engine/http/ws_connection.hpp"

namespace tavo::engine::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

using WsStream = websocket::stream<beast::tcp_stream>;

// Completes the upgrade of `stream` (the 101 reply carries `reply`'s extra headers), then
// runs the reply's session on the new websocket until it finishes.
net::awaitable<void> run_websocket(beast::tcp_stream stream,
                                   const bhttp::request<bhttp::string_body>& request, Reply reply);

}  // namespace tavo::engine::http::detail
