/*
 * Runs the thumbnail renders of a list of sources concurrently and hands over results in the order
 * they finish. Each next() call first tops up the running tasks, then waits for one result on the
 * channel that every task sends to, so no render starts until next() is called.
 */
#include "engine/operators/edit/thumbnail_stream.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"

namespace tavo::engine::operators::edit {
// A limit of 0 is raised to 1; otherwise refill() would start nothing and next() would report the
// end with sources left.
StyleThumbnailStream::StyleThumbnailStream(std::vector<LrcatThumbnailSource> sources,
                                           ThumbnailRenderer render, std::uint32_t size,
                                           std::uint64_t limit)
    : sources_(std::make_shared<const std::vector<LrcatThumbnailSource>>(std::move(sources))),
      render_(std::make_shared<const ThumbnailRenderer>(std::move(render))),
      size_(size),
      limit_(std::max<std::uint64_t>(limit, 1)) {
    auto [tx, rx] = base::mpsc::unbounded<base::Result<EncodedThumbnail>>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

void StyleThumbnailStream::refill(const boost::asio::any_io_executor& executor) {
    while (next_ < sources_->size() && in_flight_ < limit_) {
        // The task holds its own shares of the sources, renderer and sender and no pointer to the
        // stream, so it can outlive it.
        auto body = [sources = sources_, render = render_, index = next_, size = size_,
                     sender = tx_]() mutable -> boost::asio::awaitable<void> {
            // Every render reports, so the stream never waits for one that threw.
            base::Result<EncodedThumbnail> made = base::Error("the thumbnail render failed");
            try {
                made = co_await (*render)((*sources)[index], size);
            } catch (const std::exception& e) {
                made = base::Error::format("the thumbnail render failed: {}", e.what());
            }
            (void)sender.send(std::move(made));
        };
        (void)base::spawn_task(executor, std::move(body), "generate_thumbnail");
        ++next_;
        ++in_flight_;
    }
}

boost::asio::awaitable<std::optional<base::Result<EncodedThumbnail>>> StyleThumbnailStream::next() {
    refill(co_await boost::asio::this_coro::executor);
    // After refill(), nothing in flight means every source has been started and its result
    // received.
    if (in_flight_ == 0) co_return std::nullopt;
    auto got = co_await base::async_recv(rx_);
    --in_flight_;
    if (!got.ok()) co_return base::Error("the thumbnail renders ended without a result");
    co_return std::move(got).value();
}

}  // namespace tavo::engine::operators::edit
