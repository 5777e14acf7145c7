#include "engine/scan/asset/stage_drivers.hpp"

// jerror.h needs jpeglib.h, which needs stdio.h first.
#include <cstdio>

#include <jpeglib.h>

#include <jerror.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/meta/sort_fields.hpp"
#include "engine/scan/asset/learn_to_rank.hpp"
#include "engine/scan/asset_deletion.hpp"
#include "engine/scan/model_unavailable.hpp"
#include "engine/scan/scan_model_warmup.hpp"
#include "engine/sse/asset_events.hpp"
#include "image/asset_jpeg.hpp"
#include "image/raw_render.hpp"
#include "jaypeg/errors.hpp"
#include "ml/inference_engine.hpp"
#include "query/assets.hpp"

namespace tavo::engine::scan::asset {
namespace {

using data::AssetStatus;
using Clock = std::chrono::steady_clock;

// libjpeg failures that say nothing about the image: reading or writing a file, running
// out of memory, and the temporary files of its backing store. Named by the library's own
// constants, whose numbers differ between libjpeg-turbo releases.
constexpr std::array<int, 7> kPassingLibjpegCodes = {
    JERR_FILE_READ,  JERR_FILE_WRITE, JERR_OUT_OF_MEMORY, JERR_TFILE_CREATE,
    JERR_TFILE_READ, JERR_TFILE_SEEK, JERR_TFILE_WRITE,
};

FailureClass class_of_libjpeg_code(std::int32_t code) {
    for (const int passing : kPassingLibjpegCodes) {
        if (code == passing) return FailureClass::Passing;
    }
    return FailureClass::Permanent;
}

FailureClass class_of(const jaypeg::DecompressError& error) {
    using K = jaypeg::DecompressError::Kind;
    switch (error.kind()) {
        case K::InvalidHeader:
        case K::EmptyJpegData:
        case K::InvalidJpegSoi:
        case K::TruncatedJpegData:
        case K::TooManyPixels:
            return FailureClass::Permanent;
        case K::Fatal:
            return class_of_libjpeg_code(error.fatal_error() ? error.fatal_error()->code : 0);
        case K::StartFail:
        case K::StopFail:
        case K::InvalidCrop:
        case K::InvalidColorSpace:
            break;
    }
    return FailureClass::Passing;
}

FailureClass class_of(const jaypeg::CompressError& error) {
    if (error.kind() == jaypeg::CompressError::Kind::Fatal)
        return class_of_libjpeg_code(error.fatal_error() ? error.fatal_error()->code : 0);
    return FailureClass::Passing;
}

std::string display(const data::Asset& asset) { return meta::asset_display(asset); }

void notify_status(const ScanContext& context, const data::Asset& asset,
                   std::span<const std::string> xmp_not_read = {}) {
    if (context.events) sse::notify_asset_status_changed(*context.events, asset, xmp_not_read);
}

std::int64_t millis_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether one of the photo's image files (RAW, JPEG or HEIF) is a regular file on disk.
bool image_file_on_disk(const std::vector<data::File>& files) {
    for (const auto& file : files) {
        const auto type = file.file_type;
        if (type != data::FileType::RAW && type != data::FileType::JPEG &&
            type != data::FileType::HEIF)
            continue;
        std::error_code ec;
        if (std::filesystem::is_regular_file(file.path, ec)) return true;
    }
    return false;
}

// Records a pass's outcome on a connection of its own: `bit` and the status write on
// success, the failure step otherwise. Fails only when no connection can be had.
base::Result<void> record_pass_outcome(::tavo::db::ConnectionPool pool, data::Asset& asset,
                                       AssetStatus bit, const base::Error* failure) {
    auto conn = pool.get();
    if (!conn.ok()) return std::move(conn).error().context("could not finish asset analysis");
    if (failure == nullptr) {
        asset.status |= bit;
        write_status(**conn, asset);
    } else {
        record_failed_pass(**conn, asset, *failure);
    }
    return {};
}

// The pass's failure, when it failed.
template <typename T>
std::optional<base::Error> failure_of(const base::Result<T>& outcome) {
    if (outcome.ok()) return std::nullopt;
    return outcome.error();
}

// record_pass_outcome on `blocking`. The job works on a copy of the photo (a cancelled
// scan does not wait for it, and may free the caller's record meanwhile); the photo's new
// status is taken over once the job is done.
boost::asio::awaitable<base::Result<void>> record_pass_outcome_off_thread(
    base::BlockingPool& blocking, ::tavo::db::ConnectionPool pool, data::Asset& asset,
    AssetStatus bit, std::optional<base::Error> failure) {
    auto record_job = [pool = std::move(pool), record = asset, bit,
                       failure = std::move(failure)]() mutable -> base::Result<AssetStatus> {
        TAVO_TRY_VOID(record_pass_outcome(pool, record, bit, failure ? &*failure : nullptr));
        return record.status;
    };
    auto recorded =
        co_await base::run_blocking(blocking, std::move(record_job), "record_pass_outcome");
    if (!recorded.ok()) co_return std::move(recorded).error();
    asset.status = *recorded;
    co_return base::ok();
}

// After a permanent failure of the preview read: COMPLETED_WITH_ERROR, unless the photo
// was deleted meanwhile. A missing connection for the write is the stage's error then.
base::Result<void> record_unreadable_preview(const ScanContext& context, data::Asset& asset,
                                             const base::Error& failure) {
    if (asset_was_deleted(context, asset.id, failure)) return {};
    asset.status = AssetStatus::COMPLETED_WITH_ERROR;
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok()) return std::move(conn).error().context("Failed to connect to database");
    write_status(**conn, asset);
    return {};
}

}  // namespace

AssetScanServices AssetScanServices::standard() {
    // Shared by every photo scan of the process.
    const auto blocking = photo_scan_blocking_pool();
    return AssetScanServices{blocking, build_ml_passes(blocking),
                             std::shared_ptr<cache::AssetDataCache>(
                                 std::shared_ptr<void>(), &cache::AssetDataCache::shared())};
}

FailureClass classify_failure(const base::Error& error) {
    if (error.find_kind<image::PreviewConversionError>() != nullptr) return FailureClass::Permanent;
    for (const base::Error* link = &error; link != nullptr; link = link->cause()) {
        if (const auto* decoding = link->kind<jaypeg::DecompressError>())
            return class_of(*decoding);
        if (const auto* encoding = link->kind<jaypeg::CompressError>()) return class_of(*encoding);
    }
    return FailureClass::Passing;
}

void write_status(::tavo::db::Connection& conn, const data::Asset& asset) {
    auto written = query::assets::update_scan_status(conn, asset.id, asset.status);
    if (!written.ok()) {
        TAVO_WARN(kAssetTarget, "Failed to update status of asset: {}, error: {}", display(asset),
                  std::move(written).error().context("Failed to update status of asset").chain());
    }
}

void record_failed_pass(::tavo::db::Connection& conn, data::Asset& asset,
                        const base::Error& failure) {
    if (asset_was_deleted(conn, asset.id, failure)) {
        TAVO_DEBUG(kAssetTarget,
                   "Skipping ML analysis result for asset {} — deleted during the scan",
                   asset.id.to_simple());
        return;
    }
    TAVO_WARN(kAssetTarget, "Failed to perform ML analysis for asset {}, error: {}",
              asset.id.to_simple(), failure.long_form());
    asset.status = classify_failure(failure) == FailureClass::Permanent
                       ? AssetStatus::COMPLETED_WITH_ERROR
                       : AssetStatus::UNDEFINED;
    write_status(conn, asset);
}

boost::asio::awaitable<base::Result<void>> try_scan_metadata(const ScanContext& context,
                                                             const AssetScanServices& services,
                                                             data::AssetGroup& group) {
    data::Asset& asset = group.asset;
    // The record as read from the database, before the file adds to it: the write leaves
    // alone a label, rating, rotation or pick the user stored since.
    data::Asset as_read = asset;
    // The XMP the photo is read without, and why, goes in its event as well as the log: a
    // client can say why a rating another program set does not show.
    meta::XmpNotRead xmp_not_read;
    auto reading = meta::initialize_asset(*services.blocking, asset, group.files, &xmp_not_read);
    auto read = co_await std::move(reading);
    if (!read.ok()) {
        co_return std::move(read).error().context(
            fmt::format("Metadata scanning failed for asset {}", display(asset)));
    }
    asset.status |= AssetStatus::METADATAREAD;

    auto write_job = [pool = context.pool, record = asset,
                      read = std::move(as_read)]() mutable -> base::Result<void> {
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context("Failed to connect to database");
        auto updated = query::assets::update_metadata(**conn, record, &read);
        if (!updated.ok()) {
            return std::move(updated).error().context(
                fmt::format("Failed to update asset {}", display(record)));
        }
        return {};
    };
    auto writing = base::run_blocking(*services.blocking, std::move(write_job), "update_asset");
    auto written = co_await std::move(writing);
    if (!written.ok()) co_return std::move(written).error();

    notify_status(context, asset, xmp_not_read);
    co_return base::ok();
}

boost::asio::awaitable<base::Result<void>> run_ml_stage(std::shared_ptr<const ScanContext> context,
                                                        const AssetScanServices& services,
                                                        data::AssetGroup& group,
                                                        bool sample_member) {
    data::Asset& asset = group.asset;
    // (sic): the message has always read so, and log searches rely on it.
    TAVO_INFO(kAssetTarget, "Stating ML scan to find faces and scene for {}", display(asset));

    auto file_job = [files = group.files] { return image_file_on_disk(files); };
    auto checking = base::run_blocking(*services.blocking, std::move(file_job), "asset_files");
    auto available = co_await std::move(checking);
    if (!available.ok() || !*available) {
        co_return base::Error("Asset is not available on the filesystem");
    }

    auto settling = ensure_scan_models(context);
    co_await std::move(settling);

    if (!context->engine) co_return base::Error("No inference engine is configured for the scan");
    auto waiting = ml::wait_for(*context->engine);
    auto engine = co_await std::move(waiting);
    // The engine is built once at start-up; a build that ended without one leaves nothing
    // any scan could run on.
    if (!engine.ok()) throw std::runtime_error(engine.error().chain());

    // A pass that cannot run for a missing model would only throw the preview away: the
    // photo keeps its status and nothing is read.
    if (auto missing = services.passes->missing_model(**engine)) co_return std::move(*missing);

    std::optional<cache::JpegBytes> cached;
    if (services.image_cache) {
        auto peeking = services.image_cache->peek(asset, std::nullopt);
        cached = co_await std::move(peeking);
    }
    if (!cached) {
        TAVO_DEBUG(kAssetTarget, "load_jpeg_data advance_asset_state {}", asset.path);
        auto loading = image::load_jpeg_data(
            *services.blocking, image::JpegFileSet::unstyled_files(group, group.files));
        auto loaded = co_await std::move(loading);
        if (!loaded.ok()) {
            base::Error failure = std::move(loaded).error();
            if (classify_failure(failure) == FailureClass::Permanent) {
                // The job works on copies (a cancelled scan does not wait for it) and hands
                // the photo's new status back.
                auto record_job = [context, record = asset,
                                   cause = failure]() mutable -> base::Result<AssetStatus> {
                    TAVO_TRY_VOID(record_unreadable_preview(*context, record, cause));
                    return record.status;
                };
                auto recording = base::run_blocking(*services.blocking, std::move(record_job),
                                                    "record_unreadable_preview");
                auto recorded = co_await std::move(recording);
                if (!recorded.ok()) co_return std::move(recorded).error();
                asset.status = *recorded;
            }
            co_return failure;
        }
        cached = std::move(loaded).value();
    }
    if (cached->empty())
        co_return base::Error::format("Asset {} has no image data", display(asset));
    PreviewJpeg preview = std::make_shared<const std::vector<std::uint8_t>>(std::move(*cached));
    cached.reset();

    // The subject-and-scene pass. It holds the only reference to the preview, and hands it
    // back only when the face-assessment pass reads it: a large photo's file is let go as
    // soon as its faces are found, not kept through both passes.
    const auto subjects_started = Clock::now();
    SharedPassDecode decode;
    PreviewJpeg kept_preview;
    auto finding = services.passes->find_subjects_and_scene(
        context, *engine, asset, std::move(preview), sample_member, &decode, &kept_preview);
    auto found = co_await std::move(finding);
    // A pass that could not run for a missing model changed nothing: the photo's status
    // stays as it was, neither failed nor advanced.
    if (!found.ok() && is_model_unavailable(found.error())) co_return std::move(found).error();
    {
        auto recorded = co_await record_pass_outcome_off_thread(
            *services.blocking, context->pool, asset, AssetStatus::FACES_FOUND_AND_SCENE_ASSESSED,
            failure_of(found));
        if (!recorded.ok()) co_return std::move(recorded).error();
    }
    TAVO_INFO(kAssetTarget, "Finished ML scan to find faces for {} in {}ms", asset.id.to_simple(),
              millis_since(subjects_started));
    if (!found.ok()) co_return std::move(found).error();
    std::vector<DetectedFace> faces = std::move(found).value();
    notify_status(*context, asset);

    // The subject pass lets the file go once nothing it knew of reads it again. Learn-to-rank
    // switched on since then, with none of the pass's pixels to rank, reads the file once
    // more (from the page cache, as a rule) rather than every photo keeping its file between
    // the passes in case it is.
    if (kept_preview == nullptr &&
        context->flags.snapshot().has_kind(feature_flags::FeatureFlagKind::Learn2Rank)) {
        const bool ranked_from_pass =
            decode != nullptr && (decode->at_target(kLearnToRankDecodeTarget) != nullptr ||
                                  decode->ranking_photo() != nullptr);
        if (!ranked_from_pass) {
            auto again = image::load_jpeg_data(
                *services.blocking, image::JpegFileSet::unstyled_files(group, group.files));
            auto read = co_await std::move(again);
            if (read.ok() && !read->empty()) {
                kept_preview = std::make_shared<const std::vector<std::uint8_t>>(std::move(*read));
            } else {
                TAVO_WARN(kAssetTarget, "learn2rank: could not read {} again: {}", display(asset),
                          read.ok() ? std::string("no image data") : read.error().message());
            }
        }
    }

    // The face-assessment pass, with the faces the first pass found.
    TAVO_INFO(kAssetTarget, "Starting ML scan to assess faces for {}", display(asset));
    const auto faces_started = Clock::now();
    auto assessing = services.passes->assess_faces_and_main_subject(
        context, *engine, asset, std::move(kept_preview), std::move(faces), std::move(decode));
    auto assessed = co_await std::move(assessing);
    {
        auto recorded = co_await record_pass_outcome_off_thread(*services.blocking, context->pool,
                                                                asset, AssetStatus::FACES_ASSESSED,
                                                                failure_of(assessed));
        if (!recorded.ok()) co_return std::move(recorded).error();
    }
    TAVO_INFO(kAssetTarget, "Finished ML scan to assess faces in {}ms for {}",
              millis_since(faces_started), display(asset));
    if (!assessed.ok()) co_return std::move(assessed).error();
    notify_status(*context, asset);
    co_return base::ok();
}

}  // namespace tavo::engine::scan::asset
