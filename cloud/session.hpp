#pragma once
// The authenticated cloud session: the service's base URL, the two HTTP clients every
// cloud call goes through (the JSON:API client with its headers and request tracing, and
// the plain client for uploads to URLs the service hands out), and the sign-in
// credentials it reads for every request. Immutable once built; copies share the clients.
//
// A build may know no cloud service at all. Its session is still made, but every request
// it builds fails before anything is sent with `kCloudNotConfigured`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "base/error.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/cloud_api.hpp"
#include "cloud/http_client.hpp"
#include "cloud/middleware.hpp"

namespace tavo::cloud {

inline constexpr const char* kCloudNotConfigured =
    "No cloud service is configured (set TAVO_AI_AWS_ENVIRO)";
// Whether the error is the unconfigured session's refusal.
bool is_cloud_not_configured(const base::Error& error);

// The User-Agent of the JSON:API client for the given version.
std::string cloud_user_agent(std::string_view version);

// The bounds of the session's calls, by the kind of reply they read. A JSON:API document
// is at most a results page; a project's registration, confirmation, seal or status
// answer is one short document; a model is the largest thing the service sends; a store
// answers an upload with a short status document, but the upload itself may take long.
inline const http::CallLimits kJsonApiLimits{std::uint64_t{16} << 20, std::chrono::minutes(5)};
inline const http::CallLimits kShortReplyLimits{std::uint64_t{1} << 20, std::chrono::minutes(5)};
inline const http::CallLimits kModelDownloadLimits{std::uint64_t{2} << 30, std::chrono::hours(2)};
inline const http::CallLimits kUploadLimits{std::uint64_t{64} << 20, std::chrono::hours(2)};

struct SessionOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
    std::chrono::seconds keepalive_idle{60};
    // The bounds of every JSON:API call that sets none of its own, and of every upload.
    http::CallLimits json_limits = kJsonApiLimits;
    http::CallLimits upload_limits = kUploadLimits;
    // Every JSON:API call waits for the signed-in user's token before it leaves, and goes
    // on when the token arrives (a scan resumed at start runs before anyone signed in).
    // The program's sessions always wait; one built by hand may send without a token.
    bool wait_for_sign_in = false;
};

// A request of the JSON:API client, on its way to being sent.
class RequestBuilder {
  public:
    RequestBuilder(std::shared_ptr<const http::ClientWithMiddleware> client, http::Request request)
        : client_(std::move(client)), request_(std::move(request)) {}
    // A request that carries the token of `auth`, read when it is sent; with
    // `wait_for_sign_in`, sending waits until there is one.
    RequestBuilder(std::shared_ptr<const http::ClientWithMiddleware> client, http::Request request,
                   AuthStore auth, bool wait_for_sign_in)
        : client_(std::move(client)),
          request_(std::move(request)),
          auth_(std::move(auth)),
          wait_for_sign_in_(wait_for_sign_in) {}

    RequestBuilder& header(std::string_view name, std::string value);
    // Appends form-encoded pairs to the URL's query, in order.
    RequestBuilder& query(const std::vector<std::pair<std::string, std::string>>& pairs);
    // A JSON body, already serialised; "Content-Type: application/json" unless the request
    // has a content type of its own.
    RequestBuilder& json(std::string serialized);
    RequestBuilder& body(std::string bytes);
    RequestBuilder& stream(http::ChunkSource source, std::uint64_t length);
    // Bounds for this call in place of the client's own.
    RequestBuilder& limits(http::CallLimits limits);
    // Makes sending fail with this transport failure.
    RequestBuilder& fail(TransportError error);

    [[nodiscard]] const http::Request& request() const { return request_; }
    // Runs the request through the client's middleware; the reply's body is read after.
    [[nodiscard]] boost::asio::awaitable<base::Result<http::Response>> send();

  private:
    std::shared_ptr<const http::ClientWithMiddleware> client_;
    http::Request request_;
    std::optional<AuthStore> auth_;
    bool wait_for_sign_in_ = false;
};

class Session : public CloudApi {
  public:
    // From the environment. The base URL is, in this order: `cloud_base_url` (a whole URL,
    // from --cloud-base-url), "https://{TAVO_AI_AWS_ENVIRO}", "https://{build host}"; with
    // none of them the session is unconfigured. `proxy` (from --http-proxy), else
    // TAVO_AI_HTTP_PROXY, names a proxy for every request. A variable set to the empty text
    // counts as unset. Its calls wait for the sign-in. Fails with "Could not parse cloud API base
    // URL (bad TAVO_AI_AWS_ENVIRO?)" when the host does not make a URL.
    static base::Result<Session> from_env(const AuthStore& auth,
                                          const std::optional<std::string>& cloud_base_url = {},
                                          const std::optional<std::string>& proxy = {});
    // From a given base URL (none: unconfigured). Only https is accepted, and plain http
    // for a loopback host.
    static base::Result<Session> create(std::optional<boost::urls::url> base_url,
                                        const AuthStore& auth,
                                        const std::optional<std::string>& proxy,
                                        const SessionOptions& options = {});

    [[nodiscard]] bool configured() const { return base_url_.has_value(); }
    [[nodiscard]] const std::optional<boost::urls::url>& base_url() const { return base_url_; }
    // The base's scheme, host and port with the path /api (empty while unconfigured).
    [[nodiscard]] boost::urls::url api_root() const;
    [[nodiscard]] const AuthStore& auth() const { return auth_; }
    // Whether the service is a plain-http server on this machine (the tests' fake); only
    // then may uploads go to plain-http loopback URLs too.
    [[nodiscard]] bool talks_to_loopback() const;

    // Requests of the JSON:API client, with the signed-in user's bearer token.
    [[nodiscard]] RequestBuilder get_request(boost::urls::url url) const;
    [[nodiscard]] RequestBuilder post_request(boost::urls::url url) const;
    [[nodiscard]] RequestBuilder delete_request(boost::urls::url url) const;
    [[nodiscard]] RequestBuilder patch_request(boost::urls::url url) const;
    // Requests of the plain client: none of the session's headers and no credentials.
    [[nodiscard]] const http::Client& plain_client() const { return *plain_client_; }

    [[nodiscard]] std::string authorization_header() const override;
    // With `wait_for_sign_in`, until the token is there; at once otherwise.
    Awaitable<void> wait_for_sign_in() const override;
    // With `wait_for_sign_in`, until the token is another than `stale`; false otherwise.
    Awaitable<bool> wait_for_new_sign_in(std::string stale) const override;

    Awaitable<base::Result<AccountResponse>> get_account() const override;
    Awaitable<base::Result<ProductMap>> get_account_products(base::Uuid account_id) const override;
    Awaitable<base::Result<base::Uuid>> get_account_product_id(base::Uuid account_id,
                                                               ProductKind kind) const override;
    Awaitable<base::Result<std::vector<AssetLocationInfo>>> get_project_asset_locations(
        base::Uuid project_id) const override;
    Awaitable<base::Result<base::Uuid>> create_save_asset_location(base::Uuid save_id,
                                                                   base::Uuid source_id,
                                                                   std::string path) const override;
    Awaitable<base::Result<void>> delete_asset_location(
        base::Uuid asset_location_id) const override;
    Awaitable<base::Result<void>> update_project_asset_locations(
        base::Uuid project_id, std::vector<base::Uuid> asset_location_ids) const override;
    Awaitable<base::Result<void>> add_asset_location_assets(
        base::Uuid asset_location_id, std::vector<Asset> assets) const override;
    Awaitable<base::Result<std::vector<Asset>>> get_save_assets(base::Uuid save_id,
                                                                base::Uuid space_id) const override;
    Awaitable<base::Result<void>> remove_asset_location_assets(
        base::Uuid asset_location_id, std::vector<Asset> assets) const override;
    Awaitable<base::Result<std::vector<SourceInfo>>> get_save_sources(
        base::Uuid save_id) const override;
    Awaitable<base::Result<base::Uuid>> create_save_device(base::Uuid save_id, std::string name,
                                                           std::string kind) const override;
    Awaitable<base::Result<base::Uuid>> create_save_source(base::Uuid save_id, std::string name,
                                                           std::string kind) const override;
    Awaitable<base::Result<void>> delete_save_source(base::Uuid source_id) const override;
    Awaitable<base::Result<void>> update_save_source_devices(
        base::Uuid save_id, base::Uuid source_id,
        std::vector<base::Uuid> device_ids) const override;
    Awaitable<base::Result<User>> get_user() const override;

    Awaitable<base::Result<std::vector<Preset>>> get_select_projects(
        base::Uuid select_id) const override;
    Awaitable<base::Result<Preset>> create_select_project(
        base::Uuid select_id, std::optional<base::Uuid> cluster_id, std::string name,
        std::optional<PresetType> preset_type) const override;
    Awaitable<base::Result<Preset>> update_select_project(
        base::Uuid project_id, SelectProjectUpdate update) const override;
    Awaitable<base::Result<Preset>> get_select_project(base::Uuid project_id) const override;
    Awaitable<base::Result<void>> delete_select_project(base::Uuid project_id) const override;
    Awaitable<base::Result<XmpClusteringTask>> post_new_clustering_task(
        base::Uuid select_product_id, std::vector<XmpClusterItem> xmps,
        PresetType cluster_type) const override;
    Awaitable<base::Result<std::optional<XmpClusteringTask>>> get_clustering_task(
        base::Uuid select_product_id, base::Uuid task_id) const override;

    Awaitable<base::Result<base::Uuid>> create_project_sharelink(
        base::Uuid project_id, base::Uuid project_version_id) const override;
    Awaitable<base::Result<std::vector<SharelinkInfo>>> get_project_sharelinks(
        base::Uuid project_id) const override;
    Awaitable<base::Result<void>> delete_project_sharelink(base::Uuid project_id,
                                                           base::Uuid sharelink_id) const override;
    Awaitable<base::Result<SharelinkStatus>> get_project_sharelink_status(
        base::Uuid project_id, base::Uuid sharelink_id) const override;
    Awaitable<base::Result<ModelDownload>> download_model(base::Uuid project_id,
                                                          base::Uuid sharelink_id) const override;

    Awaitable<base::Result<void>> upload_asset(boost::urls::url url, std::string content_type,
                                               std::uint64_t content_length,
                                               http::ChunkSource body) const override;

    Awaitable<CloudResult<CloudProjectInfo>> create_cloud_project(std::string name) const override;
    Awaitable<CloudResult<CloudProjectInfo>> update_cloud_project(
        base::Uuid project_id, CloudProjectUpdate update) const override;
    Awaitable<CloudResult<CloudProjectInfo>> get_cloud_project(
        base::Uuid project_id) const override;
    Awaitable<CloudResult<std::vector<RegisteredImage>>> register_cloud_project_images(
        base::Uuid project_id, std::vector<CloudImageRegistration> images) const override;
    Awaitable<CloudResult<void>> seal_cloud_project(base::Uuid project_id,
                                                    std::uint64_t image_count) const override;
    Awaitable<CloudResult<std::vector<base::Uuid>>> mark_cloud_project_images_uploaded(
        base::Uuid project_id, std::vector<base::Uuid> image_ids) const override;
    Awaitable<CloudResult<std::vector<CloudImage>>> get_cloud_project_images(
        base::Uuid project_id, std::optional<base::Timestamp> updated_since,
        std::uint32_t limit) const override;

    Awaitable<base::Result<boost::urls::url>> get_inference_upload_url(
        base::Uuid id) const override;
    Awaitable<base::Result<boost::urls::url>> get_ml_data_upload_url(
        base::Uuid project_id, std::string version) const override;
    Awaitable<base::Result<boost::urls::url>> get_ml_meta_upload_url(
        base::Uuid project_id) const override;

    Awaitable<base::Result<void>> put_pre_signed_upload(boost::urls::url url,
                                                        std::string content_type,
                                                        std::uint64_t content_length,
                                                        http::RequestBody body) const override;
    Awaitable<base::Result<ConditionalUploadOutcome>> put_conditional_pre_signed_upload(
        boost::urls::url url, std::string content_type, std::uint64_t content_length,
        http::RequestBody body) const override;

  private:
    Session(std::optional<boost::urls::url> base_url,
            std::shared_ptr<const http::ClientWithMiddleware> client,
            std::shared_ptr<const http::Client> plain_client, AuthStore auth, bool wait_for_sign_in)
        : base_url_(std::move(base_url)),
          client_(std::move(client)),
          plain_client_(std::move(plain_client)),
          auth_(std::move(auth)),
          wait_for_sign_in_(wait_for_sign_in) {}

    [[nodiscard]] RequestBuilder request(std::string method, boost::urls::url url) const;

    std::optional<boost::urls::url> base_url_;
    std::shared_ptr<const http::ClientWithMiddleware> client_;
    std::shared_ptr<const http::Client> plain_client_;
    AuthStore auth_;
    bool wait_for_sign_in_ = false;
};

}  // namespace tavo::cloud
