#pragma once
// The thumbnails of catalog folders and collections as the edit operator, its catalog
// thumbnail work and the thumbnail stream pass them: which container, which sizes, the
// encoded pictures and the render of one source.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"
#include "rurerizivo/lrcat_query/thumbnail.hpp"

namespace tavo::engine::operators::edit {

// One folder or collection of a catalog, by the catalog's own id of it.
using LrcatContainerId = rurerizivo::lrcat_query::LrcatImageContainer;
using rurerizivo::lrcat_query::LrcatThumbnailSource;

// The sizes the front-end asks for; the default is what a request without sizes gets.
struct LrcatThumbnailSpec {
    // Long edge of the single thumbnail, and the least long edge a preview level must have.
    std::uint32_t large_size = 846;
    // Long edge of each thumbnail when several are made.
    std::uint32_t small_size = 280;
    // How many images are picked at most, and how many of them must have a preview for
    // several thumbnails to be made; 1 always gives the single one.
    std::uint64_t multi_item_threshold = 1;
    friend bool operator==(const LrcatThumbnailSpec&, const LrcatThumbnailSpec&) = default;
};

using EncodedThumbnail = std::vector<std::uint8_t>;
using EncodedThumbnails = std::vector<EncodedThumbnail>;

using ThumbnailRenderer = std::function<boost::asio::awaitable<base::Result<EncodedThumbnail>>(
    const LrcatThumbnailSource& source, std::uint32_t size)>;

}  // namespace tavo::engine::operators::edit
