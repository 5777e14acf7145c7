/*
 * Runs a fixed chain of cloud requests in which later steps use the ids returned by earlier ones:
 * the save product id leads to the save source, both lead to the asset location, and the project's
 * version id goes into the sharelink. The results gather in one CorrectionProject, which is
 * returned when the last request succeeds. Any failure ends the chain at once and returns the
 * error in its place.
 */
#include "edit/training/project_setup.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"

namespace tavo::edit::training {
namespace {

using base::Result;

// The engine's own save source of the save product: found again by its exact name and
// kind, else made with a device of its own.
boost::asio::awaitable<Result<base::Uuid>> save_source(const cloud::CloudApi& cloud,
                                                       base::Uuid save_id) {
    // Looking first lets later runs reuse the same source instead of adding another one each time.
    auto sources = co_await cloud.get_save_sources(save_id);
    if (!sources.ok()) co_return std::move(sources).error();
    // Name and kind must both match, so a source with the same name but another kind is passed
    // over. With several matches the first one listed is used.
    const auto found = std::find_if(sources->begin(), sources->end(), [](const auto& source) {
        return source.name == kSaveSourceName && source.kind == kSaveSourceKind;
    });
    if (found != sources->end()) co_return found->id;
    auto device = co_await cloud.create_save_device(save_id, kSaveDeviceName, kSaveDeviceKind);
    if (!device.ok()) co_return std::move(device).error();
    auto source = co_await cloud.create_save_source(save_id, kSaveSourceName, kSaveSourceKind);
    if (!source.ok()) co_return std::move(source).error();
    // The device and the source are created separately, so this request is what ties them
    // together; it needs both ids.
    std::vector<base::Uuid> devices{*device};
    auto attached = co_await cloud.update_save_source_devices(save_id, *source, std::move(devices));
    if (!attached.ok()) co_return std::move(attached).error();
    co_return *source;
}

}  // namespace

cloud::Asset training_asset_record(const TrainingFile& file) {
    cloud::Asset asset;
    asset.id = file.asset_id();
    asset.mimetype = "image/x-adobe-dng";
    // Just the last path component goes to the cloud: "/photos/trip/a.nef" is sent as "a.nef". The
    // name keeps the source's extension although the media type is DNG.
    asset.name = file.source.file_path.filename().string();
    // The parentheses matter: they ask for 32 characters of '0', while braces would build a
    // two-character string from the values 32 and '0'.
    asset.hash = std::string(32, '0');
    return asset;
}

// The parameters are taken by value so that the coroutine owns them across its suspensions; the
// shared pointer keeps the cloud client alive until the last request.
boost::asio::awaitable<Result<CorrectionProject>> prepare_correction_project(
    std::shared_ptr<const cloud::CloudApi> cloud, base::Uuid account_id, base::Uuid project_id,
    cloud::TrainingType training_type, std::vector<TrainingFile> files) {
    const std::string style = project_id.to_hyphenated();
    CorrectionProject out;

    auto save_id = co_await cloud->get_account_product_id(account_id, cloud::ProductKind::Save);
    if (!save_id.ok())
        co_return std::move(save_id).error().context("Failed to get save product ID");
    out.save_product_id = *save_id;

    auto detail = co_await cloud->get_select_project(project_id);
    if (!detail.ok()) co_return std::move(detail).error().context("Failed to get project detail");
    cloud::Preset project = std::move(*detail);
    if (project.select_info) project.select_info->training_type = training_type;
    // The update is filled from the project just read, so its lock, corrections flag and project
    // info go back with the values they had.
    cloud::SelectProjectUpdate update;
    update.locked = project.locked;
    update.allow_corrections = project.allow_corrections;
    update.select_info = project.select_info;
    update.project_info = project.project_info;
    auto written = co_await cloud->update_select_project(project_id, std::move(update));
    if (!written.ok()) {
        co_return std::move(written).error().context("Failed to update project training type");
    }
    // What is kept is the service's answer to the write, not the copy read before it; the
    // sharelink below takes its version id from here.
    out.project = std::move(*written);

    auto source = co_await save_source(*cloud, out.save_product_id);
    if (!source.ok()) {
        co_return std::move(source).error().context("Failed to create save source for 'Edit'");
    }

    auto location = co_await cloud->create_save_asset_location(out.save_product_id, *source,
                                                               kAssetLocationName);
    if (!location.ok())
        co_return std::move(location).error().context("Failed to create asset location");
    out.asset_location_id = *location;

    // The list holds the new location alone; locations the project had before are not read or
    // carried over.
    std::vector<base::Uuid> only_new{*location};
    auto locations =
        co_await cloud->update_project_asset_locations(project_id, std::move(only_new));
    if (!locations.ok()) {
        co_return std::move(locations).error().context("Failed to update project asset locations");
    }

    // Splits the files into requests of at most kAssetsPerRequest. With 2500 files the ranges are
    // 0 to 1000, 1000 to 2000 and 2000 to 2500; exactly 1000 files make one request, and an empty
    // list makes none.
    for (std::size_t start = 0; start < files.size(); start += kAssetsPerRequest) {
        const std::size_t end = std::min(files.size(), start + kAssetsPerRequest);
        std::vector<cloud::Asset> chunk;
        chunk.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) chunk.push_back(training_asset_record(files[i]));
        TAVO_INFO(kStyleTarget, "Adding {} assets to style {}", chunk.size(), style);
        // The records must be copied before the request, because the chunk is moved into it.
        out.registered_assets.insert(out.registered_assets.end(), chunk.begin(), chunk.end());
        auto added = co_await cloud->add_asset_location_assets(*location, std::move(chunk));
        if (!added.ok())
            co_return std::move(added).error().context("Failed to add asset location assets");
    }

    TAVO_INFO(kStyleTarget, "Creating new sharelink for style {}", style);
    const base::Uuid version_id = out.project.version_id;
    // Falls back to the id the caller passed when the answer to the write carries a nil id.
    const base::Uuid written_id = out.project.id.is_nil() ? project_id : out.project.id;
    // Comes after the files are registered, since the sharelink's status is what later names the
    // ones still required.
    auto sharelink = co_await cloud->create_project_sharelink(written_id, version_id);
    if (!sharelink.ok())
        co_return std::move(sharelink).error().context("Failed to create sharelink");
    out.sharelink_id = *sharelink;
    TAVO_INFO(kStyleTarget, "Sharelink {} created", out.sharelink_id.to_hyphenated());
    co_return out;
}

}  // namespace tavo::edit::training
