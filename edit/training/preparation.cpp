/*
 * Works out which training files of a style still have to be uploaded and hands them to the upload
 * stage. The manifest is built on the blocking pool; the cloud calls then run in this coroutine.
 * Files whose ids are already stored in the project's asset locations are dropped, a correction
 * project is made for the rest, and its status names the assets the service requires. The steps
 * run strictly in order, because each needs the result of the one before, and the first error ends
 * the whole run before the upload is called.
 */
#include "edit/training/preparation.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavo::edit::training {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

// The manifest job's own result, so that a job that never returned is told apart from one
// that failed.
struct ManifestOutcome {
    Result<std::vector<TrainingFile>> files;
};

// Wraps one listing's result, so that a listing that failed is told apart from a channel that gave
// nothing.
struct Listed {
    Result<std::vector<cloud::Asset>> assets;
};

// The assets of every asset location, at most 10 listings at a time; the first failure ends
// the listing.
boost::asio::awaitable<Result<std::vector<cloud::Asset>>> list_location_assets(
    std::shared_ptr<const cloud::CloudApi> cloud, base::Uuid save_id,
    std::vector<cloud::AssetLocationInfo> locations) {
    const auto ex = co_await boost::asio::this_coro::executor;
    // Without a bound, a finished listing can hand in its result at once and never has to wait for
    // this coroutine to read.
    auto [tx, rx] = base::mpsc::unbounded<Listed>();
    std::vector<cloud::Asset> assets;
    // These two counters are touched by this coroutine alone; the listing tasks report through the
    // channel, so no lock is needed.
    std::size_t next = 0;
    std::size_t running = 0;
    auto start_next = [&] {
        // Everything is captured by value, including the owning cloud pointer. After an early
        // failure this coroutine is gone while listings still run, and a reference into it would
        // dangle.
        auto body = [cloud, save_id, location = locations[next].id,
                     tx]() mutable -> boost::asio::awaitable<void> {
            auto listed = co_await cloud->get_save_assets(save_id, location);
            tx.try_send(Listed{std::move(listed)});
        };
        (void)base::spawn_task(ex, std::move(body), "asset location listing");
        ++next;
        ++running;
    };
    while (next < locations.size() && running < kAssetListingsInFlight) start_next();
    // With 25 locations, 10 listings start at once and each result lets one more begin, until the
    // last 10 drain. Without locations nothing starts and the result is an empty list.
    while (running != 0) {
        auto got = co_await base::async_recv(rx);
        if (!got.ok()) co_return Error("Asset location listing ended without its results");
        --running;
        auto listed = std::move(got).value();
        // Listings still running are left to end on their own; their results go with the
        // channel.
        if (!listed.assets.ok()) {
            co_return std::move(listed.assets)
                .error()
                .context("Failed to list asset location assets");
        }
        // Assets arrive in the order in which listings finish, not in the order of the locations.
        // The comparison by id that follows does not depend on it.
        for (auto& asset : *listed.assets) assets.push_back(std::move(asset));
        // Started before the loop condition is tested again, so the count cannot reach zero while
        // locations are still waiting.
        if (next < locations.size()) start_next();
    }
    co_return assets;
}

std::string assets_debug_text(const std::vector<cloud::Asset>& assets) {
    std::string text = "[";
    for (const auto& asset : assets) {
        // A length above 1 means that something follows the opening bracket, so a comma goes
        // between entries and an empty list reads "[]".
        if (text.size() > 1) text += ", ";
        text += fmt::format("Asset {{ id: {}, mimetype: {}, name: {} }}", asset.id.to_hyphenated(),
                            base::debug_quoted(asset.mimetype), base::debug_quoted(asset.name));
    }
    return text + "]";
}

// The references stay valid because the caller awaits this coroutine on the spot. The shared
// pointer comes along for the listing tasks, which may outlive it.
boost::asio::awaitable<Result<std::vector<TrainingFile>>> files_not_in_cloud(
    const cloud::CloudApi& cloud, std::shared_ptr<const cloud::CloudApi> shared,
    const StyleTrainingRequest& request, std::vector<TrainingFile> files) {
    const std::string style = request.style_id.to_hyphenated();
    auto locations = co_await cloud.get_project_asset_locations(request.project_id);
    if (!locations.ok()) {
        co_return std::move(locations).error().context("Failed to list project asset locations");
    }
    auto save_id =
        co_await cloud.get_account_product_id(request.account_id, cloud::ProductKind::Save);
    if (!save_id.ok())
        co_return std::move(save_id).error().context("Failed to get save product ID");
    TAVO_INFO(kOperatorTarget, "Fetching assets for {} asset locations", locations->size());
    auto assets = co_await list_location_assets(std::move(shared), *save_id, std::move(*locations));
    if (!assets.ok()) {
        co_return std::move(assets).error().context("Failed to fetch style location assets");
    }
    TAVO_INFO(kOperatorTarget, "Found {} existing asset location assets for style {}",
              assets->size(), style);
    TAVO_DEBUG(kOperatorTarget, "style location assets {}", assets_debug_text(*assets));
    // Has to come before the loop below, which moves files out of the list and leaves their
    // contents unspecified.
    const auto existing = identify_existing_assets(files, *assets);
    std::vector<TrainingFile> missing;
    for (auto& file : files) {
        if (!existing.contains(file.asset_id())) missing.push_back(std::move(file));
    }
    // Moving elements out does not shorten the vector, so its size is still the full count. Of 50
    // files with 38 missing, this reports 12 skipped.
    TAVO_INFO(kOperatorTarget, "Skipping {} of {} training data for upload to style {}",
              files.size() - missing.size(), files.size(), style);
    co_return missing;
}

}  // namespace

// Only ids are compared, so a stored asset counts as the same file whatever its name or type. The
// sets also fold repeated ids into one.
std::unordered_set<base::Uuid> identify_existing_assets(const std::vector<TrainingFile>& files,
                                                        const std::vector<cloud::Asset>& assets) {
    const base::log::Span span(base::log::Level::Info, kOperatorTarget, "identify_existing_assets");
    std::unordered_set<base::Uuid> prepared;
    prepared.reserve(files.size());
    for (const auto& file : files) prepared.insert(file.asset_id());
    std::unordered_set<base::Uuid> stored;
    stored.reserve(assets.size());
    for (const auto& asset : assets) stored.insert(asset.id);
    // The intersection, walking the smaller set.
    const auto& walked = stored.size() < prepared.size() ? stored : prepared;
    // Must test the same condition as the line above. If the two differed, both names could mean
    // one set, and each of its ids would look as if it were stored.
    const auto& other = stored.size() < prepared.size() ? prepared : stored;
    std::unordered_set<base::Uuid> existing;
    for (const auto& id : walked) {
        if (other.contains(id)) existing.insert(id);
    }
    return existing;
}

boost::asio::awaitable<Result<void>> prepare_style_training_data(
    std::shared_ptr<const cloud::CloudApi> cloud, std::shared_ptr<base::BlockingPool> blocking,
    StyleTrainingRequest request, TrainingUploadStage upload) {
    const std::string style = request.style_id.to_hyphenated();
    TAVO_INFO(kOperatorTarget, "Preparing training data DNG files for style {}", style);

    // The job runs on another thread, so it owns copies of what it needs, and the request stays
    // usable here afterwards. The catalog map is computed now, before the job is handed over.
    auto job = [manifest = training_assets_manifest_path(request.workspace, request.style_id),
                style_id = request.style_id, lrcats = request.lrcats,
                catalogs = training_catalog_map(request.lrcats, request.derived_data_dir)]() {
        return ManifestOutcome{
            build_training_assets_manifest(manifest, style_id, lrcats, catalogs)};
    };
    auto joined =
        co_await base::run_blocking(*blocking, std::move(job), "build training assets manifest");
    // A placeholder that each of the three branches below replaces: the job did not come back, it
    // came back with an error, or it brought the files.
    Result<std::vector<TrainingFile>> built = Error("");
    if (!joined.ok()) {
        built = std::move(joined).error().context(
            "Failed to join background task for building training assets manifest");
    } else if (!joined->files.ok()) {
        built =
            std::move(joined->files).error().context("Failed to build training assets manifest");
    } else {
        built = std::move(joined->files);
    }
    if (!built.ok()) {
        co_return std::move(built).error().context(
            "Failed to collect training data to be added to style");
    }
    TAVO_INFO(kOperatorTarget, "Training proposed on {} files", built->size());

    auto missing = co_await files_not_in_cloud(*cloud, cloud, request, std::move(*built));
    if (!missing.ok()) {
        co_return std::move(missing).error().context(
            "Failed to reconcile training data with style assets");
    }

    // An empty list is not a special case: the project is still prepared and the upload stage
    // still called.
    auto project = co_await prepare_correction_project(
        cloud, request.account_id, request.project_id, cloud::TrainingType::Full, *missing);
    if (!project.ok()) co_return std::move(project).error();

    // Needs the sharelink id of the project just prepared, so it cannot be asked for earlier.
    auto status =
        co_await cloud->get_project_sharelink_status(request.project_id, project->sharelink_id);
    if (!status.ok()) co_return std::move(status).error();

    std::unordered_set<base::Uuid> required;
    for (const auto& asset : status->required_assets) required.insert(asset.asset_id);
    TrainingUploadTarget target;
    // A file goes on only if it is both missing from the cloud and required by the service. With
    // 38 missing and 30 of those required, 30 are handed over.
    for (auto& file : *missing) {
        if (required.contains(file.asset_id())) target.files.push_back(std::move(file));
    }
    target.project = std::move(*project);
    // The status moves on whole, so the upload stage sees the complete list of required assets,
    // even those without a file in this target.
    target.status = std::move(*status);
    // The upload's own result becomes the result of the whole preparation.
    co_return co_await upload(std::move(target));
}

}  // namespace tavo::edit::training
