#include "engine/operators/edit_operator.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/operators/edit/cloud_clustering.hpp"
#include "engine/operators/edit/model_sources.hpp"
#include "engine/operators/edit/training_resume.hpp"
#include "engine/sse/edit_events.hpp"
#include "rurerizivo/catalog_lane.hpp"

namespace tavo::engine::operators {
namespace {

using tavo::edit::style::StyleResourceKind;

// The edit-resources service of this build, or why there is none to use.
struct ResourcesService {
    bool configured = false;
    std::string styles_base_url;
};

base::Result<ResourcesService> resources_service(const scan::EditEnvironment& env) {
    if (env.edit_resources_base_url.empty()) return ResourcesService{};
    // Styles and their models are run as downloaded, so the service must be reached over
    // https (plain http only for a loopback address, as in tests).
    TAVO_TRY_VOID(tavo::edit::style::check_secure_base_url(env.edit_resources_base_url)
                      .context("The edit resources base URL cannot be used"));
    auto base = tavo::edit::style::styles_base_url(env.edit_resources_base_url);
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

tavo::edit::style::StyleCloudSettings cloud_settings(const scan::EditEnvironment& env) {
    return {env.edit_services_base_url, env.http_proxy};
}

edit::EditJobRunner job_runner(const EditOperatorBuilder& b,
                               std::optional<::tavo::db::ConnectionPool> db_pool) {
    return edit::EditJobRunner{
        .lightroom_plugin = *b.lightroom_plugin,
        .events = b.notifier->sender(),
        .analytics = b.analytics ? b.analytics : std::make_shared<analytics::AnalyticsSender>(),
        .shared_extra = b.shared_extra,
        .db_pool = std::move(db_pool),
    };
}

}  // namespace

base::Result<std::shared_ptr<EditOperator>> EditOperatorBuilder::build() && {
    auto& b = *this;
    // 1. The environment comes first: nothing is started without it.
    if (!b.edit_environment) return base::Error("edit_environment is not set");
    const auto& env = *b.edit_environment;
    TAVO_TRY(const auto service, resources_service(env));
    if (!service.configured) {
        TAVO_WARN(edit::kEditTarget,
                  "No edit resources service is configured; downloadable styles are "
                  "unavailable");
    }

    // 2. Unless a receiver was given: the style index channel, its manager and the session
    // to the edit-resources service that the fetching tasks will share.
    auto source = std::move(b.style_downloader);
    if (service.configured && !source) {
        tavo::edit::style::HttpGetOptions options;
        options.proxy = env.http_proxy;
        auto client = tavo::edit::style::HttpGetClient::create(std::move(options));
        if (!client.ok()) {
            return std::move(client)
                .error()
                .context("Failed to set up cdn proxy")
                .context("Failed to initialize edit CDN session");
        }
        source = std::make_shared<tavo::edit::style::EditCdnSession>(service.styles_base_url,
                                                                     *client, b.blocking);
    }
    if (!b.artist_style_index_receiver) {
        auto [sender, receiver] = base::watch::channel(tavo::edit::style::DownloadableStyleIndex{});
        if (service.configured) {
            if (!b.runtime || !b.blocking) {
                return base::Error("the edit operator's runtime and blocking pool are not set");
            }
            base::StopSource stop;
            auto manager = std::make_shared<tavo::edit::style::StyleIndexManager>(
                service.styles_base_url, env.edit_workspace_dir / "models" / "index.json", sender,
                stop.token(), b.blocking, b.index_timing, b.shutdown);
            (void)base::spawn_task(b.runtime, tavo::edit::style::StyleIndexManager::run(manager),
                                   "style index manager");
            b.style_index_guard = StyleIndexGuard(std::move(stop), sender);
        } else {
            b.style_index_guard = StyleIndexGuard(sender);
        }
        b.artist_style_index_receiver.emplace(sender.subscribe());
    }

    // 3. The post-processor, which loads the cluster-embedding model (a model that is not
    // installed leaves it without one; a file that cannot be loaded is fatal).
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

    // 4-5. What cannot be made here. Returning drops the builder: the guard stops the index
    // task, and no fetching task has started yet.
    if (!b.lightroom_plugin) return base::Error("lightroom_plugin is not set");
    if (!b.notifier) return base::Error("notifier is not set");

    // 6. Every other empty slot, new: the shared state, one fetching task per resource kind
    // over the one session, and the two job runners.
    if (!b.api_provider) b.api_provider = EditApiProvider::EditServices;
    b.build_index_semaphore = std::make_shared<IndexBuildSemaphore>(kBuildIndexPermits);
    b.current_inference_task = std::make_shared<InferenceTaskSlot>();
    b.upload_operations = std::make_shared<edit::UploadOperations>();
    b.model_download_operations = std::make_shared<edit::JobHandles>();
    if (!b.style_id_aliases) {
        b.style_id_aliases = std::make_shared<edit::Guarded<std::map<base::Uuid, base::Uuid>>>();
    }
    b.resumption_task = std::make_shared<edit::ResumptionSlot>();
    b.resumption_task->shutdown = b.shutdown;
    b.cover_cache.reset();
    b.preview_cache.reset();
    b.author_cache.reset();
    b.model_cache.reset();
    if (source) {
        if (!b.runtime || !b.blocking) {
            return base::Error("the edit operator's runtime and blocking pool are not set");
        }
        auto start = [&](StyleResourceKind kind) {
            return tavo::edit::style::start_resource_fetcher(
                b.runtime, kind, *b.artist_style_index_receiver, source, env.edit_workspace_dir,
                b.blocking, b.shutdown);
        };
        b.cover_cache.emplace(start(StyleResourceKind::Cover));
        b.preview_cache.emplace(start(StyleResourceKind::Previews));
        b.author_cache.emplace(start(StyleResourceKind::AuthorImage));
        b.model_cache.emplace(start(StyleResourceKind::Model));
    }
    source.reset();  // from here on only the tasks hold it
    if (!b.apply_snapshots_runner) b.apply_snapshots_runner.emplace(job_runner(b, b.db_pool));
    if (!b.reship_runner) b.reship_runner.emplace(job_runner(b, std::nullopt));

    // 7. Every required field, in field order.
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
      db_pool_(std::move(b.db_pool)),
      apply_snapshots_runner_(std::move(*b.apply_snapshots_runner)),
      reship_runner_(std::move(*b.reship_runner)),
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
    b.shutdown = std::move(inputs.shutdown);
    b.post_processor_factory = std::move(inputs.post_processor_factory);
    b.index_timing = inputs.index_timing;
    return std::move(b).build();
}

namespace {

constexpr const char* kModelLoaderTarget = "tavo_revera_engin::operators::edit::model_loader";

// A catalogue style uses the version the style list names now, whatever the pre-edit
// style says; a user style the trained version it names; anything else has no model.
std::optional<edit::EditModelSource> resolve_pre_edit_source(
    const tavo::edit::style::DownloadableStyleIndex& index, const std::filesystem::path& root,
    const data::PreEditStyle& style) {
    for (const auto& listed : index.styles) {
        if (listed.id == style.style_id) {
            return edit::RemoteArtistEditModel{
                style.style_id, listed.version_id,
                edit::artist_model_cache_path(root, style.style_id, listed.version_id)};
        }
    }
    if (style.model_id) {
        return edit::RemoteUserEditModel{
            style.style_id, *style.model_id,
            edit::user_model_cache_path(root, style.style_id, *style.model_id)};
    }
    return std::nullopt;
}

// The same over the operator's current index, read in place: the styled renders ask for
// every photo they show.
std::optional<edit::EditModelSource> pre_edit_source(const EditOperator& op,
                                                     const data::PreEditStyle& style) {
    return op.with_style_index([&](const tavo::edit::style::DownloadableStyleIndex& index) {
        return resolve_pre_edit_source(index, op.edit_environment()->edit_workspace_dir, style);
    });
}

}  // namespace

boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>> EditOperator::load_model(
    data::PreEditStyle style, std::shared_ptr<const ModelLoadContext> context) {
    auto source = pre_edit_source(*this, style);
    if (!source) {
        TAVO_INFO(kModelLoaderTarget, "No model identifier for pre-edit style {}; skipping",
                  style.style_id.to_hyphenated());
        co_return std::shared_ptr<const EditModel>();
    }
    auto handles = model_handles(context);
    if (!handles.ok()) {
        co_return std::move(handles).error().context(fmt::format(
            "Failed to load pre-edit model for style {}", style.style_id.to_hyphenated()));
    }
    // The loader runs as a task of its own, so that a load that throws fails this load only.
    // Awaited in a branch of its own: some optimising compilers break a co_await inside a
    // conditional operator.
    auto ex = runtime_;
    if (!ex) ex = co_await boost::asio::this_coro::executor;
    edit::EditModelLoad load = [source = std::move(*source), handles = std::move(*handles)] {
        return load_edit_model_with_recovery(source, /*force=*/false, /*use_coreml=*/true, handles);
    };
    auto loaded = co_await edit::load_edit_model_in_own_task(ex, std::move(load));
    if (!loaded.ok()) {
        co_return std::move(loaded).error().context(fmt::format(
            "Failed to load pre-edit model for style {}", style.style_id.to_hyphenated()));
    }
    co_return std::make_shared<const EditModel>(std::move(*loaded));
}

std::optional<base::Uuid> EditOperator::model_identifier(const data::PreEditStyle& style) const {
    const auto source = pre_edit_source(*this, style);
    if (!source) return std::nullopt;
    if (const auto* user = std::get_if<edit::RemoteUserEditModel>(&*source))
        return user->sharelink_id;
    if (const auto* artist = std::get_if<edit::RemoteArtistEditModel>(&*source)) {
        return artist->version_id;
    }
    return std::nullopt;
}

bool EditOperator::has_model_source(const data::PreEditStyle& style) const {
    return pre_edit_source(*this, style).has_value();
}

boost::asio::awaitable<base::Result<void>> EditOperator::download_model(
    data::PreEditStyle style, std::shared_ptr<const ModelLoadContext> context) {
    auto source = pre_edit_source(*this, style);
    if (!source) co_return base::ok();
    const auto cache_file = model_file(*source);
    auto handles = model_handles(context);
    if (!handles.ok()) {
        co_return std::move(handles).error().context(fmt::format(
            "Failed to download pre-edit model for style {}", style.style_id.to_hyphenated()));
    }
    auto done =
        co_await ensure_edit_model_downloaded(std::move(*source), /*force=*/false, *handles);
    // The download step reports its own failures and carries on; ahead of use, a download
    // that left no file is a failure of this call.
    std::error_code missing;
    if (done.ok() && !std::filesystem::exists(cache_file, missing)) {
        done = base::Error::format("The model file {} was not downloaded", cache_file.string());
    }
    if (!done.ok()) {
        co_return std::move(done)
            .error()
            .context("Failed to download edit model ahead of use")
            .context(fmt::format("Failed to download pre-edit model for style {}",
                                 style.style_id.to_hyphenated()));
    }
    co_return base::ok();
}

bool EditOperator::is_model_cached(const data::PreEditStyle& style) const {
    const auto source = pre_edit_source(*this, style);
    if (!source) return true;
    std::error_code ec;
    (void)std::filesystem::status(model_file(*source), ec);
    return !ec;
}

base::Result<edit::EditModelHandles> EditOperator::model_handles(
    const std::shared_ptr<const ModelLoadContext>& context) const {
    edit::EditModelHandles handles;
    if (context) handles.cloud = context->cloud;
    if (!handles.cloud && context && context->auth && !style_cloud_unusable(*edit_environment_)) {
        handles.no_cloud_reason = "Not signed in to the cloud service";
        if (auto credentials = context->auth->get()) {
            // A session that cannot be opened with the caller's credentials fails the call.
            auto client = tavo::edit::style::build_cloud_http_client(
                cloud_settings(*edit_environment_),
                tavo::edit::style::bearer_token(credentials->token));
            if (!client.ok()) return std::move(client).error();
            handles.cloud = std::move(*client);
        }
    }
    if (model_cache_) handles.model_fetcher = model_cache_->requests;
    handles.notifier = notifier_;
    handles.blocking = blocking_;
    handles.downloads = model_download_operations_;
    handles.load_file = edit::packed_model_file_loader();
    return handles;
}

base::Result<void> EditOperator::build_lrcat_index(base::RequestPath lrcat_path,
                                                   catalogs::LrcatIndexRequest request) {
    const base::log::Span span(base::log::Level::Info, edit::kEditTarget, "build_lrcat_index");
    request.lrcat_path = lrcat_path.str();
    if (!runtime_ || !blocking_) return base::Error("the edit operator has no runtime to run on");
    // In the catalog lane, so that no catalog holds the shared pool.
    catalogs::LrcatIndexBuildContext context{build_index_semaphore_, edit_environment_,
                                             rurerizivo::catalog_lane()};
    auto sink = catalogs::LrcatIndexEventSink::sse(notifier_);
    // Detached: the handle is dropped, the build runs on and reports through its events.
    (void)base::spawn_task(
        runtime_,
        catalogs::build_lrcat_index(std::move(request), std::move(context), std::move(sink)),
        "build_lrcat_index");
    return {};
}

tavo::edit::style::DownloadableStyleIndex EditOperator::style_index() const {
    return artist_style_index_receiver_.borrow();
}

const std::optional<tavo::edit::style::ResourceFetcher>& EditOperator::fetcher(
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

boost::asio::awaitable<base::Result<tavo::edit::style::ResourceBytes>>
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

boost::asio::awaitable<base::Result<tavo::edit::style::ResourceBytes>>
EditOperator::request_style_resource(StyleResourceKind kind, base::Uuid style_id,
                                     base::Uuid version_id) {
    if (!style_resources_configured()) co_return not_configured();
    const auto texts = kind_texts(kind);
    auto [tx, rx] = base::oneshot::channel<base::Result<tavo::edit::style::ResourceBytes>>();
    auto requests = fetcher(kind)->requests;  // a sender of our own, for the wait below
    // Named first: some optimising compilers destroy a braced temporary inside a co_await twice.
    tavo::edit::style::StyleResourceRequest request{style_id, version_id, std::move(tx)};
    auto sent = co_await base::async_send(requests, std::move(request));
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

// Whether the task behind a registered download has ended. Nobody waits for its result,
// so looking drops it.
bool download_ended(const std::shared_ptr<base::TaskHandle<void>>& handle) {
    return handle->receiver().try_recv().status() != base::RecvStatus::Empty;
}
}  // namespace

base::Result<std::shared_ptr<const cloud::CloudApi>> EditOperator::style_cloud(
    const std::string& authorization) const {
    if (auto why = style_cloud_unusable(*edit_environment_)) return std::move(*why);
    return tavo::edit::style::build_cloud_http_client(
        cloud_settings(*edit_environment_), tavo::edit::style::bearer_token(authorization));
}

void EditOperator::start_missing_model_downloads(
    const std::vector<tavo::edit::style::StyleInfo>& styles,
    const std::shared_ptr<const cloud::CloudApi>& cloud) {
    if (!runtime_ || !blocking_) return;
    const auto& root = edit_environment_->edit_workspace_dir;
    for (const auto& style : styles) {
        if (style.bundled || !style.model_sharelink_id) continue;
        const auto style_id = style.id;
        const auto sharelink_id = *style.model_sharelink_id;
        if (edit::is_user_model_cached(root, style_id, sharelink_id)) continue;
        // A style whose model is already downloading (the listing is asked for again and
        // again) is left to that download: the registry is looked at and the new task
        // entered under its lock, which is never held across the download itself.
        std::lock_guard lock(model_download_operations_->mu);
        auto& running = model_download_operations_->value;
        auto it = running.find(style_id);
        if (it != running.end() && (it->second == nullptr || !download_ended(it->second))) continue;
        auto body = [style_id, sharelink_id,
                     destination = edit::user_model_cache_path(root, style_id, sharelink_id), cloud,
                     notifier = notifier_, blocking = blocking_]() -> boost::asio::awaitable<void> {
            (void)co_await edit::auto_download_edit_model_task(style_id, sharelink_id, destination,
                                                               cloud, notifier, blocking);
        };
        running[style_id] = std::make_shared<base::TaskHandle<void>>(
            base::spawn_task(runtime_, std::move(body), "automatic edit model download"));
    }
}

boost::asio::awaitable<base::Result<void>> EditOperator::delete_style(std::string authorization,
                                                                      base::Uuid style_id) {
    if (auto why = style_cloud_unusable(*edit_environment_)) co_return std::move(*why);
    co_return co_await tavo::edit::style::delete_edit_style(cloud_settings(*edit_environment_),
                                                            std::move(authorization), style_id);
}

namespace {

// Holds a style's place in the registry of running downloads while a call decides whether
// to start one; the place goes again unless a download took it.
class DownloadReservation {
  public:
    DownloadReservation(std::shared_ptr<edit::JobHandles> registry, base::Uuid style_id)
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
    std::shared_ptr<edit::JobHandles> registry_;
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
    // Awaited in a branch of its own: some optimising compilers break a co_await inside a
    // conditional operator.
    auto ex = runtime_;
    if (!ex) ex = co_await boost::asio::this_coro::executor;
    const auto workspace = edit_environment_->edit_workspace_dir;
    edit::EditModelHandles handles;
    handles.notifier = notifier_;
    handles.blocking = blocking_;
    if (model_cache_) handles.model_fetcher = model_cache_->requests;
    // The place is given up before the completion event goes out: a front-end that asks
    // again on that event finds the download over, not "already in progress". Only this
    // download can hold the place now, since any other was refused while it ran.
    handles.before_completion = [registry = model_download_operations_, style_id] {
        std::lock_guard lock(registry->mu);
        registry->value.erase(style_id);
    };
    // The same download as ahead of use, without waiting for other downloads: its progress,
    // its one completion event, its logs and the crash report of a failure are its own.
    auto start = [&](edit::EditModelSource source) {
        auto body = [source = std::move(source), force,
                     handles]() mutable -> boost::asio::awaitable<void> {
            auto done = co_await download_edit_model_if_needed(std::move(source), force, handles);
            // A fetcher that could not be reached sends no completion event.
            if (!done.ok()) {
                TAVO_WARN(edit::kEditTarget, "Failed to download edit model: {}",
                          done.error().chain());
                handles.before_completion();
            }
        };
        reservation.hand_over(std::make_shared<base::TaskHandle<void>>(
            base::spawn_task(ex, std::move(body), "edit model download")));
    };

    // An artist style of the catalogue: its current version, through the model fetcher.
    const auto index = style_index();
    const auto artist = std::find_if(index.styles.begin(), index.styles.end(),
                                     [&](const auto& s) { return s.id == style_id; });
    if (artist != index.styles.end()) {
        if (!style_resources_configured()) co_return not_configured();
        const auto version = artist->version_id;
        auto path = edit::artist_model_cache_path(workspace, style_id, version);
        if (file_exists(path) && !force) co_return base::ok();
        start(edit::RemoteArtistEditModel{style_id, version, std::move(path)});
        co_return base::ok();
    }

    // A user style: the newest trained model, from the cloud service.
    if (auto why = style_cloud_unusable(*edit_environment_)) co_return std::move(*why);
    if (!blocking_) co_return base::Error("the edit operator's blocking pool is not set");
    auto client = tavo::edit::style::build_cloud_http_client(
        cloud_settings(*edit_environment_), tavo::edit::style::bearer_token(authorization));
    if (!client.ok()) co_return std::move(client).error();
    handles.cloud = std::move(*client);
    auto location = co_await resolve_model_location(style_id, edit::ModelResolution::for_download(),
                                                    index.styles, workspace, handles.cloud);
    if (!location.ok()) co_return std::move(location).error();
    if (file_exists(model_file(*location)) && !force) co_return base::ok();
    start(std::move(*location));
    co_return base::ok();
}

std::shared_ptr<edit::AutomaticStyleServices> edit::automatic_style_services(
    const EditOperator& edit, feature_flags::FeatureFlags flags) {
    auto services = std::make_shared<edit::AutomaticStyleServices>();
    services->notifier = edit.notifier();
    services->environment = edit.edit_environment();
    services->blocking = edit.blocking();
    services->executor = edit.runtime();
    services->upload_tasks = edit.upload_operations();
    services->upload_timing = edit.sharelink_upload_timing();
    services->clustering_timing.pause = edit.clustering_poll_pause();
    services->flags = std::move(flags);
    return services;
}

}  // namespace tavo::engine::operators
