/*
 * Stands in for CloudApi without any network. A test fills in the public fields, runs the code
 * under test against the object and then reads back what happened through the getters. A scripted
 * operation first records its name, then either refuses or answers from the fields; those that
 * answer "not scripted" return without being recorded. The operations are const, as the interface
 * demands, so what they record is mutable and guarded by one mutex, apart from two atomic
 * counters. The set-up fields are mostly read without that mutex, so they should be filled in
 * before calls start.
 */
#pragma once
// An in-process cloud service for the training tests: it records the name of every
// operation in the order the code called it, answers the style set-up and asset operations
// from the state the test gives it, fails the operation it is told to, and refuses the rest.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud/cloud_api.hpp"

namespace tavo::cloud::testing {

// Operations largely ignore the ids they are given. A test that cares about arguments has to use a
// getter that keeps them, such as added() or set_locations(), because calls() holds names alone.
class RecordingCloud final : public CloudApi {
  public:
    // What the service holds.
    base::Uuid save_id = base::Uuid::new_v4();
    std::vector<SourceInfo> sources;
    // Returned as it stands by get_select_project. An update does not change it, so a later read
    // gives the original again.
    Preset project;
    std::vector<AssetLocationInfo> project_locations;
    // A location without an entry here answers with an empty list, not with an error.
    std::map<base::Uuid, std::vector<Asset>> location_assets;  // by asset location
    // The assets the new sharelink requires; unset: every asset added in this set-up.
    std::optional<std::vector<base::Uuid>> required;
    // The asset id is appended directly, so a replacement needs its own trailing slash.
    std::string upload_base = "https://uploads.example/";
    // The operation that fails, and how long each asset listing takes.
    std::optional<std::string> fail;
    // Refuses the listing of single locations. Setting fail to "get_save_assets" has no effect,
    // because that operation records its name without consulting fail.
    std::set<base::Uuid> failing_locations;
    // At zero a listing runs through without suspending, so listings on one thread never overlap
    // and the peak count stays at 1. A test of parallel listing needs a delay above zero.
    std::chrono::milliseconds listing_delay{0};
    // What each status request answers, in order, before `required_now` or `required` takes
    // over.
    mutable std::deque<std::vector<base::Uuid>> status_script;
    // Asked anew on each status request once the script is used up, so the answer can change as
    // the set-up proceeds.
    std::function<std::vector<base::Uuid>()> required_now;
    // Clustering: the id of a posted task, and what each status request of it answers given
    // the items posted (none: HTTP 404). Unset: every request fails.
    base::Uuid clustering_task_id = base::Uuid::new_v4();
    // The poll number starts at 0 and counts the requests that reach this function. It is not
    // reset when another task is posted.
    std::function<std::optional<XmpClusteringTask>(int poll, const std::vector<XmpClusterItem>&)>
        on_clustering_poll;
    // Style creation: the creation (counted from 0) that fails, if any.
    std::optional<int> failing_creation;

    // What the code did.
    [[nodiscard]] std::vector<std::string> calls() const {
        // Returns a copy made under the lock, so a test may look at it while other threads are
        // still recording.
        std::lock_guard lock(mu_);
        return calls_;
    }
    // One entry for each successful call, so a test can see how the assets were split into chunks
    // as well as which were sent.
    [[nodiscard]] std::vector<std::vector<Asset>> added() const {
        std::lock_guard lock(mu_);
        return added_;
    }
    // Holds just the latest update, and stays empty if the update was refused.
    [[nodiscard]] std::optional<SelectProjectUpdate> last_update() const {
        std::lock_guard lock(mu_);
        return update_;
    }
    [[nodiscard]] std::vector<base::Uuid> set_locations() const {
        std::lock_guard lock(mu_);
        return set_locations_;
    }
    // The highest number of asset listings that were in progress at the same moment.
    [[nodiscard]] int most_listings_at_once() const { return most_listings_; }
    [[nodiscard]] std::vector<XmpClusterItem> posted_items() const {
        std::lock_guard lock(mu_);
        return posted_;
    }
    // The names of the styles created, in order.
    [[nodiscard]] std::vector<std::string> created_styles() const {
        std::lock_guard lock(mu_);
        return created_;
    }
    [[nodiscard]] std::vector<Asset> removed_assets() const {
        std::lock_guard lock(mu_);
        return removed_;
    }
    // These ids are fixed for the life of the object, so creating twice returns the same id. A
    // test can compare against them or set its own beforehand.
    base::Uuid created_location = base::Uuid::new_v4();
    base::Uuid created_sharelink = base::Uuid::new_v4();
    base::Uuid created_source = base::Uuid::new_v4();
    base::Uuid created_device = base::Uuid::new_v4();

    [[nodiscard]] std::string authorization_header() const override { return "Bearer tok"; }

    Awaitable<base::Result<base::Uuid>> get_account_product_id(base::Uuid,
                                                               ProductKind) const override {
        // The pattern of the scripted operations: failed() comes first, so a refused call is
        // recorded too.
        if (failed("get_account_product_id")) co_return base::Error("no save product");
        co_return save_id;
    }
    Awaitable<base::Result<std::vector<AssetLocationInfo>>> get_project_asset_locations(
        base::Uuid) const override {
        if (failed("get_project_asset_locations")) co_return base::Error("listing refused");
        co_return project_locations;
    }
    Awaitable<base::Result<std::vector<Asset>>> get_save_assets(base::Uuid,
                                                                base::Uuid space) const override {
        record("get_save_assets");
        const int now = ++listings_;
        int seen = most_listings_.load();
        // Raises the peak to now unless it is already that high. When the exchange fails it loads
        // the current peak into seen, and the loop then decides again, so two listings starting
        // together cannot overwrite a higher value with a lower one. If starts bring the count to
        // 1, 2 and 3, the peak ends at 3 and stays there as they finish.
        while (now > seen && !most_listings_.compare_exchange_weak(seen, now)) {
        }
        if (listing_delay.count() > 0) {
            // Waits on the coroutine's own executor, so the thread is free to start other listings
            // in the meantime; that is what makes them overlap.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                            listing_delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Counted down before the refusal below, so a failing location does not leave the count
        // too high.
        --listings_;
        if (failing_locations.contains(space)) co_return base::Error("location listing refused");
        const auto found = location_assets.find(space);
        co_return found == location_assets.end() ? std::vector<Asset>{} : found->second;
    }
    Awaitable<base::Result<Preset>> get_select_project(base::Uuid) const override {
        if (failed("get_select_project")) co_return base::Error("no such project");
        co_return project;
    }
    Awaitable<base::Result<Preset>> update_select_project(
        base::Uuid, SelectProjectUpdate update) const override {
        if (failed("update_select_project")) co_return base::Error("update refused");
        // The answer is a copy of project with the new select_info put in if the update has one.
        // Other parts of the update can be seen only through last_update().
        Preset written = project;
        {
            std::lock_guard lock(mu_);
            update_ = update;
        }
        if (update.select_info) written.select_info = update.select_info;
        co_return written;
    }
    Awaitable<base::Result<std::vector<SourceInfo>>> get_save_sources(base::Uuid) const override {
        if (failed("get_save_sources")) co_return base::Error("sources refused");
        co_return sources;
    }
    Awaitable<base::Result<base::Uuid>> create_save_device(base::Uuid, std::string,
                                                           std::string) const override {
        if (failed("create_save_device")) co_return base::Error("device refused");
        co_return created_device;
    }
    Awaitable<base::Result<base::Uuid>> create_save_source(base::Uuid, std::string,
                                                           std::string) const override {
        if (failed("create_save_source")) co_return base::Error("source refused");
        co_return created_source;
    }
    Awaitable<base::Result<void>> update_save_source_devices(
        base::Uuid, base::Uuid, std::vector<base::Uuid>) const override {
        // The ids are dropped; a test can tell that the devices were linked, but not which ones.
        if (failed("update_save_source_devices")) co_return base::Error("devices refused");
        co_return base::Result<void>();
    }
    Awaitable<base::Result<base::Uuid>> create_save_asset_location(base::Uuid, base::Uuid,
                                                                   std::string) const override {
        if (failed("create_save_asset_location")) co_return base::Error("location refused");
        co_return created_location;
    }
    Awaitable<base::Result<void>> update_project_asset_locations(
        base::Uuid, std::vector<base::Uuid> ids) const override {
        if (failed("update_project_asset_locations")) co_return base::Error("locations refused");
        // Taken only after failed() has returned, because failed() locks the same mutex and
        // std::mutex must not be locked twice by one thread. The other operations that store
        // something keep this order as well.
        std::lock_guard lock(mu_);
        // Replaces the earlier list, whereas added assets pile up from call to call.
        set_locations_ = ids;
        co_return base::Result<void>();
    }
    Awaitable<base::Result<void>> add_asset_location_assets(
        base::Uuid, std::vector<Asset> assets) const override {
        if (failed("add_asset_location_assets")) co_return base::Error("assets refused");
        std::lock_guard lock(mu_);
        added_.push_back(std::move(assets));
        co_return base::Result<void>();
    }
    Awaitable<base::Result<base::Uuid>> create_project_sharelink(base::Uuid,
                                                                 base::Uuid) const override {
        if (failed("create_project_sharelink")) co_return base::Error("sharelink refused");
        co_return created_sharelink;
    }
    // Chooses the required assets from the first source that applies: the next entry of
    // status_script, then required_now, then required, and finally every asset added so far. The
    // server status is left at its default.
    Awaitable<base::Result<SharelinkStatus>> get_project_sharelink_status(
        base::Uuid, base::Uuid sharelink) const override {
        if (failed("get_project_sharelink_status")) co_return base::Error("status refused");
        SharelinkStatus status;
        status.id = sharelink;
        std::vector<base::Uuid> ids;
        // A flag is needed because an empty list is a valid scripted answer, meaning nothing is
        // required any more. Testing ids for emptiness would fall through to the next source.
        bool scripted = false;
        {
            std::lock_guard lock(mu_);
            // Each entry serves one request. With two entries the third request is the first to
            // reach required_now or required.
            if (!status_script.empty()) {
                ids = std::move(status_script.front());
                status_script.pop_front();
                scripted = true;
            }
        }
        // The test's own answer may look at the fake, so it is asked without the lock.
        if (!scripted && required_now) {
            ids = required_now();
            scripted = true;
        }
        if (!scripted) {
            std::lock_guard lock(mu_);
            // Set but empty means that no asset is required; only an unset value falls back to the
            // added ones.
            if (required) {
                ids = *required;
            } else {
                // Joins the chunks in the order they were added. An asset added twice is listed
                // twice.
                for (const auto& chunk : added_) {
                    for (const auto& asset : chunk) ids.push_back(asset.id);
                }
            }
        }
        for (const auto& id : ids) {
            SharelinkRequiredAsset asset;
            asset.asset_id = id;
            asset.upload_url = boost::urls::url(upload_base + id.to_hyphenated());
            status.required_assets.push_back(std::move(asset));
        }
        co_return status;
    }

    Awaitable<base::Result<AccountResponse>> get_account() const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<ProductMap>> get_account_products(base::Uuid) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<void>> delete_save_source(base::Uuid) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<void>> delete_asset_location(base::Uuid) const override {
        if (failed("delete_asset_location")) co_return base::Error("location deletion refused");
        co_return base::Result<void>();
    }
    Awaitable<base::Result<std::vector<Preset>>> get_select_projects(base::Uuid) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<Preset>> create_select_project(
        base::Uuid, std::optional<base::Uuid>, std::string name,
        std::optional<PresetType>) const override {
        record("create_select_project");
        std::lock_guard lock(mu_);
        // The counter moves only while failing_creation is set. With it set to 1, the first call
        // compares 1 with 0 and succeeds, the second compares 1 with 1 and is refused, and the
        // third compares 1 with 2 and succeeds again.
        if (failing_creation && *failing_creation == creations_++) {
            co_return base::Error("creation refused");
        }
        // Copied here because the name is moved into the preset below. A refused creation never
        // gets this far, so it shows in calls() but not in created_styles().
        created_.push_back(name);
        Preset made;
        // New ids for each style, so several styles made in one run can be told apart.
        made.id = base::Uuid::new_v4();
        made.version_id = base::Uuid::new_v4();
        made.name = std::move(name);
        co_return made;
    }
    Awaitable<base::Result<void>> delete_select_project(base::Uuid) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<XmpClusteringTask>> post_new_clustering_task(
        base::Uuid, std::vector<XmpClusterItem> items, PresetType) const override {
        if (failed("post_new_clustering_task")) co_return base::Error("post refused");
        std::lock_guard lock(mu_);
        // Kept for the status requests, which hand these items to on_clustering_poll. A second
        // post replaces them.
        posted_ = std::move(items);
        XmpClusteringTask task;
        task.id = clustering_task_id;
        co_return task;
    }
    Awaitable<base::Result<std::optional<XmpClusteringTask>>> get_clustering_task(
        base::Uuid, base::Uuid) const override {
        // A refusal returns before the poll counter moves, so the function still sees 0 on the
        // first request it is asked about.
        if (failed("get_clustering_task") || !on_clustering_poll) {
            co_return base::Error("status refused");
        }
        std::vector<XmpClusterItem> items;
        int poll = 0;
        {
            std::lock_guard lock(mu_);
            // Items and poll number are copied under the lock and the function is called after it
            // is released. It may then use getters such as calls(), which would otherwise lock the
            // same mutex again.
            items = posted_;
            poll = polls_++;
        }
        co_return on_clustering_poll(poll, items);
    }
    Awaitable<base::Result<std::vector<SharelinkInfo>>> get_project_sharelinks(
        base::Uuid) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<void>> delete_project_sharelink(base::Uuid, base::Uuid) const override {
        if (failed("delete_project_sharelink")) co_return base::Error("sharelink deletion refused");
        co_return base::Result<void>();
    }
    Awaitable<base::Result<ModelDownload>> download_model(base::Uuid, base::Uuid) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<void>> upload_asset(boost::urls::url, std::string, std::uint64_t,
                                               http::ChunkSource) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<void>> remove_asset_location_assets(
        base::Uuid, std::vector<Asset> assets) const override {
        if (failed("remove_asset_location_assets")) co_return base::Error("removal refused");
        std::lock_guard lock(mu_);
        // Keeps the assets of the latest removal only.
        removed_ = std::move(assets);
        co_return base::Result<void>();
    }
    Awaitable<base::Result<User>> get_user() const override {
        co_return base::Error("not scripted");
    }
    Awaitable<CloudResult<CloudProjectInfo>> create_cloud_project(std::string) const override {
        // The cloud project operations have CloudApiError as their error type, so they refuse
        // through bad_response instead of base::Error.
        co_return CloudApiError::bad_response("not scripted");
    }
    Awaitable<CloudResult<CloudProjectInfo>> update_cloud_project(
        base::Uuid, CloudProjectUpdate) const override {
        co_return CloudApiError::bad_response("not scripted");
    }
    Awaitable<CloudResult<CloudProjectInfo>> get_cloud_project(base::Uuid) const override {
        co_return CloudApiError::bad_response("not scripted");
    }
    Awaitable<CloudResult<std::vector<RegisteredImage>>> register_cloud_project_images(
        base::Uuid, std::vector<CloudImageRegistration>) const override {
        co_return CloudApiError::bad_response("not scripted");
    }
    Awaitable<CloudResult<void>> seal_cloud_project(base::Uuid, std::uint64_t) const override {
        co_return CloudApiError::bad_response("not scripted");
    }
    Awaitable<CloudResult<std::vector<base::Uuid>>> mark_cloud_project_images_uploaded(
        base::Uuid, std::vector<base::Uuid>) const override {
        co_return CloudApiError::bad_response("not scripted");
    }
    Awaitable<CloudResult<std::vector<CloudImage>>> get_cloud_project_images(
        base::Uuid, std::optional<base::Timestamp>, std::uint32_t) const override {
        co_return CloudApiError::bad_response("not scripted");
    }
    Awaitable<base::Result<boost::urls::url>> get_inference_upload_url(base::Uuid) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<boost::urls::url>> get_ml_data_upload_url(base::Uuid,
                                                                     std::string) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<boost::urls::url>> get_ml_meta_upload_url(base::Uuid) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<void>> put_pre_signed_upload(boost::urls::url, std::string,
                                                        std::uint64_t,
                                                        http::RequestBody) const override {
        co_return base::Error("not scripted");
    }
    Awaitable<base::Result<ConditionalUploadOutcome>> put_conditional_pre_signed_upload(
        boost::urls::url, std::string, std::uint64_t, http::RequestBody) const override {
        co_return base::Error("not scripted");
    }

  private:
    // Records the call; true when it is the one to fail.
    bool failed(const std::string& name) const {
        record(name);
        return fail && *fail == name;
    }
    void record(const std::string& name) const {
        std::lock_guard lock(mu_);
        calls_.push_back(name);
    }

    // Guards the recorded members below except the two atomics, and also the taking of entries
    // from status_script. No coroutine suspends while holding it.
    mutable std::mutex mu_;
    mutable std::vector<std::string> calls_;
    mutable std::vector<std::vector<Asset>> added_;
    mutable std::vector<Asset> removed_;
    mutable std::vector<XmpClusterItem> posted_;
    mutable std::vector<std::string> created_;
    mutable int polls_ = 0;
    mutable int creations_ = 0;
    mutable std::optional<SelectProjectUpdate> update_;
    mutable std::vector<base::Uuid> set_locations_;
    // Atomic because a listing stays counted while its coroutine is suspended on the timer, a span
    // over which the mutex is not held.
    mutable std::atomic<int> listings_{0};
    mutable std::atomic<int> most_listings_{0};
};

}  // namespace tavo::cloud::testing
