#pragma once
// The thumbnails of a style's sources, made several at once: one render per source, at most
// `limit` in flight, each result handed back as soon as its render ends (completion order,
// not source order). Every source yields exactly one result, the thumbnail or its render's
// error. A stream dropped early leaves its renders in flight to end on their own; their
// workspaces are removed as each ends, and their results are dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "engine/operators/edit/thumbnail_types.hpp"

namespace tavo::engine::operators::edit {

class StyleThumbnailStream {
  public:
    StyleThumbnailStream(std::vector<LrcatThumbnailSource> sources, ThumbnailRenderer render,
                         std::uint32_t size, std::uint64_t limit);

    // The next finished render's result; none once every source has yielded its own.
    boost::asio::awaitable<std::optional<base::Result<EncodedThumbnail>>> next();

    [[nodiscard]] std::size_t in_flight() const { return in_flight_; }

  private:
    void refill(const boost::asio::any_io_executor& executor);

    std::shared_ptr<const std::vector<LrcatThumbnailSource>> sources_;
    std::shared_ptr<const ThumbnailRenderer> render_;
    std::uint32_t size_;
    std::uint64_t limit_;
    std::size_t next_ = 0;
    std::size_t in_flight_ = 0;
    base::mpsc::Sender<base::Result<EncodedThumbnail>> tx_;
    base::mpsc::Receiver<base::Result<EncodedThumbnail>> rx_;
};

}  // namespace tavo::engine::operators::edit
