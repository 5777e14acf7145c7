#pragma once
// The system's image ids of photo files, read back from the tavo_core:ImageId of their XMP
// sidecars, so that the front-end can match files on disk with the system's image records.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/request_path.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::operators {

// How many sidecars one call reads at once.
inline constexpr std::size_t kSidecarReadsInFlight = 4;

// Photo path (as given) to image id. A photo whose sidecar is missing, unreadable, not XMP,
// without an ImageId or with one that is not a UUID has no entry; nothing is logged and the
// call never fails. A path given twice is one entry.
boost::asio::awaitable<std::map<std::string, base::Uuid>> image_ids_from_sidecars(
    base::BlockingPool& pool, std::vector<base::RequestPath> photos);

}  // namespace tavo::engine::operators
