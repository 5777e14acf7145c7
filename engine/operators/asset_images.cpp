/*
 * Loads a photo with its files on the blocking pool and turns it into a preview or a thumbnail
 * through the image caches. Both paths are coroutines that keep one order: load the record, pass
 * the styled-render gate when a style is asked for, load again if the gate had to wait, then ask
 * the cache for the image. A full-size thumbnail already in memory skips all of that. Orientation
 * travels beside the bytes as a number and is not applied to them here. A missing photo answers
 * 400 on the preview path and 404 on the thumbnail path.
 */
#include <fmt/format.h>

#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/cache/preview.hpp"
#include "engine/meta/asset_rotation.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/meta/strip_exif.hpp"
#include "engine/operators/assets.hpp"
#include "query/assets.hpp"
#include "query/files.hpp"

namespace tavo::engine::operators {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::assets";

std::string style_field(const std::optional<data::PreEditStyle>& style) {
    return style ? style->to_stored_text() : "None";
}

}  // namespace

boost::asio::awaitable<base::Result<meta::AssetWithFiles>> AssetsOperator::asset_with_files(
    base::BlockingPool& blocking, base::Uuid id, std::string_view message, int status) const {
    // The message is formatted before the job goes to the pool and the job owns the finished text,
    // so nothing on the pool thread refers to the caller's view. The view itself must still be
    // valid when the coroutine starts, which is not before it is awaited; the callers below pass
    // literals. The job also captures `this`, so the operator must outlive it.
    auto job = [this, id, text = fmt::format(fmt::runtime(message), id.to_hyphenated()),
                status]() -> base::Result<meta::AssetWithFiles> {
        TAVO_TRY(auto conn, conn_for(id));
        auto row = query::assets::asset_by_id(*conn, id);
        if (!row.ok()) return std::move(row).error().context(text).with_status(status);
        if (!row->has_value()) {
            return base::Error(std::string(query::assets::kRecordNotFound))
                .context(text)
                .with_status(status);
        }
        auto files = query::files::files_for_asset(*conn, id);
        if (!files.ok()) return std::move(files).error().context(text).with_status(status);
        return meta::AssetWithFiles{std::move(**row), std::move(*files)};
    };
    co_return co_await base::run_blocking(blocking, std::move(job), "assets::asset_with_files");
}

boost::asio::awaitable<base::Result<PreviewImage>> AssetsOperator::preview(
    cache::ImageCaches caches, base::Uuid project_id, base::Uuid asset_id,
    std::optional<data::PreEditStyle> style) const {
    base::log::Span span(base::log::Level::Info, kTarget, "preview",
                         {{"project_id", project_id.to_hyphenated()},
                          {"asset_id", asset_id.to_hyphenated()},
                          {"style", style_field(style)}});
    constexpr std::string_view kNotFound = "Failed to find details for asset {}";
    auto loading = asset_with_files(*caches.blocking, asset_id, kNotFound, 400);
    auto asset = co_await std::move(loading);
    if (!asset.ok()) co_return std::move(asset).error();

    auto hints = preview_runner_;
    // The hint goes out once the photo is known to exist and before the gate, so the runner hears
    // of it even when the gate then waits or refuses. A send that fails costs a log line, not the
    // preview.
    if (const auto sent = hints.try_send(scan::scanner::AssetsRequest{asset->asset.id, project_id});
        sent != base::SendStatus::Sent) {
        TAVO_WARN(kTarget, "sending asset hint to the preview runner with err: `{}`",
                  base::to_string(sent));
    }

    if (style) {
        auto gate = styled_gate_(project_id, *asset, *style, data::StyledRequestKind::Preview);
        auto ready = co_await std::move(gate);
        if (!ready.ok()) co_return std::move(ready).error();
        // The photo may have changed during the wait, so the record and files read before it are
        // replaced. When the gate answers without a wait, the first load is still used.
        if (*ready == StyledReady::AfterWait) {
            auto reloading = asset_with_files(*caches.blocking, asset_id, kNotFound, 400);
            asset = co_await std::move(reloading);
            if (!asset.ok()) co_return std::move(asset).error();
        }
    }

    std::optional<base::Uuid> style_id;
    // The gate takes the whole style but the cache only its id; with no style the id stays none,
    // which asks for the photo as captured.
    if (style) style_id = style->style_id;
    auto getting =
        cache::get_shared(*caches.previews, *caches.blocking, *asset, style_id, *caches.bgu);
    auto jpeg = co_await std::move(getting);
    if (!jpeg.ok()) co_return std::move(jpeg).error();

    auto reading = meta::asset_rotation_from_files(*caches.blocking, asset->asset, asset->files);
    const std::uint32_t rotation = co_await std::move(reading);

    // The EXIF segments were found once, when the preview was cached.
    const cache::SharedJpeg& entry = *jpeg;
    if (!entry->served.ok()) {
        // The failure is copied out before context is added, because the entry is shared: other
        // requests for the same preview read the same stored result.
        base::Error failure = entry->served.error();
        co_return std::move(failure).context(
            fmt::format("Failed to strip EXIF data from preview image for asset {}",
                        meta::asset_display(asset->asset)));
    }
    // The answer holds the shared entry beside the runs, because the runs are only offsets and
    // lengths into its bytes and mean nothing without them.
    co_return PreviewImage{entry, *entry->served, rotation};
}

// Appends the runs in their listed order and drops whatever lies between them. Runs of {offset 0,
// length 2} and {offset 10, length 5} give seven bytes: 0 and 1, then 10 to 14. Each run must lie
// inside `jpeg->bytes`. An image without an entry gives an empty list.
std::vector<std::uint8_t> PreviewImage::bytes() const {
    std::vector<std::uint8_t> out;
    if (!jpeg) return out;
    for (const auto& run : served) {
        const auto begin = jpeg->bytes.begin() + static_cast<std::ptrdiff_t>(run.offset);
        out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(run.length));
    }
    return out;
}

boost::asio::awaitable<base::Result<ThumbnailImage>> AssetsOperator::thumb(
    cache::ImageCaches caches, base::Uuid asset_id, std::optional<data::PreEditStyle> style,
    std::optional<std::uint32_t> min_size) const {
    // Absent and zero are different requests: value_or replaces only an absent size, so no size
    // becomes 500 while 0 stays 0 and selects the mini thumbnail.
    const std::uint32_t size = min_size.value_or(kDefaultThumbMinSize);
    // The mini thumbnail is the file's own embedded image and has no styled form.
    if (size == 0) style.reset();
    base::log::Span span(base::log::Level::Info, kTarget, "thumb",
                         {{"asset_id", asset_id.to_hyphenated()},
                          {"style", style_field(style)},
                          {"min_size", std::to_string(size)}});
    // A thumbnail already made is served from memory, before any database read: it was
    // stored under the style it really shows, with the photo's orientation. (The mini
    // thumbnail takes its orientation from the photo's record each time.)
    if (size != 0 && caches.thumbnails != nullptr) {
        // The lookup uses the id of the requested style. A hit returns at once and so never meets
        // the gate; a miss falls through to the full path below.
        std::optional<base::Uuid> cached_style;
        if (style) cached_style = style->style_id;
        auto peeking = caches.thumbnails->peek(asset_id, cached_style, size);
        if (auto hit = co_await std::move(peeking)) co_return std::move(*hit);
    }
    constexpr std::string_view kNotFound = "Failed to fetch data for asset {}";
    auto loading = asset_with_files(*caches.blocking, asset_id, kNotFound, 404);
    auto asset = co_await std::move(loading);
    if (!asset.ok()) co_return std::move(asset).error();

    if (style) {
        // The request names no project, so the gate gets the one in the photo's row, which is why
        // the load has to come first.
        auto gate =
            styled_gate_(asset->asset.project_id, *asset, *style, data::StyledRequestKind::Thumb);
        auto ready = co_await std::move(gate);
        if (!ready.ok()) co_return std::move(ready).error();
        if (*ready == StyledReady::AfterWait) {
            auto reloading = asset_with_files(*caches.blocking, asset_id, kNotFound, 404);
            asset = co_await std::move(reloading);
            if (!asset.ok()) co_return std::move(asset).error();
        }
    }

    std::optional<base::Uuid> style_id;
    if (style) style_id = style->style_id;
    // Copied because `*asset` is moved into the cache call below, while the mini thumbnail still
    // needs the record and the files after it to look up the orientation.
    const data::Asset record = asset->asset;
    const std::vector<data::File> files = asset->files;
    auto making = cache::thumbnail(caches, std::move(*asset), style_id, size);
    auto image = co_await std::move(making);
    if (!image.ok()) co_return image;
    if (size == 0) {
        // The mini thumbnail carries its own file's orientation; the photo's stored one wins.
        auto reading = meta::asset_rotation_from_files(*caches.blocking, record, files);
        image->rotation = co_await std::move(reading);
    }
    co_return image;
}

}  // namespace tavo::engine::operators
