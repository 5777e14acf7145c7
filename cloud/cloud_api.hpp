#pragma once
// The one interface through which the engine talks to the cloud service. `Session` is its
// implementation; callers that only need the operations hold a shared pointer to this.
// Every operation but the first is awaited: its awaitable owns what it needs (the caller
// may drop the session meanwhile), and abandoning it takes its request off the wire.
//
// The cloud-project operations answer `CloudApiError` itself; the others a general error,
// in whose chain a caller finds the `CloudApiError` with `find_kind<CloudApiError>()`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud/account.hpp"
#include "cloud/asset.hpp"
#include "cloud/cloud_image.hpp"
#include "cloud/cloud_project.hpp"
#include "cloud/clustering_task.hpp"
#include "cloud/errors.hpp"
#include "cloud/http_client.hpp"
#include "cloud/preset.hpp"
#include "cloud/sharelink.hpp"

namespace tavo::cloud {

template <typename T>
using Awaitable = boost::asio::awaitable<T>;

class CloudApi {
  public:
    virtual ~CloudApi() = default;

    // "Bearer {token}" with the signed-in user's token, or the empty text when no one is
    // signed in.
    [[nodiscard]] virtual std::string authorization_header() const = 0;
    // Returns once the calls of this client may leave: at once for a client that needs no
    // sign-in, else when the signed-in user's token is there.
    virtual Awaitable<void> wait_for_sign_in() const { co_return; }
    // After a call was refused for its token (`stale`, the authorization it carried): waits
    // until the session holds another one, and says whether it does. A client that takes
    // no sign-in has none to wait for.
    virtual Awaitable<bool> wait_for_new_sign_in(std::string stale) const {
        (void)stale;
        co_return false;
    }

    // The signed-in account (the first the service lists), its products by lower-cased
    // name, and the id of its "select" or "save" product, cached for an hour.
    [[nodiscard]] virtual Awaitable<base::Result<AccountResponse>> get_account() const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<ProductMap>> get_account_products(
        base::Uuid account_id) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<base::Uuid>> get_account_product_id(
        base::Uuid account_id, ProductKind kind) const = 0;

    // The asset locations recorded for a select project.
    [[nodiscard]] virtual Awaitable<base::Result<std::vector<AssetLocationInfo>>>
    get_project_asset_locations(base::Uuid project_id) const = 0;

    // The save side's sources and devices.
    [[nodiscard]] virtual Awaitable<base::Result<std::vector<SourceInfo>>> get_save_sources(
        base::Uuid save_id) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<base::Uuid>> create_save_device(
        base::Uuid save_id, std::string name, std::string kind) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<base::Uuid>> create_save_source(
        base::Uuid save_id, std::string name, std::string kind) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<void>> delete_save_source(
        base::Uuid source_id) const = 0;
    // Only 200 counts as success.
    [[nodiscard]] virtual Awaitable<base::Result<void>> update_save_source_devices(
        base::Uuid save_id, base::Uuid source_id, std::vector<base::Uuid> device_ids) const = 0;

    // Asset locations of a save, and the assets in them.
    [[nodiscard]] virtual Awaitable<base::Result<base::Uuid>> create_save_asset_location(
        base::Uuid save_id, base::Uuid source_id, std::string path) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<void>> delete_asset_location(
        base::Uuid asset_location_id) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<void>> update_project_asset_locations(
        base::Uuid project_id, std::vector<base::Uuid> asset_location_ids) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<void>> add_asset_location_assets(
        base::Uuid asset_location_id, std::vector<Asset> assets) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<std::vector<Asset>>> get_save_assets(
        base::Uuid save_id, base::Uuid space_id) const = 0;

    // The select product's projects, read as presets. A new project is trained as a full
    // style; `select_id` is the id of the account's "select" product.
    [[nodiscard]] virtual Awaitable<base::Result<std::vector<Preset>>> get_select_projects(
        base::Uuid select_id) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<Preset>> create_select_project(
        base::Uuid select_id, std::optional<base::Uuid> cluster_id, std::string name,
        std::optional<PresetType> preset_type) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<Preset>> update_select_project(
        base::Uuid project_id, SelectProjectUpdate update) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<Preset>> get_select_project(
        base::Uuid project_id) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<void>> delete_select_project(
        base::Uuid project_id) const = 0;

    // Clustering of archetypal develop settings on the service: post a task, then poll it;
    // a task the service does not know (404) is none rather than a failure.
    [[nodiscard]] virtual Awaitable<base::Result<XmpClusteringTask>> post_new_clustering_task(
        base::Uuid select_product_id, std::vector<XmpClusterItem> xmps,
        PresetType cluster_type) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<std::optional<XmpClusteringTask>>>
    get_clustering_task(base::Uuid select_product_id, base::Uuid task_id) const = 0;

    // A select project's sharelinks; the status is asked again (three requests at most)
    // after a 500 or 504.
    [[nodiscard]] virtual Awaitable<base::Result<base::Uuid>> create_project_sharelink(
        base::Uuid project_id, base::Uuid project_version_id) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<std::vector<SharelinkInfo>>>
    get_project_sharelinks(base::Uuid project_id) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<void>> delete_project_sharelink(
        base::Uuid project_id, base::Uuid sharelink_id) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<SharelinkStatus>> get_project_sharelink_status(
        base::Uuid project_id, base::Uuid sharelink_id) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<ModelDownload>> download_model(
        base::Uuid project_id, base::Uuid sharelink_id) const = 0;

    // A PUT of an asset file to the URL the service gave for it, streamed; only 200
    // counts as success.
    [[nodiscard]] virtual Awaitable<base::Result<void>> upload_asset(
        boost::urls::url url, std::string content_type, std::uint64_t content_length,
        http::ChunkSource body) const = 0;

    [[nodiscard]] virtual Awaitable<base::Result<void>> remove_asset_location_assets(
        base::Uuid asset_location_id, std::vector<Asset> assets) const = 0;

    // The signed-in user, with their preferences.
    [[nodiscard]] virtual Awaitable<base::Result<User>> get_user() const = 0;

    // Cloud projects and their images.
    [[nodiscard]] virtual Awaitable<CloudResult<CloudProjectInfo>> create_cloud_project(
        std::string name) const = 0;
    [[nodiscard]] virtual Awaitable<CloudResult<CloudProjectInfo>> update_cloud_project(
        base::Uuid project_id, CloudProjectUpdate update) const = 0;
    [[nodiscard]] virtual Awaitable<CloudResult<CloudProjectInfo>> get_cloud_project(
        base::Uuid project_id) const = 0;
    [[nodiscard]] virtual Awaitable<CloudResult<std::vector<RegisteredImage>>>
    register_cloud_project_images(base::Uuid project_id,
                                  std::vector<CloudImageRegistration> images) const = 0;
    [[nodiscard]] virtual Awaitable<CloudResult<void>> seal_cloud_project(
        base::Uuid project_id, std::uint64_t image_count) const = 0;
    // The confirmed images the service refused to take.
    [[nodiscard]] virtual Awaitable<CloudResult<std::vector<base::Uuid>>>
    mark_cloud_project_images_uploaded(base::Uuid project_id,
                                       std::vector<base::Uuid> image_ids) const = 0;
    [[nodiscard]] virtual Awaitable<CloudResult<std::vector<CloudImage>>> get_cloud_project_images(
        base::Uuid project_id, std::optional<base::Timestamp> updated_since,
        std::uint32_t limit) const = 0;

    // Where to upload: pre-signed URLs handed out by the service.
    [[nodiscard]] virtual Awaitable<base::Result<boost::urls::url>> get_inference_upload_url(
        base::Uuid id) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<boost::urls::url>> get_ml_data_upload_url(
        base::Uuid project_id, std::string version) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<boost::urls::url>> get_ml_meta_upload_url(
        base::Uuid project_id) const = 0;

    // PUTs to such URLs on the plain client, with nothing of the session's own.
    [[nodiscard]] virtual Awaitable<base::Result<void>> put_pre_signed_upload(
        boost::urls::url url, std::string content_type, std::uint64_t content_length,
        http::RequestBody body) const = 0;
    [[nodiscard]] virtual Awaitable<base::Result<ConditionalUploadOutcome>>
    put_conditional_pre_signed_upload(boost::urls::url url, std::string content_type,
                                      std::uint64_t content_length,
                                      http::RequestBody body) const = 0;

  protected:
    CloudApi() = default;
    CloudApi(const CloudApi&) = default;
    CloudApi& operator=(const CloudApi&) = default;
    CloudApi(CloudApi&&) = default;
    CloudApi& operator=(CloudApi&&) = default;
};

}  // namespace tavo::cloud
