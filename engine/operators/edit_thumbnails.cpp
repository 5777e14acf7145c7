#include "engine/operators/edit_thumbnails.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/log.hpp"
#include "edit/corrections/catalog_xmp.hpp"
#include "edit/pipeline/render.hpp"
#include "engine/operators/edit/thumbnail_stream.hpp"
#include "engine/operators/edit_operator.hpp"
#include "image/scale_cap_rotate.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrprev.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
using rurerizivo::lrcat_query::LrcatConnection;

constexpr std::uint8_t kThumbnailQuality = 90;
// Sources picked beyond the threshold, newest first after the others: what a single picture
// falls back on when an image's preview and file cannot be read.
constexpr std::uint64_t kSpareSources = 4;

// The JPEG brought to `size` on its long edge and turned upright, on the blocking pool.
boost::asio::awaitable<base::Result<EncodedThumbnail>> fit_and_turn(base::BlockingPool& blocking,
                                                                    EncodedThumbnail jpeg,
                                                                    std::uint32_t size,
                                                                    int rotation) {
    auto fit = [jpeg = std::move(jpeg), size, rotation] {
        return image::scale_cap_rotate(jpeg, 1, std::max<std::uint32_t>(size, 1), rotation,
                                       kThumbnailQuality);
    };
    co_return co_await base::run_blocking(blocking, std::move(fit), "fit_thumbnail");
}

// The catalog's develop settings of the image as an XMP packet's text.
base::Result<std::string> catalog_develop_xmp(const fs::path& lrcat_path, std::int64_t image_id) {
    TAVO_TRY_CTX(LrcatConnection catalog, LrcatConnection::open(lrcat_path),
                 "Failed to open lrcat");
    TAVO_TRY(const xmp::XmpPacket packet,
             edit::corrections::generate_xmp_for_lrcat_image(catalog, image_id));
    return xmp::to_string(packet);
}

boost::asio::awaitable<base::Result<EncodedThumbnail>> render_through_converter(
    const LrcatThumbnailSource& source, const fs::path& lrcat_path,
    const scan::EngineSettings& environment, const std::shared_ptr<base::BlockingPool>& blocking,
    std::uint32_t size) {
    if (!environment->converter) {
        co_return base::Error("No DNG converter is set up to render the thumbnail");
    }
    auto settings = [lrcat_path, image_id = source.source_file.image_id] {
        return catalog_develop_xmp(lrcat_path, image_id);
    };
    TAVO_CO_TRY(std::string xmp_text,
                co_await base::run_blocking(*blocking, std::move(settings), "catalog_develop_xmp"));
    const edit::ConversionContext context = environment->conversion(blocking);
    TAVO_CO_TRY(edit::RenderedPreview rendered,
                co_await edit::render_with_xmp(context, source.source_file.file_path,
                                               edit::XmpSource(std::move(xmp_text)), size,
                                               edit::RenderLane::Interactive));
    co_return co_await fit_and_turn(*blocking, std::move(rendered.jpeg), size, source.rotation);
}

// One picture of `size` from the first source that renders, newest first: a source whose
// preview and file cannot be read is passed over, with a warning. Fails with the first
// source's error when none renders.
boost::asio::awaitable<base::Result<EncodedThumbnails>> render_single(
    const std::vector<LrcatThumbnailSource>& sources, const ThumbnailRenderer& render,
    std::uint32_t size) {
    std::optional<base::Error> first_failure;
    for (const auto& source : sources) {
        auto one = co_await render(source, size);
        if (one.ok()) co_return EncodedThumbnails{std::move(one).value()};
        TAVO_WARN(kEditTarget, "Failed to generate a thumbnail of image {}, trying the next: {}",
                  source.source_file.image_id, one.error().chain());
        if (!first_failure) first_failure = std::move(one).error();
    }
    co_return std::move(*first_failure).context("Failed to generate single item thumbnail");
}

}  // namespace

base::Result<std::vector<LrcatThumbnailSource>> pick_thumbnail_sources(
    const fs::path& index_root, const fs::path& lrcat_path,
    const std::vector<LrcatContainerId>& containers, std::uint32_t large_size,
    std::uint64_t limit) {
    const fs::path index_path = rurerizivo::lrcat_index_folder(index_root, lrcat_path) / "index.db";
    // The connection is closed when it goes out of scope, whatever the outcome.
    TAVO_TRY_CTX(LrcatConnection index, LrcatConnection::open(index_path),
                 "Failed to open lrcat index file, ensure the index has been built");
    return rurerizivo::lrcat_query::pick_thumbnails(index, containers, lrcat_path, large_size,
                                                    limit);
}

boost::asio::awaitable<base::Result<EncodedThumbnail>> generate_thumbnail(
    const LrcatThumbnailSource& source, const fs::path& lrcat_path,
    scan::EngineSettings environment, std::shared_ptr<base::BlockingPool> blocking,
    std::uint32_t size) {
    if (!environment || !blocking) {
        co_return base::Error("the edit environment is not set up for thumbnails");
    }
    if (source.lrprev) {
        auto preview = co_await rurerizivo::load_jpeg_from_lrprev(*blocking, *source.lrprev, size);
        if (preview.ok()) {
            auto fitted =
                co_await fit_and_turn(*blocking, std::move(preview).value(), size, source.rotation);
            if (fitted.ok()) co_return fitted;
            preview = std::move(fitted).error();
        }
        TAVO_WARN(kEditTarget, "Failed to generate thumbnail from preview cache: {}",
                  preview.error().chain());
    }
    co_return co_await render_through_converter(source, lrcat_path, environment, blocking, size);
}

std::uint64_t thumbnail_batch_size(const scan::EditEnvironment& environment) {
    const std::uint64_t batch = environment.dng_converter.batch_size;
    return batch == 0 ? kUnlimitedThumbnailBatch : batch;
}

boost::asio::awaitable<base::Result<EncodedThumbnails>> get_catalog_thumbnails(
    CatalogThumbnailWork work, fs::path lrcat_path, std::vector<LrcatContainerId> containers,
    LrcatThumbnailSpec sizes) {
    if (!work.blocking || !work.render) {
        co_return base::Error("the edit operator has no blocking pool to read catalogs on");
    }
    // The lookup's outcome travels inside the task's result, so that a failed join comes
    // back as it is and only the lookup's own failure gets the context.
    struct Lookup {
        base::Result<std::vector<LrcatThumbnailSource>> picked;
    };
    const std::uint64_t threshold = sizes.multi_item_threshold;
    const std::uint64_t limit = threshold == 0 ? 0 : threshold + kSpareSources;
    auto lookup = [index_root = work.index_root, lrcat_path, containers = std::move(containers),
                   sizes, limit] {
        return Lookup{
            pick_thumbnail_sources(index_root, lrcat_path, containers, sizes.large_size, limit)};
    };
    auto joined = co_await base::run_blocking(*work.blocking, std::move(lookup),
                                              "get_thumbnail_source_files");
    if (!joined.ok()) co_return std::move(joined).error();
    auto picked = std::move(joined).value().picked;
    if (!picked.ok()) {
        co_return std::move(picked).error().context("Failed to get thumbnail source files");
    }
    std::vector<LrcatThumbnailSource> sources = std::move(picked).value();
    if (sources.empty()) co_return base::Error("No suitable images found for thumbnails");
    // The choice between one picture and several is made on the first `threshold` sources;
    // the spares only stand in for a picture that cannot be made.
    std::vector<LrcatThumbnailSource> first(
        sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(
                                               std::min<std::uint64_t>(threshold, sources.size())));
    const auto usable = static_cast<std::uint64_t>(std::count_if(
        first.begin(), first.end(), [](const auto& s) { return s.lrprev.has_value(); }));

    if (sizes.multi_item_threshold == 1 || usable < sizes.multi_item_threshold) {
        co_return co_await render_single(sources, work.render, sizes.large_size);
    }

    const std::uint64_t batch = std::max<std::uint64_t>(work.batch_size, 1);
    TAVO_INFO(kEditTarget, "Getting thumbnails in batches of {}", batch);
    StyleThumbnailStream stream(std::move(first), work.render, sizes.small_size, batch);
    std::vector<base::Result<EncodedThumbnail>> finished;
    for (;;) {
        auto made = co_await stream.next();
        if (!made) break;
        finished.push_back(std::move(*made));
    }
    EncodedThumbnails thumbnails;
    thumbnails.reserve(finished.size());
    for (auto& outcome : finished) {
        if (!outcome.ok()) {
            TAVO_WARN(kEditTarget, "{}; a single picture stands for the container instead",
                      std::move(outcome)
                          .error()
                          .context("Failed to generate multi-item thumbnails")
                          .chain());
            co_return co_await render_single(sources, work.render, sizes.large_size);
        }
        thumbnails.push_back(std::move(outcome).value());
    }
    co_return thumbnails;
}

boost::asio::awaitable<base::Result<EncodedThumbnails>> EditOperator::get_thumbnails(
    base::RequestPath lrcat_path, std::vector<LrcatContainerId> containers,
    LrcatThumbnailSpec sizes) const {
    const base::log::Span span(base::log::Level::Info, kEditTarget, "get_thumbnails");
    if (!edit_environment_) co_return base::Error("edit_environment is not set");
    CatalogThumbnailWork work;
    work.index_root = edit_environment_->derived_data_dir;
    work.batch_size = thumbnail_batch_size(*edit_environment_);
    work.blocking = blocking_;
    work.render = [lrcat_path = fs::path(lrcat_path.str()), environment = edit_environment_,
                   blocking = blocking_](const LrcatThumbnailSource& source, std::uint32_t size)
        -> boost::asio::awaitable<base::Result<EncodedThumbnail>> {
        return generate_thumbnail(source, lrcat_path, environment, blocking, size);
    };
    co_return co_await get_catalog_thumbnails(std::move(work), fs::path(lrcat_path.str()),
                                              std::move(containers), sizes);
}

}  // namespace tavo::engine::operators
