/*
 * Walks the request through the chain by index: each step gets a callback that starts the next
 * index, and the index past the last one sends through the client.
 */
#include "cloud/middleware.hpp"

namespace tavo::cloud::http {

boost::asio::awaitable<base::Result<Response>> ClientWithMiddleware::execute(
    Request request) const {
    // Lives in this coroutine's frame, so the reference passed down the chain stays valid until
    // the reply is back.
    Extensions extensions;
    co_return co_await run(0, std::move(request), extensions);
}

boost::asio::awaitable<base::Result<Response>> ClientWithMiddleware::run(
    std::size_t step, Request request, Extensions& extensions) const {
    if (step == chain_.size()) co_return co_await client_.execute(std::move(request));
    Next next = [this, step](Request r, Extensions& e) { return run(step + 1, std::move(r), e); };
    co_return co_await chain_[step]->handle(std::move(request), extensions, std::move(next));
}

}  // namespace tavo::cloud::http
