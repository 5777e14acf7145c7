/*
 * Packs a project's preview images into archives and uploads them, provided that the feature flag,
 * a cloud session and the user's consent allow it. `collect_ml_previews` makes these checks,
 * creates the temporary folder and turns the outcome into a Result. `feed_previews` then takes the
 * photos one by one through cache lookup, rotation and archiving, while closed archives upload
 * beside it. A photo that cannot be prepared is skipped, whereas an archive or upload error ends
 * the run.
 */
#include "engine/scan/project/ml_upload.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "cloud/session.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/preview.hpp"
#include "engine/meta/asset_rotation.hpp"
#include "engine/upload/ml_archive.hpp"
#include "engine/util/project_uploads.hpp"
#include "feature-flags/feature_flag.hpp"
#include "image/scale_and_rotate.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using upload::MlUploadError;

// Feeds the photos one after the other into the archives, their uploads beside it.
asio::awaitable<std::optional<MlUploadError>> feed_previews(
    const scan::ScanContext& context, const upload::MlArchiveContext& archives,
    const data::Project& project, const std::vector<data::AssetGroup>& assets,
    const std::filesystem::path& folder) {
    auto builder = upload::MlArchiveBuilder::start(folder, archives.limit);
    if (!builder.ok()) co_return MlUploadError::upload(std::move(builder).error());
    // Each archive's upload claims the project until it has ended, so a delete of the
    // project waits for the uploads still running once this loop is gone.
    std::shared_ptr<const void> claim;
    if (context.uploads) {
        // A null claim means the project no longer accepts uploads, and the run ends as cancelled,
        // not as an error. Without an upload registry the work goes on unclaimed.
        claim = context.uploads->begin(project.id);
        if (!claim) co_return MlUploadError::cancelled();
    }
    upload::MlArchiveUploads uploads(co_await asio::this_coro::executor,
                                     upload::preview_upload_job(archives, project.id),
                                     std::move(claim));
    base::BlockingPool& blocking = context.blocking_pool();
    // Counts failed previews only, not photos skipped as uploaded. With three photos, one already
    // uploaded and two failing, it ends at 2, so the warning after the loop, which needs 3, is not
    // given.
    std::size_t errors = 0;
    for (const auto& group : assets) {
        const std::string id = group.asset.id.to_simple();
        if ((group.asset.status.bits() & data::AssetStatus::ML_UPLOADED.bits()) != 0) {
            TAVO_DEBUG(kMlUploadTarget, "Skipping asset {}, already uploaded", id);
            continue;
        }
        // Named before the co_await: some optimising compilers destroy a temporary of the awaited
        // call's arguments twice.
        meta::AssetWithFiles wanted{group.asset, group.files};
        auto preview = co_await cache::get(cache::AssetDataCache::shared(), blocking,
                                           std::move(wanted), std::nullopt);
        if (!preview.ok()) {
            TAVO_WARN(kMlUploadTarget, "Failed to collect preview for asset {}: {}", id,
                      preview.error().chain());
            ++errors;
            continue;
        }
        const auto rotation =
            co_await meta::asset_rotation_from_files(blocking, group.asset, group.files);
        auto upright = co_await image::scale_and_rotate_jpeg(
            blocking, std::move(*preview), std::nullopt, static_cast<int>(rotation), 83);
        if (!upright.ok()) {
            TAVO_WARN(kMlUploadTarget, "Failed to apply rotation to preview for asset {}: {}", id,
                      upright.error().chain());
            ++errors;
            continue;
        }
        // Only a view: `upright` must stay alive and unchanged until add() has returned.
        const std::string_view bytes(reinterpret_cast<const char*>(upright->data()),
                                     upright->size());
        // Asked before add(), because adding these bytes would close the current archive and begin
        // the next one. Waiting here keeps a slow upload from letting archives pile up in the
        // folder.
        if (builder->closes_before(bytes.size())) {
            // The next archive is not begun while two are uploading.
            if (auto error = co_await uploads.make_room()) co_return error;
        }
        auto closed =
            builder->add(fmt::format("{}.jpg", group.asset.id.to_hyphenated()), bytes, group.asset);
        if (!closed.ok()) co_return MlUploadError::upload(std::move(closed).error());
        // The outer value is the Result, the inner one an optional archive that is filled only
        // when this add() closed one.
        if (*closed) uploads.start(std::move(**closed));
        // Looks for a failed upload after each added photo, so the loop stops early instead of
        // preparing previews that will not be sent.
        if (auto error = uploads.failed()) co_return error;
    }
    // The last archive is closed by hand, as no further photo will push it out. It is uploaded
    // even if every photo was skipped or failed.
    auto last = builder->finish();
    if (!last.ok()) co_return MlUploadError::upload(std::move(last).error());
    if (errors == assets.size()) {
        TAVO_WARN(kMlUploadTarget, "Failed to collect any mini thumbs, encountered {} errors",
                  errors);
    }
    if (auto error = co_await uploads.make_room()) co_return error;
    uploads.start(std::move(*last));
    // An empty optional means that all went well.
    co_return co_await uploads.finish();
}

}  // namespace

// `project` and `assets` are references held across suspensions, so the caller must keep them
// alive until the coroutine ends. The context and the session are held by value.
boost::asio::awaitable<base::Result<void>> collect_ml_previews(
    std::shared_ptr<const scan::ScanContext> context, const data::Project& project,
    const std::vector<data::AssetGroup>& assets, std::shared_ptr<const cloud::Session> cloud) {
    base::log::Span span(base::log::Level::Info, kMlUploadTarget, "collect_ml_previews");
    const std::string id = project.id.to_hyphenated();
    if (!context->flags.is_enabled(feature_flags::FeatureFlagKind::UploadMlPreviews)) {
        TAVO_INFO(kMlUploadTarget,
                  "Skipping ML preview collection for project {}, feature flag disabled", id);
        co_return base::ok();
    }
    // A session passed by the caller takes precedence; the one from the context is only the
    // fallback.
    if (!cloud) cloud = context->cloud;
    if (!cloud) co_return base::Error(cloud::kCloudNotConfigured);
    auto user = co_await cloud->get_user();
    if (!user.ok()) co_return std::move(user).error().context("Failed to fetch user metadata");
    // Missing preferences or an unset choice count as no consent. The check stands before any
    // preview is read or written to disk.
    if (!(user->preferences && user->preferences->opt_in_image_data_collection.value_or(false))) {
        TAVO_INFO(kMlUploadTarget,
                  "ML previews upload skipped for project {}: user has not consented to ML upload",
                  id);
        co_return base::ok();
    }
    TAVO_INFO(kMlUploadTarget, "Collecting ML previews for project {} ({} assets)", id,
              assets.size());
    // Lives in this frame until after feed_previews has returned, which is needed because that
    // coroutine gets only a reference to the path.
    auto folder = upload::PrivateTempFolder::create({});
    if (!folder.ok()) {
        co_return std::move(folder).error().context(
            "Failed to create temporary directory for ML previews");
    }
    std::optional<MlUploadError> outcome;
    if (!assets.empty()) {
        upload::MlArchiveContext archives;
        archives.cloud = cloud;
        // If the context owns no pool, this builds a shared_ptr that points to the fallback pool
        // without owning it. Copies do not extend that pool's life, so it must outlast the
        // uploads.
        archives.blocking = context->blocking ? context->blocking
                                              : std::shared_ptr<base::BlockingPool>(
                                                    std::shared_ptr<base::BlockingPool>{},
                                                    &context->blocking_pool());
        archives.pool = context->pool;
        archives.analytics = context->analytics;
        outcome = co_await feed_previews(*context, archives, project, assets, folder->path());
    }
    // Also reached with an empty photo list, for which no archive is started.
    if (!outcome) {
        TAVO_INFO(kMlUploadTarget, "Successfully collected and uploaded ML previews");
        co_return base::ok();
    }
    // A cancelled run is reported to the caller as success.
    if (outcome->is_cancelled()) {
        TAVO_INFO(kMlUploadTarget, "ML preview collection cancelled");
        co_return base::ok();
    }
    auto error = outcome->to_error();
    TAVO_WARN(kMlUploadTarget, "Failed to collect ML previews: {}", error.chain());
    co_return error;
}

}  // namespace tavo::engine::scan::project
