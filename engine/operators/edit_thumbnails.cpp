#include "engine/operators/edit_thumbnails.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/log.hpp"
#include "edit/pipeline/render.hpp"
#include "engine/operators/edit/thumbnail_stream.hpp"
#include "engine/operators/edit_operator.hpp"
#include "image/scale_cap_rotate.hpp"
#include "rurerizivo/catalog_jobs.hpp"
#include "rurerizivo/catalog_lane.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kThumbnailQuality = 90;
// Sources picked beyond the threshold, newest first after the others: what a single picture
// falls back on when an image's preview and file cannot be read.
constexpr std::uint64_t kSpareSources = 4;

// The JPEG brought to `size` on its long edge and turned upright, on the blocking pool.
boost::asio::awaitable<base::Result<edit::EncodedThumbnail>> fit_and_turn(
    base::BlockingPool& blocking, edit::EncodedThumbnail jpeg, std::uint32_t size, int rotation) {
    auto fit = [jpeg = std::move(jpeg), size, rotation] {
        return image::scale_cap_rotate(jpeg, 1, std::max<std::uint32_t>(size, 1), rotation,
                                       kThumbnailQuality);
    };
    co_return co_await base::run_blocking(blocking, std::move(fit), "fit_thumbnail");
}

boost::asio::awaitable<base::Result<edit::EncodedThumbnail>> render_through_converter(
    const edit::LrcatThumbnailSource& source, const fs::path& lrcat_path,
    const scan::EngineSettings& environment, const std::shared_ptr<base::BlockingPool>& blocking,
    std::uint32_t size) {
    if (!environment->converter) {
        co_return base::Error("No DNG converter is set up to render the thumbnail");
    }
    nlohmann::json request{{"catalog", lrcat_path.native()},
                           {"image_id", source.source_file.image_id}};
    auto settings = co_await rurerizivo::run_catalog_job_in_lane(
        lrcat_path, "develop_xmp", std::move(request), rurerizivo::catalog_read_limits());
    if (!settings.ok()) co_return std::move(settings).error();
    if (!settings->is_string()) {
        co_return base::Error("the catalog reader's reply is not a text");
    }
    std::string xmp_text = settings->get<std::string>();
    const tavo::edit::ConversionContext context = environment->conversion(blocking);
    TAVO_CO_TRY(tavo::edit::RenderedPreview rendered,
                co_await tavo::edit::render_with_xmp(context, source.source_file.file_path,
                                                     tavo::edit::XmpSource(std::move(xmp_text)),
                                                     size, tavo::edit::RenderLane::Interactive));
    co_return co_await fit_and_turn(*blocking, std::move(rendered.jpeg), size, source.rotation);
}

// One picture of `size` from the first source that renders, newest first: a source whose
// preview and file cannot be read is passed over, with a warning. Fails with the first
// source's error when none renders.
boost::asio::awaitable<base::Result<edit::EncodedThumbnails>> render_single(
    const std::vector<edit::LrcatThumbnailSource>& sources, const edit::ThumbnailRenderer& render,
    std::uint32_t size) {
    std::optional<base::Error> first_failure;
    for (const auto& source : sources) {
        auto one = co_await render(source, size);
        if (one.ok()) co_return edit::EncodedThumbnails{std::move(one).value()};
        TAVO_WARN(edit::kEditTarget,
                  "Failed to generate a thumbnail of image {}, trying the next: {}",
                  source.source_file.image_id, one.error().chain());
        if (!first_failure) first_failure = std::move(one).error();
    }
    co_return std::move(*first_failure).context("Failed to generate single item thumbnail");
}

}  // namespace

boost::asio::awaitable<base::Result<edit::EncodedThumbnail>> generate_thumbnail(
    const edit::LrcatThumbnailSource& source, const fs::path& lrcat_path,
    scan::EngineSettings environment, std::shared_ptr<base::BlockingPool> blocking,
    std::uint32_t size) {
    if (!environment || !blocking) {
        co_return base::Error("the edit environment is not set up for thumbnails");
    }
    if (source.lrprev) {
        auto preview = co_await rurerizivo::load_jpeg_from_lrprev(*source.lrprev, size);
        if (preview.ok()) {
            auto fitted =
                co_await fit_and_turn(*blocking, std::move(preview).value(), size, source.rotation);
            if (fitted.ok()) co_return fitted;
            preview = std::move(fitted).error();
        }
        TAVO_WARN(edit::kEditTarget, "Failed to generate thumbnail from preview cache: {}",
                  preview.error().chain());
    }
    co_return co_await render_through_converter(source, lrcat_path, environment, blocking, size);
}

std::uint64_t thumbnail_batch_size(const scan::EditEnvironment& environment) {
    const std::uint64_t batch = environment.dng_converter.batch_size;
    return batch == 0 ? kUnlimitedThumbnailBatch : batch;
}

boost::asio::awaitable<base::Result<edit::EncodedThumbnails>> get_catalog_thumbnails(
    CatalogThumbnailWork work, fs::path lrcat_path, std::vector<edit::LrcatContainerId> containers,
    edit::LrcatThumbnailSpec sizes) {
    if (!work.blocking || !work.render) {
        co_return base::Error("the edit operator has no blocking pool to read catalogs on");
    }
    const std::uint64_t threshold = sizes.multi_item_threshold;
    const std::uint64_t limit = threshold == 0 ? 0 : threshold + kSpareSources;
    auto picked = co_await rurerizivo::pick_thumbnails_apart(
        work.index_root, lrcat_path, std::move(containers), sizes.large_size, limit);
    if (!picked.ok()) {
        co_return std::move(picked).error().context("Failed to get thumbnail source files");
    }
    std::vector<edit::LrcatThumbnailSource> sources = std::move(picked).value();
    if (sources.empty()) co_return base::Error("No suitable images found for thumbnails");
    // The choice between one picture and several is made on the first `threshold` sources;
    // the spares only stand in for a picture that cannot be made.
    std::vector<edit::LrcatThumbnailSource> first(
        sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(
                                               std::min<std::uint64_t>(threshold, sources.size())));
    const auto usable = static_cast<std::uint64_t>(std::count_if(
        first.begin(), first.end(), [](const auto& s) { return s.lrprev.has_value(); }));

    if (sizes.multi_item_threshold == 1 || usable < sizes.multi_item_threshold) {
        co_return co_await render_single(sources, work.render, sizes.large_size);
    }

    const std::uint64_t batch = std::max<std::uint64_t>(work.batch_size, 1);
    TAVO_INFO(edit::kEditTarget, "Getting thumbnails in batches of {}", batch);
    edit::StyleThumbnailStream stream(std::move(first), work.render, sizes.small_size, batch);
    std::vector<base::Result<edit::EncodedThumbnail>> finished;
    for (;;) {
        auto made = co_await stream.next();
        if (!made) break;
        finished.push_back(std::move(*made));
    }
    edit::EncodedThumbnails thumbnails;
    thumbnails.reserve(finished.size());
    for (auto& outcome : finished) {
        if (!outcome.ok()) {
            TAVO_WARN(edit::kEditTarget, "{}; a single picture stands for the container instead",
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

boost::asio::awaitable<base::Result<edit::EncodedThumbnails>> EditOperator::get_thumbnails(
    base::RequestPath lrcat_path, std::vector<edit::LrcatContainerId> containers,
    edit::LrcatThumbnailSpec sizes) const {
    const base::log::Span span(base::log::Level::Info, edit::kEditTarget, "get_thumbnails");
    if (!edit_environment_) co_return base::Error("edit_environment is not set");
    CatalogThumbnailWork work;
    work.index_root = edit_environment_->derived_data_dir;
    work.batch_size = thumbnail_batch_size(*edit_environment_);
    work.blocking = blocking_;
    work.render =
        [lrcat_path = fs::path(lrcat_path.str()), environment = edit_environment_,
         blocking = blocking_](
            const edit::LrcatThumbnailSource& source,
            std::uint32_t size) -> boost::asio::awaitable<base::Result<edit::EncodedThumbnail>> {
        return generate_thumbnail(source, lrcat_path, environment, blocking, size);
    };
    co_return co_await get_catalog_thumbnails(std::move(work), fs::path(lrcat_path.str()),
                                              std::move(containers), sizes);
}

}  // namespace tavo::engine::operators
