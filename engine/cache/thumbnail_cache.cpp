/*
 * Makes JPEG thumbnails and keeps them in memory by asset and style, with a few sizes under each
 * key. A request looks up its exact size first; on a miss it reads the rotation, generates the
 * picture and stores it under the style that was really used. Generation prefers the styled render
 * and falls back to the unstyled preview, which has a cache of its own. The entries are not held
 * between lookup and store, so two simultaneous misses for one size both generate, and the later
 * store replaces the earlier.
 */
#include "engine/cache/thumbnail_cache.hpp"

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/cache/preview.hpp"
#include "engine/meta/asset_rotation.hpp"
#include "image/scale_and_rotate.hpp"

namespace tavo::engine::cache {

using base::log::Level;
using base::log::Span;

namespace {

// Only reduces the picture. The pixels are not turned here, because the rotation travels beside
// the image as a code in the record.
boost::asio::awaitable<base::Result<JpegBytes>> scale(base::BlockingPool& blocking, JpegBytes jpeg,
                                                      std::uint32_t min_size) {
    auto scaling =
        image::scale_and_rotate_jpeg(blocking, std::move(jpeg), min_size, 0, kThumbnailQuality);
    co_return co_await std::move(scaling);
}

// The render through the grid, or the grid's error; the task's own failure is apart.
struct StyledRender {
    // Starts as an error, so a result that was never filled in counts as a failed render and not
    // as an empty picture.
    base::Result<JpegBytes> bytes = base::Error("not rendered");
};

}  // namespace

// The returned style says what the picture shows: the requested style if the styled file was used,
// none if it came from the preview. The cache builds its key from it. The pools, caches and
// services are taken by reference and must outlive the awaitable.
boost::asio::awaitable<base::Result<GeneratedThumb>> generate_thumb(
    AssetDataCache& previews, base::BlockingPool& blocking, meta::AssetWithFiles asset,
    std::optional<base::Uuid> style, std::uint32_t min_size, const BguServices& bgu) {
    // Null both when no style was asked for and when the asset has no file for that style; either
    // way the preview path below is taken.
    const data::File* styled_file = style ? styled_file_for(asset, *style) : nullptr;
    if (styled_file != nullptr) {
        const std::string path = styled_file->path;
        auto loading = load_thumb_bgu_sources(blocking, asset, path, bgu);
        auto sources = co_await std::move(loading);
        // The one styled case that returns nothing and runs on to the preview path. Its result is
        // marked unstyled, so a later styled request tries the styled file again.
        if (!sources.styled.ok()) {
            TAVO_DEBUG(kCacheTarget,
                       "Styled JPEG not available at {} for thumb: {}, using preview cache", path,
                       sources.styled.error().chain());
        } else if (!sources.original.ok()) {
            TAVO_DEBUG(kCacheTarget,
                       "Unstyled original unavailable for thumb BGU ({}); scaling styled JPEG "
                       "directly",
                       sources.original.error().chain());
            auto scaling = scale(blocking, std::move(*sources.styled), min_size);
            auto scaled = co_await std::move(scaling);
            if (!scaled.ok()) co_return std::move(scaled).error();
            co_return GeneratedThumb{EncodedImage::jpeg(std::move(*scaled)), style};
        } else {
            // The original is moved because nothing needs it afterwards, but the styled JPEG is
            // copied: the fallback below still has to scale it if the render fails. The job owns
            // all its data, so it can run on a blocking thread.
            auto job = [render = bgu.thumb, original = std::move(*sources.original),
                        styled = *sources.styled, min_size] {
                base::log::Span span(Level::Debug, kCacheTarget, "thumb_bgu");
                return StyledRender{render(original, styled, min_size)};
            };
            std::string task_name = "thumb_bgu";
            auto rendering = base::run_blocking(blocking, std::move(job), std::move(task_name));
            auto rendered = co_await std::move(rendering);
            // A failure here means the task itself did not complete, which ends the request. An
            // error from the render function arrives inside the result and leads to the fallback.
            if (!rendered.ok()) co_return std::move(rendered).error();  // no fallback
            if (rendered->bytes.ok())
                co_return GeneratedThumb{EncodedImage::jpeg(std::move(*rendered->bytes)), style};
            TAVO_WARN(kCacheTarget,
                      "Thumb BGU failed for {}: {}. Falling back to scaling the styled JPEG.", path,
                      rendered->bytes.error().chain());
            auto scaling = scale(blocking, std::move(*sources.styled), min_size);
            auto scaled = co_await std::move(scaling);
            if (!scaled.ok()) co_return std::move(scaled).error();
            co_return GeneratedThumb{EncodedImage::jpeg(std::move(*scaled)), style};
        }
    }

    // The unstyled thumbnail, from the preview in memory.
    auto previewing = get(previews, blocking, std::move(asset), std::nullopt, bgu);
    auto preview = co_await std::move(previewing);
    if (!preview.ok()) co_return std::move(preview).error();
    auto scaling = scale(blocking, std::move(*preview), min_size);
    auto scaled = co_await std::move(scaling);
    if (!scaled.ok()) co_return std::move(scaled).error();
    co_return GeneratedThumb{EncodedImage::jpeg(std::move(*scaled)), std::nullopt};
}

ThumbnailCache::ThumbnailCache(std::size_t capacity) : m_entries(capacity) {}

ThumbnailCache& ThumbnailCache::shared() {
    // Created on first use; the language guarantees a single initialisation even when several
    // threads arrive together.
    static ThumbnailCache cache;
    return cache;
}

// The generic request, with rotation and generation passed in as functions, so that the tests can
// count the calls. Both run only on a miss, and a failure returns before anything is stored, so
// the next request tries again.
boost::asio::awaitable<base::Result<EncodedImage>> ThumbnailCache::get(
    data::Asset asset, std::optional<base::Uuid> style, std::uint32_t min_size,
    RotationReader rotation, ThumbGenerator generate) {
    // Receives null when the key is absent. The image is copied out, so the caller keeps a valid
    // one even if the entry is evicted right after.
    auto at_size = [min_size](const ThumbnailSizes* sizes) -> std::optional<EncodedImage> {
        if (sizes == nullptr) return std::nullopt;
        auto it = sizes->find(min_size);
        if (it == sizes->end()) return std::nullopt;
        return it->second;
    };
    auto looking = m_entries.read(StyleKey{asset.id, style}, at_size);
    auto hit = co_await std::move(looking);
    {
        // The braces close the span before the next suspension, so it covers the log line and not
        // the generation.
        Span span(Level::Info, kCacheTarget, "get");
        if (hit)
            TAVO_TRACE(kCacheTarget, "Asset thumbnail cache hit for {} (style {}, min_size={})",
                       asset.id.to_hyphenated(), style_debug(style), min_size);
        else
            TAVO_TRACE(kCacheTarget, "Asset thumbnail cache miss for {} (style {}, min_size={})",
                       asset.id.to_hyphenated(), style_debug(style), min_size);
    }
    if (hit) co_return std::move(*hit);

    // The rotation is read only on a miss and stored with the image. A hit therefore repeats the
    // code read when the entry was made, until the asset is purged.
    auto reading = rotation();
    const auto rotation_code = co_await std::move(reading);
    auto generating = generate();
    auto generated = co_await std::move(generating);
    if (!generated.ok()) co_return std::move(generated).error();
    // Overwrites whatever rotation the generator set, so the reader alone decides it.
    generated->image.rotation = rotation_code;

    // Refers into the generated result, which must stay intact until the store has finished; that
    // is why it is moved out only in the final return.
    const EncodedImage& image = generated->image;
    auto put = [&image, min_size](ThumbnailSizes& sizes) {
        // Replacing a size already present needs no room, so nothing is dropped for it. With 10,
        // 101, 102 and 399 stored, a new 200 removes 102, which is 98 away.
        if (!sizes.contains(min_size) && sizes.size() >= kThumbnailSizesPerKey) {
            // A client asking for many sizes of one photo must not grow the cache without
            // bound. The stored size nearest the new one is the likeliest to hold the same
            // picture (sizes decode at one of four reductions), so it goes.
            auto nearest = sizes.begin();
            // The sizes are unsigned, so the smaller is subtracted from the larger; a plain
            // difference such as 256 - 300 would wrap to a huge number.
            auto distance = [min_size](std::uint32_t size) {
                return size > min_size ? size - min_size : min_size - size;
            };
            for (auto it = sizes.begin(); it != sizes.end(); ++it) {
                // The strict comparison keeps the size visited first when two are equally near.
                if (distance(it->first) < distance(nearest->first)) nearest = it;
            }
            sizes.erase(nearest);
        }
        sizes[min_size] = image;
    };
    // Uses the style of the generated picture, not the requested one. Storing an unstyled fallback
    // under the styled key would go on hiding a render that appears later.
    auto storing = m_entries.update(StyleKey{asset.id, generated->style}, put);
    co_await std::move(storing);
    co_return std::move(generated->image);
}

// Binds the real rotation reader and generator and hands over to the generic request. Both lambdas
// refer to the asset in this coroutine's frame, which stays alive because the request is awaited
// before returning.
boost::asio::awaitable<base::Result<EncodedImage>> ThumbnailCache::get(
    AssetDataCache& previews, base::BlockingPool& blocking, meta::AssetWithFiles asset,
    std::optional<base::Uuid> style, std::uint32_t min_size, const BguServices& bgu) {
    RotationReader rotation = [&blocking, &asset]() -> boost::asio::awaitable<std::uint32_t> {
        auto reading = meta::asset_rotation_from_files(blocking, asset.asset, asset.files);
        co_return co_await std::move(reading);
    };
    ThumbGenerator generate = [&previews, &blocking, &asset, style, min_size,
                               &bgu]() -> boost::asio::awaitable<base::Result<GeneratedThumb>> {
        auto generating = generate_thumb(previews, blocking, asset, style, min_size, bgu);
        co_return co_await std::move(generating);
    };
    // A copy, because the lambdas still need the complete asset when they run.
    auto record = asset.asset;
    auto getting =
        get(std::move(record), style, min_size, std::move(rotation), std::move(generate));
    co_return co_await std::move(getting);
}

// Looks only in memory: a miss gives an empty result, with no generation and no log line. An
// unstyled fallback is not found under the style that was requested. The awaitable starts only
// when awaited, so the referenced id must live until then.
boost::asio::awaitable<std::optional<EncodedImage>> ThumbnailCache::peek(
    const base::Uuid& asset_id, std::optional<base::Uuid> style, std::uint32_t min_size) {
    auto at_size = [min_size](const ThumbnailSizes* sizes) -> std::optional<EncodedImage> {
        if (sizes == nullptr) return std::nullopt;
        auto it = sizes->find(min_size);
        if (it == sizes->end()) return std::nullopt;
        return it->second;
    };
    auto looking = m_entries.read(StyleKey{asset_id, style}, at_size);
    co_return co_await std::move(looking);
}

// Matches on the asset alone, so its entries go for every style, each with all its sizes. Previews
// and mini-thumbnails are in other caches and are not touched here.
boost::asio::awaitable<void> ThumbnailCache::purge(base::Uuid asset_id) {
    auto same_asset = [asset_id](const StyleKey& key) { return key.asset_id == asset_id; };
    auto removing = m_entries.remove_keys_if(same_asset);
    co_await std::move(removing);
}

boost::asio::awaitable<std::vector<StyleKey>> ThumbnailCache::keys() {
    auto listing = m_entries.keys();
    co_return co_await std::move(listing);
}

// An unknown key gives an empty list. Only the numbers are copied, not the images.
boost::asio::awaitable<std::vector<std::uint32_t>> ThumbnailCache::sizes(StyleKey key) {
    auto list = [](const ThumbnailSizes* sizes) {
        std::vector<std::uint32_t> out;
        if (sizes != nullptr)
            for (const auto& [size, image] : *sizes) out.push_back(size);
        return out;
    };
    auto reading = m_entries.read(std::move(key), list);
    co_return co_await std::move(reading);
}

}  // namespace tavo::engine::cache
