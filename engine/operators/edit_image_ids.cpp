#include "engine/operators/edit_image_ids.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include "base/concurrency/awaitable.hpp"
#include "xmp/packet.hpp"
#include "xmp/property_changes.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::operators {

namespace {

using Found = std::vector<std::pair<std::string, base::Uuid>>;

std::optional<base::Uuid> sidecar_image_id(const base::RequestPath& photo) {
    // Never blocking on a FIFO, never through a link, bounded like every sidecar read.
    auto text = xmp::read_sidecar_text(xmp::sidecar_path_for(photo.str()));
    if (!text.ok() || !*text) return std::nullopt;
    auto packet = xmp::parse_sidecar_text(**text);
    if (!packet.ok()) return std::nullopt;
    const auto value = packet->get_text(xmp::ns::tavo_core, "ImageId");
    if (!value) return std::nullopt;
    auto id = base::Uuid::parse(*value);
    return id.ok() ? std::optional<base::Uuid>(*id) : std::nullopt;
}

struct Work {
    std::vector<base::RequestPath> photos;
    std::atomic<std::size_t> next{0};
};

}  // namespace

boost::asio::awaitable<std::map<std::string, base::Uuid>> image_ids_from_sidecars(
    base::BlockingPool& pool, std::vector<base::RequestPath> photos) {
    std::map<std::string, base::Uuid> out;
    if (photos.empty()) co_return out;
    auto work = std::make_shared<Work>();
    work->photos = std::move(photos);
    // Each reader takes the next photo until none is left, so no more than this many
    // sidecars are ever read at once.
    const auto readers = std::min(kSidecarReadsInFlight, work->photos.size());
    std::vector<base::TaskHandle<Found>> handles;
    handles.reserve(readers);
    for (std::size_t i = 0; i < readers; ++i) {
        handles.push_back(pool.submit(
            [work]() -> base::Result<Found> {
                Found found;
                for (;;) {
                    const auto at = work->next.fetch_add(1);
                    if (at >= work->photos.size()) break;
                    if (auto id = sidecar_image_id(work->photos[at])) {
                        found.emplace_back(work->photos[at].str(), *id);
                    }
                }
                return found;
            },
            "sidecar image ids"));
    }
    for (auto& handle : handles) {
        auto found = co_await base::async_join(handle);
        if (!found.ok()) continue;
        for (auto& [photo, id] : *found) out.insert_or_assign(std::move(photo), id);
    }
    co_return out;
}

}  // namespace tavo::engine::operators
