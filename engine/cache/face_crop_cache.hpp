#pragma once
// The in-memory cache of face crops: small square JPEGs of faces, cut from their photo's
// preview, kept apart for the faces that represent a person (display faces) and for all
// other faces. Emptied after each people identification, then filled again with the crops
// of the new display faces in the background.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "db/pool.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/lru.hpp"
#include "engine/meta/metadata_read.hpp"

namespace tavo::engine::cache {

inline constexpr std::size_t kDisplayFaceCropCapacity = 100;
inline constexpr std::size_t kOtherFaceCropCapacity = 400;
inline constexpr std::uint8_t kFaceCropQuality = 83;

// What a crop computation yields: the crop, and whether its face is a display face.
struct ComputedFaceCrop {
    JpegBytes bytes;
    bool display_face = false;
};
// Runs at most once per lookup that misses.
using FaceCropComputation = std::function<boost::asio::awaitable<base::Result<ComputedFaceCrop>>()>;

class FaceCropCache {
  public:
    explicit FaceCropCache(std::size_t display_capacity = kDisplayFaceCropCapacity,
                           std::size_t other_capacity = kOtherFaceCropCapacity);
    FaceCropCache(const FaceCropCache&) = delete;
    FaceCropCache& operator=(const FaceCropCache&) = delete;

    // The crop of the face, from the display crops first, then the others; else what
    // `compute` yields, stored with the display crops or the others as it says. An error of
    // `compute` comes back unchanged and nothing is stored. No lock is held while it runs.
    boost::asio::awaitable<base::Result<JpegBytes>> get(base::Uuid face_id,
                                                        FaceCropComputation compute);

    // Stores the crop with the display crops (replacing an earlier one), then drops the
    // face from the others.
    boost::asio::awaitable<void> insert_display(base::Uuid face_id, JpegBytes bytes);

    // Empties the display crops, then the others; never both under one hold.
    boost::asio::awaitable<void> clear();

    // The face ids held, least recent first.
    boost::asio::awaitable<std::vector<base::Uuid>> display_keys();
    boost::asio::awaitable<std::vector<base::Uuid>> other_keys();
    // The locks themselves, so that tests can hold them and watch who waits.
    base::RwLock& display_lock() { return m_display.lock(); }
    base::RwLock& other_lock() { return m_other.lock(); }

  private:
    AsyncLru<base::Uuid, JpegBytes> m_display;
    AsyncLru<base::Uuid, JpegBytes> m_other;
};

// The process-wide face crop cache, created empty on first use.
FaceCropCache& FACE_CROP_CACHE();

// Empties the process-wide face crop cache.
boost::asio::awaitable<void> clear();

// Where face crops come from and go to.
struct FaceCropSources {
    base::BlockingPool* blocking = nullptr;
    AssetDataCache* previews = nullptr;
    FaceCropCache* crops = nullptr;

    // The process-wide caches, loading on `blocking`.
    static FaceCropSources shared(base::BlockingPool& blocking);
};

// The asset row with its files, or none when no row has that id. Blocking.
base::Result<std::optional<meta::AssetWithFiles>> load_asset_with_files(
    ::tavo::db::Connection& conn, const base::Uuid& asset_id);

// The face's square crop, upright, as a JPEG of quality 83, cut from the asset's unstyled
// preview (served through the preview cache). The orientation is the asset's stored one,
// else its files' own, else upright. Errors: the preview's under `preview_context`, the
// crop's under "Failed to crop face from preview", the encoder's unchanged.
boost::asio::awaitable<base::Result<JpegBytes>> crop_face_from_preview(FaceCropSources sources,
                                                                       meta::AssetWithFiles asset,
                                                                       data::Face face,
                                                                       std::string preview_context);

// Cuts the crops of the listed faces one after another, in list order, and stores each as
// a display crop. A face that fails is logged ("face crop pre-population failed: {}", field
// `face_id`) and skipped.
boost::asio::awaitable<void> prepopulate_display_crops(std::vector<base::Uuid> face_ids,
                                                       ::tavo::db::ConnectionPool pool,
                                                       FaceCropSources sources);

// The same as a background task on `executor` that nobody waits for.
void spawn_prepopulate_display_crops(const boost::asio::any_io_executor& executor,
                                     std::vector<base::Uuid> face_ids,
                                     ::tavo::db::ConnectionPool pool, FaceCropSources sources);

}  // namespace tavo::engine::cache
