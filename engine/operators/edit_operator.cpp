#include "engine/operators/edit_operator.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/sse/edit_events.hpp"

namespace tavo::engine::operators {
namespace {

using edit::style::StyleResourceKind;

base::Error not_available(const base::Uuid& style_id) {
    return base::Error::format("Edit model for style {} is not available",
                               style_id.to_hyphenated());
}

// The edit-resources service of this build, or why there is none to use.
struct ResourcesService {
    bool configured = false;
    std::string styles_base_url;
};

base::Result<ResourcesService> resources_service(const scan::EditEnvironment& env) {
    if (env.edit_resources_base_url.empty()) return ResourcesService{};
    // Styles and their models are run as downloaded, so the service must be reached over
    // https (plain http only for a loopback address, as in tests).
    TAVO_TRY_VOID(edit::style::check_secure_base_url(env.edit_resources_base_url)
                      .context("The edit resources base URL cannot be used"));
    auto base = edit::style::styles_base_url(env.edit_resources_base_url);
    if (!base.ok()) {
        return std::move(base).error().context(fmt::format(
            "Failed to build the styles base URL from {}", env.edit_resources_base_url));
    }
    return ResourcesService{true, std::move(*base)};
}

struct KindTexts {
    const char* send;
    const char* closed;
    const char* failed;
};

KindTexts kind_texts(StyleResourceKind kind) {
    switch (kind) {
        case StyleResourceKind::Cover:
            return {"Failed to send request for downloadable style cover",
                    "Failed to get result from cover fetcher, channel closed",
                    "Failed to fetch downloadable style cover for style {} version {}"};
        case StyleResourceKind::Previews:
            return {"Failed to send request for downloadable style previews",
                    "Failed to get result from preview fetcher, channel closed",
                    "Failed to fetch downloadable style previews for style {} version {}"};
        case StyleResourceKind::AuthorImage:
            return {"Failed to send request for downloadable style author image",
                    "Failed to get result from author image fetcher, channel closed",
                    "Failed to fetch downloadable style author image for style {} version {}"};
        case StyleResourceKind::Model:
            break;
    }
    return {"Failed to send request for downloadable style model",
            "Failed to get result from model fetcher, channel closed",
            "Failed to fetch downloadable style model for style {} version {}"};
}

base::Error not_configured() {
    return base::Error("No edit resources service is configured (set --edit-resources-base-url)")
        .with_status(503);
}

// Why the style calls cannot reach the edit services, or nothing when they can: with no
// base URL nothing leaves the machine and the caller learns which setting is missing.
std::optional<base::Error> style_cloud_unusable(const scan::EditEnvironment& env) {
    if (env.edit_services_base_url.empty()) {
        return base::Error("No edit services are configured (set --edit-services-base-url)")
            .with_status(503);
    }
    return std::nullopt;
}

EditJobRunner default_runner(const EditOperatorBuilder& b) {
    return EditJobRunner{
        .lightroom_plugin = *b.lightroom_plugin,
        .events = b.notifier->sender(),
        .analytics = b.analytics ? b.analytics : std::make_shared<analytics::AnalyticsSender>(),
        .shared_extra = b.shared_extra,
    };
}

}  // namespace

base::Result<std::shared_ptr<EditOperator>> init_edit_environment(EditOperatorBuilder b) {
    // 1. The environment comes first: nothing is started without it.
    if (!b.edit_environment) return base::Error("edit_environment is not set");
    const auto& env = *b.edit_environment;
    TAVO_TRY(const auto service, resources_service(env));
    if (!service.configured) {
        TAVO_WARN(kEditTarget,
                  "No edit resources service is configured; downloadable styles are "
                  "unavailable");
    }

    // 2. The style index channel and its manager, unless a receiver was given.
    if (!b.artist_style_index_receiver) {
        auto [sender, receiver] = base::watch::channel(edit::style::DownloadableStyleIndex{});
        if (service.configured) {
            if (!b.runtime || !b.blocking) {
                return base::Error("the edit operator's runtime and blocking pool are not set");
            }
            base::StopSource stop;
            auto manager = std::make_shared<edit::style::StyleIndexManager>(
                service.styles_base_url, env.edit_workspace_dir / "models" / "index.json", sender,
                stop.token(), b.blocking, b.index_timing);
            (void)base::spawn_task(b.runtime, edit::style::StyleIndexManager::run(manager),
                                   "style index manager");
            b.style_index_guard = StyleIndexGuard(std::move(stop), sender);
        } else {
            b.style_index_guard = StyleIndexGuard(sender);
        }
        b.artist_style_index_receiver.emplace(sender.subscribe());
    }

    // 3-4. The edit-resources session and one fetching task per kind.
    b.cover_cache.reset();
    b.preview_cache.reset();
    b.author_cache.reset();
    b.model_cache.reset();
    auto source = std::move(b.style_downloader);
    if (service.configured || source) {
        if (!source) {
            edit::style::HttpGetOptions options;
            options.proxy = env.http_proxy;
            auto client = edit::style::HttpGetClient::create(std::move(options));
            if (!client.ok()) {
                return std::move(client)
                    .error()
                    .context("Failed to set up cdn proxy")
                    .context("Failed to initialize edit CDN session");
            }
            source = std::make_shared<edit::style::EditCdnSession>(service.styles_base_url, *client,
                                                                   b.blocking);
        }
        if (!b.runtime || !b.blocking) {
            return base::Error("the edit operator's runtime and blocking pool are not set");
        }
        auto start = [&](StyleResourceKind kind) {
            return edit::style::start_resource_fetcher(b.runtime, kind,
                                                       *b.artist_style_index_receiver, source,
                                                       env.edit_workspace_dir, b.blocking);
        };
        b.cover_cache.emplace(start(StyleResourceKind::Cover));
        b.preview_cache.emplace(start(StyleResourceKind::Previews));
        b.author_cache.emplace(start(StyleResourceKind::AuthorImage));
        b.model_cache.emplace(start(StyleResourceKind::Model));
    }
    source.reset();  // from here on only the tasks hold it

    // 5. The post-processor, which loads the cluster-embedding model.
    auto factory = b.post_processor_factory
                       ? b.post_processor_factory
                       : PostProcessorFactory(create_edit_inference_post_processor);
    auto post_processor = factory();
    if (!post_processor.ok()) {
        return std::move(post_processor)
            .error()
            .context("Could not create edit inference post processor");
    }
    b.post_processor = std::move(*post_processor);

    // 6. What cannot be made here. Returning drops the builder: the guard stops the index
    // task and the fetching tasks lose their queues.
    if (!b.lightroom_plugin) return base::Error("lightroom_plugin is not set");
    if (!b.notifier) return base::Error("notifier is not set");

    // 7-8. The job runners.
    if (!b.apply_snapshots_runner) b.apply_snapshots_runner.emplace(default_runner(b));
    if (!b.reship_runner) b.reship_runner.emplace(default_runner(b));

    // 9. The rest of the shared state, new.
    if (!b.api_provider) b.api_provider = EditApiProvider::EditServices;
    b.build_index_semaphore = std::make_shared<IndexBuildSemaphore>(kBuildIndexPermits);
    b.current_inference_task = std::make_shared<Guarded<std::optional<base::StopSource>>>();
    b.upload_operations = std::make_shared<JobHandles>();
    b.model_download_operations = std::make_shared<JobHandles>();
    b.style_id_aliases = std::make_shared<Guarded<std::map<base::Uuid, base::Uuid>>>();
    b.resumption_task = std::make_shared<JobHandles>();

    // 10. Every required field, in field order.
    if (!b.scanner) return base::Error("Field not initialized: scanner");
    if (!b.inference_runtime || !*b.inference_runtime) {
        return base::Error("Field not initialized: inference_runtime");
    }
    if (!b.analytics) return base::Error("Field not initialized: analytics");
    return std::make_shared<EditOperator>(std::move(b));
}

EditOperator::EditOperator(EditOperatorBuilder&& b)
    : api_provider_(*b.api_provider),
      notifier_(std::move(b.notifier)),
      scanner_(std::move(b.scanner)),
      edit_environment_(std::move(b.edit_environment)),
      post_processor_(std::move(b.post_processor)),
      build_index_semaphore_(std::move(b.build_index_semaphore)),
      inference_runtime_(std::move(*b.inference_runtime)),
      current_inference_task_(std::move(b.current_inference_task)),
      analytics_(std::move(b.analytics)),
      upload_operations_(std::move(b.upload_operations)),
      model_download_operations_(std::move(b.model_download_operations)),
      style_id_aliases_(std::move(b.style_id_aliases)),
      style_index_guard_(std::move(b.style_index_guard)),
      artist_style_index_receiver_(std::move(*b.artist_style_index_receiver)),
      cover_cache_(std::move(b.cover_cache)),
      preview_cache_(std::move(b.preview_cache)),
      author_cache_(std::move(b.author_cache)),
      model_cache_(std::move(b.model_cache)),
      resumption_task_(std::move(b.resumption_task)),
      lightroom_plugin_(std::move(*b.lightroom_plugin)),
      shared_extra_(std::move(b.shared_extra)),
      apply_snapshots_runner_(std::move(*b.apply_snapshots_runner)),
      reship_runner_(std::move(*b.reship_runner)),
      db_pool_(std::move(b.db_pool)),
      runtime_(std::move(b.runtime)),
      blocking_(std::move(b.blocking)) {}

base::Result<std::shared_ptr<EditOperator>> EditOperator::create(EditOperatorInputs inputs) {
    EditOperatorBuilder b;
    b.notifier = std::move(inputs.notifier);
    b.scanner = std::move(inputs.scanner);
    b.edit_environment = std::move(inputs.settings);
    if (inputs.ml_pool) b.inference_runtime = std::move(inputs.ml_pool);
    b.analytics = std::move(inputs.analytics);
    b.lightroom_plugin = std::move(inputs.lightroom_plugin);
    b.shared_extra = std::move(inputs.shared_extra);
    b.db_pool = std::move(inputs.pool);
    b.runtime = std::move(inputs.runtime);
    b.blocking = std::move(inputs.blocking);
    b.post_processor_factory = std::move(inputs.post_processor_factory);
    b.index_timing = inputs.index_timing;
    return init_edit_environment(std::move(b));
}

boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>>
EditOperator::load_edit_model(base::Uuid style_id) {
    co_return not_available(style_id);
}

boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>>
EditOperator::load_or_download_edit_model(base::Uuid style_id) {
    co_return not_available(style_id);
}

base::Result<void> EditOperator::build_lrcat_index(
    lrc_catalog_indexing::LrcatIndexRequest request) {
    const base::log::Span span(base::log::Level::Info, kEditTarget, "build_lrcat_index");
    if (!runtime_ || !blocking_) return base::Error("the edit operator has no runtime to run on");
    lrc_catalog_indexing::LrcatIndexBuildContext context{build_index_semaphore_, edit_environment_,
                                                         blocking_};
    auto sink = lrc_catalog_indexing::LrcatIndexEventSink::sse(notifier_);
    // Detached: the handle is dropped, the build runs on and reports through its events.
    (void)base::spawn_task(runtime_,
                           lrc_catalog_indexing::build_lrcat_index(
                               std::move(request), std::move(context), std::move(sink)),
                           "build_lrcat_index");
    return {};
}

edit::style::DownloadableStyleIndex EditOperator::style_index() const {
    return artist_style_index_receiver_.borrow();
}

const std::optional<edit::style::ResourceFetcher>& EditOperator::fetcher(
    StyleResourceKind kind) const {
    switch (kind) {
        case StyleResourceKind::Cover:
            return cover_cache_;
        case StyleResourceKind::Previews:
            return preview_cache_;
        case StyleResourceKind::AuthorImage:
            return author_cache_;
        case StyleResourceKind::Model:
            break;
    }
    return model_cache_;
}

boost::asio::awaitable<base::Result<edit::style::ResourceBytes>>
EditOperator::downloadable_style_resource(StyleResourceKind kind, base::Uuid style_id) {
    if (!style_resources_configured()) co_return not_configured();
    std::optional<base::Uuid> version;
    {
        const auto index = style_index();
        for (const auto& s : index.styles) {
            if (s.id == style_id) version = s.version_id;
        }
    }
    if (!version) {
        co_return base::Error::format("Style {} is not a downloadable style",
                                      style_id.to_hyphenated())
            .with_status(404);
    }
    co_return co_await request_style_resource(kind, style_id, *version);
}

boost::asio::awaitable<base::Result<edit::style::ResourceBytes>>
EditOperator::request_style_resource(StyleResourceKind kind, base::Uuid style_id,
                                     base::Uuid version_id) {
    if (!style_resources_configured()) co_return not_configured();
    const auto texts = kind_texts(kind);
    auto [tx, rx] = base::oneshot::channel<base::Result<edit::style::ResourceBytes>>();
    auto requests = fetcher(kind)->requests;  // a sender of our own, for the wait below
    auto sent = co_await base::async_send(
        requests, edit::style::StyleResourceRequest{style_id, version_id, std::move(tx)});
    if (sent != base::SendStatus::Sent) co_return base::Error(texts.send);
    auto answer = co_await base::async_recv(rx);
    if (!answer.ok()) co_return base::Error(texts.closed);
    auto result = std::move(answer).value();
    if (!result.ok()) {
        co_return std::move(result).error().context(fmt::format(
            fmt::runtime(texts.failed), style_id.to_hyphenated(), version_id.to_hyphenated()));
    }
    co_return result;
}

}  // namespace tavo::engine::operators

namespace tavo::engine::operators {

namespace {
edit::style::StyleCloudSettings cloud_settings(const scan::EditEnvironment& env) {
    return {env.edit_services_base_url, env.http_proxy};
}
}  // namespace

boost::asio::awaitable<base::Result<std::vector<edit::style::StyleInfo>>> EditOperator::list_styles(
    std::string authorization, base::Uuid account_id) {
    if (auto why = style_cloud_unusable(*edit_environment_)) co_return std::move(*why);
    auto client = edit::style::build_cloud_http_client(cloud_settings(*edit_environment_),
                                                       edit::style::bearer_token(authorization));
    if (!client.ok()) co_return std::move(client).error();
    const auto cloud = std::move(*client);
    const auto failed = [&](base::Error error) {
        return std::move(error)
            .context(
                fmt::format("Failed to list styles for account {}", account_id.to_hyphenated()))
            .with_status(502);
    };
    auto select = co_await cloud->get_account_product_id(account_id, cloud::ProductKind::Select);
    if (!select.ok()) co_return failed(std::move(select).error());
    auto presets = co_await cloud->get_select_projects(*select);
    if (!presets.ok()) co_return failed(std::move(presets).error());
    auto styles = co_await edit::style::collect_style_infos(std::move(*presets), cloud,
                                                            edit_environment_->edit_workspace_dir);
    if (!styles.ok()) co_return failed(std::move(styles).error());
    co_return styles;
}

boost::asio::awaitable<base::Result<void>> EditOperator::delete_style(std::string authorization,
                                                                      base::Uuid style_id) {
    if (auto why = style_cloud_unusable(*edit_environment_)) co_return std::move(*why);
    co_return co_await edit::style::delete_edit_style(cloud_settings(*edit_environment_),
                                                      std::move(authorization), style_id);
}

namespace {

// Whether the task behind a registered download has ended. Nobody waits for its result,
// so looking drops it.
bool download_ended(const std::shared_ptr<base::TaskHandle<void>>& handle) {
    return handle->receiver().try_recv().status() != base::RecvStatus::Empty;
}

// Holds a style's place in the registry of running downloads while a call decides whether
// to start one; the place goes again unless a download took it.
class DownloadReservation {
  public:
    DownloadReservation(std::shared_ptr<JobHandles> registry, base::Uuid style_id)
        : registry_(std::move(registry)), style_id_(style_id) {}
    DownloadReservation(const DownloadReservation&) = delete;
    DownloadReservation& operator=(const DownloadReservation&) = delete;
    ~DownloadReservation() {
        std::lock_guard lock(registry_->mu);
        auto it = registry_->value.find(style_id_);
        if (it != registry_->value.end() && it->second == nullptr) registry_->value.erase(it);
    }
    void hand_over(std::shared_ptr<base::TaskHandle<void>> task) {
        std::lock_guard lock(registry_->mu);
        registry_->value[style_id_] = std::move(task);
    }

  private:
    std::shared_ptr<JobHandles> registry_;
    base::Uuid style_id_;
};

bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

boost::asio::awaitable<base::Result<void>> EditOperator::download_style_model(
    std::string authorization, base::Uuid style_id, bool force) {
    // One download per style: a second request while one runs is refused, and the place
    // is held (the registry's lock only for the look-up) while this call decides.
    {
        std::lock_guard lock(model_download_operations_->mu);
        auto& running = model_download_operations_->value;
        auto it = running.find(style_id);
        if (it != running.end() && (it->second == nullptr || !download_ended(it->second))) {
            co_return base::Error::format("Model download for style {} already in progress",
                                          style_id.to_hyphenated())
                .with_status(409);
        }
        running[style_id] = nullptr;
    }
    DownloadReservation reservation(model_download_operations_, style_id);
    // The download outlives the request that started it.
    const auto ex = runtime_ ? runtime_ : co_await boost::asio::this_coro::executor;
    const auto workspace = edit_environment_->edit_workspace_dir;
    auto notifier = notifier_;
    auto finish = [notifier, style_id](const base::Result<void>& done,
                                       const std::filesystem::path& path) {
        // One completion event, carrying the failure when there was one.
        sse::notify_edit_model_download_completed(
            *notifier, style_id,
            done.ok() ? std::nullopt : std::optional<base::Error>(done.error()));
        if (done.ok()) {
            TAVO_INFO(kEditTarget, "Finished downloading edit model for style {} to {}",
                      style_id.to_hyphenated(), path.string());
        } else {
            TAVO_WARN(kEditTarget, "Failed to download edit model for style {}: {}",
                      style_id.to_hyphenated(), done.error().chain());
        }
    };

    // An artist style of the catalogue: its current version, through the model fetcher.
    const auto index = style_index();
    const auto artist = std::find_if(index.styles.begin(), index.styles.end(),
                                     [&](const auto& s) { return s.id == style_id; });
    if (artist != index.styles.end()) {
        if (!style_resources_configured()) co_return not_configured();
        const auto version = artist->version_id;
        const auto path = edit::style::style_resource_path(StyleResourceKind::Model, workspace,
                                                           style_id, version);
        if (file_exists(path) && !force) co_return base::ok();
        auto self = shared_from_this();
        auto body = [self, style_id, version, path, finish]() -> boost::asio::awaitable<void> {
            auto bytes =
                co_await self->request_style_resource(StyleResourceKind::Model, style_id, version);
            finish(bytes.ok() ? base::ok() : base::Result<void>(std::move(bytes).error()), path);
        };
        reservation.hand_over(std::make_shared<base::TaskHandle<void>>(
            base::spawn_task(ex, std::move(body), "edit model download")));
        co_return base::ok();
    }

    // A user style: the newest trained model, from the cloud service.
    if (auto why = style_cloud_unusable(*edit_environment_)) co_return std::move(*why);
    if (!blocking_) co_return base::Error("the edit operator's blocking pool is not set");
    auto client = edit::style::build_cloud_http_client(cloud_settings(*edit_environment_),
                                                       edit::style::bearer_token(authorization));
    if (!client.ok()) co_return std::move(client).error();
    auto cloud = std::move(*client);
    auto sharelinks = co_await cloud->get_project_sharelinks(style_id);
    if (!sharelinks.ok()) {
        co_return std::move(sharelinks)
            .error()
            .context("Failed to list sharelinks")
            .context("Failed to resolve model sharelink id");
    }
    const auto sharelink = edit::style::newest_complete_sharelink(*sharelinks);
    if (!sharelink) {
        co_return base::Error("Unable to find a sharelink for model download")
            .context("Failed to resolve model sharelink id");
    }
    const auto path = edit::style::user_style_model_path(workspace, style_id, *sharelink);
    if (file_exists(path) && !force) co_return base::ok();
    edit::style::ModelDownloadRequest request{std::vector<base::Uuid>{*sharelink}, style_id,
                                              *sharelink, path};
    auto body = [request = std::move(request), cloud, notifier, blocking = blocking_,
                 finish]() mutable -> boost::asio::awaitable<void> {
        const auto style = request.style_id;
        const auto path = request.destination;
        auto progress = [notifier, style](std::uint64_t done, std::uint64_t total) {
            sse::notify_edit_model_download_progress(*notifier, style, done, total);
        };
        auto done = co_await edit::style::download_edit_model(std::move(request), cloud, progress,
                                                              blocking);
        finish(done, path);
    };
    reservation.hand_over(std::make_shared<base::TaskHandle<void>>(
        base::spawn_task(ex, std::move(body), "edit model download")));
    co_return base::ok();
}

}  // namespace tavo::engine::operators
