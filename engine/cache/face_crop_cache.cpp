/*
 * Serves face crops from two LRU maps and fills them, either on a miss through the caller's
 * computation or ahead of time from a list of face ids. Filling ahead reads the face and asset
 * rows on a blocking worker, fetches the preview, finds the orientation, cuts and encodes the
 * crop, and stores it as a display crop. The two maps are locked separately, one after the other,
 * so a face can be in both for a moment. Errors travel as results up to the pre-population loop,
 * which logs them and goes on to the next face.
 */
#include "engine/cache/face_crop_cache.hpp"

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/cache/preview.hpp"
#include "engine/meta/asset_rotation.hpp"
#include "image/util.hpp"
#include "query/assets.hpp"
#include "query/faces.hpp"
#include "query/files.hpp"

namespace tavo::engine::cache {

using base::log::Level;
using base::log::Span;

// Separate capacities keep the maps independent: however many other faces are viewed, they cannot
// push a display crop out.
FaceCropCache::FaceCropCache(std::size_t display_capacity, std::size_t other_capacity)
    : m_display(display_capacity), m_other(other_capacity) {}

boost::asio::awaitable<base::Result<JpegBytes>> FaceCropCache::get(base::Uuid face_id,
                                                                   FaceCropComputation compute) {
    // The display map is asked first, so a face that is briefly in both maps yields its display
    // crop.
    auto in_display = m_display.lookup(face_id);
    auto hit = co_await std::move(in_display);
    if (!hit) {
        auto in_other = m_other.lookup(face_id);
        hit = co_await std::move(in_other);
    }
    {
        // The block ends the span before the next co_await, so it covers only the hit or miss line
        // and not the computation.
        Span span(Level::Info, kCacheTarget, "get");
        if (hit)
            TAVO_TRACE(kCacheTarget, "Face crop cache hit for {}", face_id.to_hyphenated());
        else
            TAVO_TRACE(kCacheTarget, "Face crop cache miss for {}", face_id.to_hyphenated());
    }
    if (hit) co_return std::move(*hit);
    // Concurrent misses are not joined here: two callers that miss on the same face each call
    // their own `compute` and each store the result.
    auto computing = compute();
    auto computed = co_await std::move(computing);
    if (!computed.ok()) co_return std::move(computed).error();
    auto& target = computed->display_face ? m_display : m_other;
    // The bytes are not moved into the store because the same bytes are returned to the caller
    // below.
    auto storing = target.store(face_id, computed->bytes);
    co_await std::move(storing);
    co_return std::move(computed->bytes);
}

boost::asio::awaitable<void> FaceCropCache::insert_display(base::Uuid face_id, JpegBytes bytes) {
    {
        Span span(Level::Info, kCacheTarget, "insert_display");
    }
    // Storing comes before removing: in the other order the face would be in neither map between
    // the two steps, and a lookup then would compute it again.
    auto storing = m_display.store(face_id, std::move(bytes));
    co_await std::move(storing);
    auto same_face = [face_id](const base::Uuid& key) { return key == face_id; };
    auto removing = m_other.remove_keys_if(same_face);
    co_await std::move(removing);
}

boost::asio::awaitable<void> FaceCropCache::clear() {
    {
        Span span(Level::Info, kCacheTarget, "clear");
    }
    // Each pass removes what its map holds at that moment; a crop stored after the pass, say by a
    // computation already running, stays.
    auto everything = [](const base::Uuid&) { return true; };
    auto clearing_display = m_display.remove_keys_if(everything);
    co_await std::move(clearing_display);
    auto clearing_other = m_other.remove_keys_if(everything);
    co_await std::move(clearing_other);
}

boost::asio::awaitable<std::vector<base::Uuid>> FaceCropCache::display_keys() {
    auto listing = m_display.keys();
    co_return co_await std::move(listing);
}

boost::asio::awaitable<std::vector<base::Uuid>> FaceCropCache::other_keys() {
    auto listing = m_other.keys();
    co_return co_await std::move(listing);
}

// The static local is initialised once even when several threads call first, with the default
// capacities of 100 display and 400 other crops.
FaceCropCache& FACE_CROP_CACHE() {
    static FaceCropCache cache;
    return cache;
}

boost::asio::awaitable<void> clear() {
    auto clearing = FACE_CROP_CACHE().clear();
    co_await std::move(clearing);
}

// The struct only borrows: `blocking` must outlive every task that carries a copy of it.
FaceCropSources FaceCropSources::shared(base::BlockingPool& blocking) {
    return FaceCropSources{&blocking, &AssetDataCache::shared(), &FACE_CROP_CACHE()};
}

base::Result<std::optional<meta::AssetWithFiles>> load_asset_with_files(
    ::tavo::db::Connection& conn, const base::Uuid& asset_id) {
    TAVO_TRY(auto asset, query::assets::asset_by_id(conn, asset_id));
    // A missing row is a success holding an empty optional, so callers must check for it
    // separately from an error.
    if (!asset) return std::optional<meta::AssetWithFiles>();
    TAVO_TRY(auto files, query::files::files_for_asset(conn, asset_id));
    return std::optional<meta::AssetWithFiles>(
        meta::AssetWithFiles{std::move(*asset), std::move(files)});
}

boost::asio::awaitable<base::Result<JpegBytes>> crop_face_from_preview(
    FaceCropSources sources, meta::AssetWithFiles asset, data::Face face,
    std::string preview_context) {
    // The pointers are dereferenced unchecked, so both must be set. `asset` is not moved, since
    // its row and files are read again for the orientation.
    auto loading = get(*sources.previews, *sources.blocking, asset, std::nullopt);
    auto preview = co_await std::move(loading);
    if (!preview.ok()) co_return std::move(preview).error().context(std::move(preview_context));

    auto reading = meta::asset_rotation_from_files(*sources.blocking, asset.asset, asset.files);
    const std::uint32_t found = co_await std::move(reading);
    // 0 means no orientation was found and becomes 1, upright; a found 6 stays 6.
    const int orientation = found < 1 ? 1 : static_cast<int>(found);

    // The values are positional: both x limits, then both y limits.
    const image::FaceBox box{face.xmin, face.xmax, face.ymin, face.ymax};
    auto cropped = image::crop_face_thumbnail_from_jpeg(*preview, orientation, box);
    if (!cropped.ok())
        co_return std::move(cropped).error().context("Failed to crop face from preview");
    co_return image::encode_jpeg(std::move(*cropped), kFaceCropQuality);
}

namespace {

// The face and its asset for pre-population, read on a blocking worker.
struct FaceWithAsset {
    data::Face face;
    meta::AssetWithFiles asset;
};

base::Result<FaceWithAsset> load_face_with_asset(::tavo::db::ConnectionPool& pool,
                                                 const base::Uuid& face_id) {
    const auto id = face_id.to_hyphenated();
    auto conn = pool.get();
    if (!conn.ok()) return std::move(conn).error().context("Failed to get DB connection");
    auto face = query::faces::face_by_id(**conn, face_id);
    if (!face.ok())
        return std::move(face).error().context(fmt::format("Failed to load face {}", id));
    // A missing row is turned into an error here, under the same context as a failed query; only
    // the inner cause tells the two apart.
    if (!*face)
        return base::Error(std::string(query::faces::kRecordNotFound))
            .context(fmt::format("Failed to load face {}", id));
    auto asset = load_asset_with_files(**conn, (*face)->asset_id);
    if (!asset.ok())
        return std::move(asset).error().context(
            fmt::format("Failed to load asset for face {}", id));
    if (!*asset)
        return base::Error(std::string(query::faces::kRecordNotFound))
            .context(fmt::format("Failed to load asset for face {}", id));
    // The first star unwraps the result, the second the optional; both were checked above.
    return FaceWithAsset{std::move(**face), std::move(**asset)};
}

}  // namespace

// The ids and the pool are taken by value so that they live in the coroutine frame after the
// caller has returned.
boost::asio::awaitable<void> prepopulate_display_crops(std::vector<base::Uuid> face_ids,
                                                       ::tavo::db::ConnectionPool pool,
                                                       FaceCropSources sources) {
    for (const auto& face_id : face_ids) {
        // The job owns its pool handle: it may outlive a cancelled task.
        auto job = [pool, face_id]() mutable { return load_face_with_asset(pool, face_id); };
        auto loading = base::run_blocking(*sources.blocking, std::move(job), "load face");
        auto loaded = co_await std::move(loading);
        // A placeholder only: both branches below overwrite it, so this text never reaches the
        // log.
        base::Result<JpegBytes> crop = base::Error("not cropped");
        if (loaded.ok()) {
            auto cropping =
                crop_face_from_preview(sources, std::move(loaded->asset), std::move(loaded->face),
                                       "Failed to load preview JPEG");
            crop = co_await std::move(cropping);
        } else {
            crop = std::move(loaded).error();
        }
        if (crop.ok()) {
            auto storing = sources.crops->insert_display(face_id, std::move(*crop));
            co_await std::move(storing);
            continue;
        }
        // Checked first so that the error chain is not formatted when warnings are off.
        if (base::log::enabled(Level::Warn, kCacheTarget)) {
            base::log::write(
                Level::Warn, kCacheTarget,
                fmt::format("face crop pre-population failed: {}", crop.error().chain()),
                {{"face_id", face_id.to_hyphenated()}});
        }
    }
}

void spawn_prepopulate_display_crops(const boost::asio::any_io_executor& executor,
                                     std::vector<base::Uuid> face_ids,
                                     ::tavo::db::ConnectionPool pool, FaceCropSources sources) {
    // Creating the awaitable runs none of its body; the work begins once it is spawned on the
    // executor.
    auto task = prepopulate_display_crops(std::move(face_ids), std::move(pool), sources);
    auto handle = base::spawn_task(executor, std::move(task), "prepopulate_display_crops");
    (void)handle;  // nobody waits for it
}

}  // namespace tavo::engine::cache
