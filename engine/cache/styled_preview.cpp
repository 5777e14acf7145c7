/*
 * Serves an asset's JPEG in one edit style, and the pair of images a styled thumbnail is made
 * from. In both cases the render and its unstyled counterpart are loaded at the same time, and the
 * unstyled side tries the pre-edit's reference image first. Inputs that may be absent come back as
 * empty optionals with at most a log line, so the caller picks the next best image; errors of the
 * upsampler and of the last fallback are returned. File reads go through the blocking pool. The
 * upsampling itself is reached through the BguServices that the caller passes in, so it can be
 * replaced.
 */
#include "engine/cache/styled_preview.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <string>
#include <system_error>
#include <tuple>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "bgu/upsample.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "image/asset_jpeg.hpp"
#include "image/util.hpp"

namespace tavo::engine::cache {

// The closure owns the asset but holds the pool by reference, so the pool must outlive the loader.
// The captures live in the closure and not in the coroutine's frame, so the loader must also stay
// alive until the awaitable it returned has ended.
JpegLoader unstyled_loader(base::BlockingPool& blocking, meta::AssetWithFiles asset) {
    return [&blocking,
            asset = std::move(asset)]() -> boost::asio::awaitable<base::Result<LoadedJpeg>> {
        const data::AssetGroup group{asset.asset};
        auto files = image::JpegFileSet::unstyled_files(group, asset.files);
        auto loading = image::load_jpeg_data(blocking, std::move(files));
        auto jpeg = co_await std::move(loading);
        if (!jpeg.ok()) co_return std::move(jpeg).error();
        // The empty style marks the image as unstyled, whatever style the caller first asked for.
        co_return LoadedJpeg{std::move(*jpeg), std::nullopt};
    };
}

namespace {

using base::log::Level;
using base::log::Span;
namespace fs = std::filesystem;

// One load's outcome; default-constructible so that two loads can be awaited together.
struct Outcome {
    // Starts as an error, so an outcome that nobody filled in reads as a failed load and not as an
    // empty image.
    base::Result<JpegBytes> bytes = base::Error("not loaded");
};

// Reads a whole file on the blocking pool and passes failure back inside the Outcome instead of
// throwing. The path is taken by value, because the coroutine's frame must keep its own copy
// across the suspension.
boost::asio::awaitable<Outcome> read_file(base::BlockingPool& blocking, fs::path path) {
    auto job = [path = std::move(path)] { return image::read_whole_file(path); };
    std::string task_name = "read styled JPEG";
    auto reading = base::run_blocking(blocking, std::move(job), std::move(task_name));
    Outcome out;
    out.bytes = co_await std::move(reading);
    co_return out;
}

// The styled read of the styled loader: nothing without a styled file, and nothing (after
// a debug line) when it cannot be read.
boost::asio::awaitable<std::optional<JpegBytes>> read_styled(base::BlockingPool& blocking,
                                                             std::optional<fs::path> path) {
    // Without a path the coroutine ends at once and no job is queued.
    if (!path) co_return std::nullopt;
    auto reading = read_file(blocking, *path);
    auto read = co_await std::move(reading);
    if (!read.bytes.ok()) {
        TAVO_DEBUG(kCacheTarget, "Styled JPEG not available at {}: {}, falling back to original",
                   path->string(), read.bytes.error().chain());
        co_return std::nullopt;
    }
    co_return std::move(*read.bytes);
}

// The guide of the styled loader: the reference image, else the unstyled preview through
// the cache.
boost::asio::awaitable<std::optional<JpegBytes>> load_guide(AssetDataCache& cache,
                                                            base::BlockingPool& blocking,
                                                            meta::AssetWithFiles asset,
                                                            const BguServices& bgu) {
    auto probing = load_bgu_reference(blocking, asset.asset, bgu);
    auto reference = co_await std::move(probing);
    if (reference) co_return reference;
    // Copied before the next line moves the asset into the loader; cache_get needs both the record
    // and the loader.
    auto record = asset.asset;
    auto loader = unstyled_loader(blocking, std::move(asset));
    auto getting = cache.cache_get(std::move(record), std::nullopt, std::move(loader));
    auto preview = co_await std::move(getting);
    // A missing guide is no error here: the styled loader then serves the render in the size it
    // has.
    if (!preview.ok()) {
        TAVO_DEBUG(kCacheTarget, "Failed to load unstyled original for BGU: {}",
                   preview.error().chain());
        co_return std::nullopt;
    }
    co_return std::move(*preview);
}

// The unstyled original of a styled thumbnail: the reference image, else the photo's own
// JPEG read directly.
boost::asio::awaitable<Outcome> load_original(base::BlockingPool& blocking,
                                              meta::AssetWithFiles asset, const BguServices& bgu) {
    auto probing = load_bgu_reference(blocking, asset.asset, bgu);
    auto reference = co_await std::move(probing);
    if (reference) co_return Outcome{std::move(*reference)};
    const data::AssetGroup group{asset.asset};
    auto files = image::JpegFileSet::unstyled_files(group, asset.files);
    // Here a failure is kept in the Outcome, unlike in load_guide, so the thumbnail's caller sees
    // why there is no original.
    auto loading = image::load_jpeg_data(blocking, std::move(files));
    Outcome out;
    out.bytes = co_await std::move(loading);
    co_return out;
}

}  // namespace

// The services are built on the first call and live until the program ends, so coroutines may hold
// the returned reference across suspensions. Initialising a function's static is thread-safe in
// C++, so the first call may come from several threads.
const BguServices& BguServices::standard() {
    static const BguServices services{
        &installed_edit_settings,
        [](base::BlockingPool& blocking, JpegBytes styled,
           JpegBytes guide) -> boost::asio::awaitable<base::Result<JpegBytes>> {
            auto upsampling =
                bgu::upsample_styled_if_needed(blocking, std::move(styled), std::move(guide));
            co_return co_await std::move(upsampling);
        },
        [](std::span<const std::uint8_t> original, std::span<const std::uint8_t> styled,
           std::uint32_t min_size) {
            return bgu::thumb_styled_via_bgu(original, styled, min_size);
        },
    };
    return services;
}

boost::asio::awaitable<std::optional<JpegBytes>> load_bgu_reference(base::BlockingPool& blocking,
                                                                    data::Asset asset,
                                                                    const BguServices& bgu) {
    // 1. Until the settings are recorded there is nowhere to look.
    const auto settings = bgu.edit_settings ? bgu.edit_settings() : std::nullopt;
    // An unset edit_settings function counts as no settings too, so a BguServices without one
    // simply yields no reference.
    if (!settings) co_return std::nullopt;
    const fs::path path =
        cache::bgu_reference_path(settings->edit_folder, asset.project_id, asset.id);

    // 2. The whole file, read off the asynchronous workers.
    auto reading = read_file(blocking, path);
    auto read = co_await std::move(reading);
    // The read is tried first and the file's existence is looked at only after a failure, so a
    // file that vanishes in between still ends as a plain missing reference.
    if (!read.bytes.ok()) {
        std::error_code ec;
        // The link itself is examined, not its target: a dangling link counts as present and gets
        // the warning. With `ec` the call does not throw, and a status that cannot be determined
        // also falls through to the warning.
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
            co_return std::nullopt;  // no reference: the camera preview guides, silently
        TAVO_WARN(kCacheTarget,
                  "BGU reference unreadable at {}: {}, falling back to camera preview",
                  path.string(), read.bytes.error().chain());
        sentry_util::capture_error_event(read.bytes.error());
        co_return std::nullopt;
    }

    // 3. Full size, judged from the header alone.
    auto size = image::jpeg_size(*read.bytes);
    // The longer side decides, so orientation does not matter: 1000 x 1500 passes and 1499 x 1000
    // does not. A header that cannot be parsed takes the same way out, and is tested first because
    // size has no value then.
    if (!size.ok() || std::max(size->width, size->height) < kBguReferenceMinLongEdge) {
        TAVO_WARN(kCacheTarget,
                  "BGU reference at {} is not full size, falling back to camera preview",
                  path.string());
        co_return std::nullopt;
    }
    co_return std::move(*read.bytes);
}

// The pointer leads into asset.files: it is valid only while that vector lives unchanged, and null
// when no file has the style. Files without a style are passed over, and of several matches the
// first in list order is taken.
const data::File* styled_file_for(const meta::AssetWithFiles& asset, const base::Uuid& style) {
    for (const auto& file : asset.files)
        if (file.style_id && *file.style_id == style) return &file;
    return nullptr;
}

boost::asio::awaitable<base::Result<LoadedJpeg>> load_styled_jpeg_with_bgu(
    AssetDataCache& cache, base::BlockingPool& blocking, meta::AssetWithFiles asset,
    base::Uuid style, const BguServices& bgu) {
    using namespace boost::asio::experimental::awaitable_operators;
    // 1-2. The styled file: the first entry in this style.
    std::optional<fs::path> styled_path;
    // The path is copied out of the file entry, so it stays valid when the asset is moved from
    // later on.
    if (const auto* file = styled_file_for(asset, style)) styled_path = fs::path(file->path);
    {
        // The span covers the synchronous part only: a coroutine may resume elsewhere.
        Span span(Level::Info, kCacheTarget, "load_styled_jpeg_with_bgu",
                  {{"style_id", style.to_hyphenated()}});
        TAVO_DEBUG(kCacheTarget,
                   "load_styled_jpeg_with_bgu: asset={}, requested_style_id={}, styled_file={}",
                   asset.asset.id.to_simple(), style.to_hyphenated(),
                   styled_path ? "Some(" + base::debug_quoted(styled_path->string()) + ")"
                               : std::string("None"));
    }

    // 3. The styled render and the guide, loaded together.
    auto styled_read = read_styled(blocking, styled_path);
    // The asset is copied here, not moved, because step 5 still needs it when there is no render.
    auto guide_load = load_guide(cache, blocking, asset, bgu);
    // Both loads run to their end even when there is no styled file. Each reports a missing image
    // as an empty optional and not as an exception, which would make the operator cancel the other
    // load.
    auto [styled, guide] = co_await (std::move(styled_read) && std::move(guide_load));

    // 4. A render: upsampled to its guide, or as read when there is no guide.
    if (styled) {
        // The image is still the render, only perhaps smaller than the photo, so it keeps its
        // style.
        if (!guide) co_return LoadedJpeg{std::move(*styled), style};
        auto upsampling = bgu.upsample(blocking, std::move(*styled), std::move(*guide));
        auto upsampled = co_await std::move(upsampling);
        // A failed upsampling is an error for the caller; neither the small render nor the
        // unstyled preview is served in its place.
        if (!upsampled.ok()) co_return std::move(upsampled).error();
        co_return LoadedJpeg{std::move(*upsampled), style};
    }

    // 5. No render: the unstyled preview, which says it is unstyled.
    guide.reset();
    // The guide may have been the reference image, which is not the photo's own preview, so the
    // preview is requested from the cache separately.
    auto record = asset.asset;
    auto loader = unstyled_loader(blocking, std::move(asset));
    auto getting = cache.cache_get(std::move(record), std::nullopt, std::move(loader));
    auto preview = co_await std::move(getting);
    if (!preview.ok())
        co_return std::move(preview).error().context(
            "No styled JPEG or unstyled original available for asset");
    TAVO_DEBUG(kCacheTarget, "Styled JPEG not available, returning unstyled original preview");
    co_return LoadedJpeg{std::move(*preview), std::nullopt};
}

boost::asio::awaitable<ThumbBguSources> load_thumb_bgu_sources(base::BlockingPool& blocking,
                                                               meta::AssetWithFiles asset,
                                                               fs::path styled_path,
                                                               const BguServices& bgu) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The two results are kept apart: each error travels inside its own Result, so a failed render
    // does not stop the original from loading, and the caller can tell which input is missing.
    auto styled_read = read_file(blocking, std::move(styled_path));
    auto original_load = load_original(blocking, std::move(asset), bgu);
    auto [styled, original] = co_await (std::move(styled_read) && std::move(original_load));
    co_return ThumbBguSources{std::move(styled.bytes), std::move(original.bytes)};
}

}  // namespace tavo::engine::cache
