#include "engine/lib/app_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "db/report_error.hpp"
#include "edit/training/sharelink_upload.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/edit_settings.hpp"
#include "engine/cache/thumbnail_cache.hpp"
#include "engine/catalogs/preset_assembly/catalog_tasks.hpp"
#include "engine/handlers/assets.hpp"
#include "engine/handlers/catalog_scan_ws.hpp"
#include "engine/handlers/duplicates.hpp"
#include "engine/handlers/edit_jobs.hpp"
#include "engine/handlers/edit_style_images.hpp"
#include "engine/handlers/edit_styles.hpp"
#include "engine/handlers/edit_training.hpp"
#include "engine/handlers/edit_training_resume.hpp"
#include "engine/handlers/faces.hpp"
#include "engine/handlers/highlights.hpp"
#include "engine/handlers/ingest.hpp"
#include "engine/handlers/learn2rank.hpp"
#include "engine/handlers/lightroom_import.hpp"
#include "engine/handlers/lightroom_plugin.hpp"
#include "engine/handlers/lrcat_browse.hpp"
#include "engine/handlers/lrcat_index_build.hpp"
#include "engine/handlers/lrcat_lookups.hpp"
#include "engine/handlers/lrcat_thumbnail.hpp"
#include "engine/handlers/misc_routes.hpp"
#include "engine/handlers/people.hpp"
#include "engine/handlers/preset_assembly_ws.hpp"
#include "engine/handlers/projects.hpp"
#include "engine/handlers/xmp_cluster_ws.hpp"
#include "engine/http/layers.hpp"
#include "engine/lib/durable_changes.hpp"
#include "engine/lib/startup_db.hpp"
#include "engine/lib/startup_jobs.hpp"
#include "engine/lib/startup_process.hpp"
#include "engine/lib/unclean_start.hpp"
#include "engine/meta/asset_properties.hpp"
#include "engine/operators/edit/training_resume.hpp"
#include "engine/scan/project/pre_edit/service_loop.hpp"
#include "engine/scan/project/pre_edit/sweep.hpp"
#include "engine/scan/project/project_scan.hpp"
#include "engine/sse/system_events.hpp"
#include "engine/upload/bundle.hpp"
#include "engine/util/debounce.hpp"
#include "engine/util/project_uploads.hpp"
#include "features/active_asset_priority.hpp"
#include "os/disk_image_tool.hpp"
#include "rurerizivo/catalog_lane.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::engine::lib {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavo_revera_engin";

// The API hit channel's sending side as the first node of the tree sees it.
class HitSender final : public http::ApiHitSender {
  public:
    explicit HitSender(base::mpsc::Sender<util::Instant> tx) : tx_(std::move(tx)) {}
    bool try_send(http::Instant instant) override {
        std::lock_guard lock(mu_);
        return tx_ && tx_->try_send(instant) == base::SendStatus::Sent;
    }
    // Drops the sending side, which ends the counter loop.
    void close() {
        std::lock_guard lock(mu_);
        tx_.reset();
    }

  private:
    std::mutex mu_;
    std::optional<base::mpsc::Sender<util::Instant>> tx_;
};

boost::asio::awaitable<void> run_styled_render(
    std::shared_ptr<scan::project::pre_edit::StyledRenderService> service,
    base::StopToken shutdown) {
    co_await scan::project::pre_edit::run_styled_service(std::move(service), std::move(shutdown));
}

// What the styled-render loop renders with: the engine's edit folder, database, events
// and image caches, and the edit operator's cluster-embedding session (none while the
// model is unavailable: renders go without it).
std::shared_ptr<const scan::project::pre_edit::StyledServeResources> styled_serve_resources(
    const StartupSettings& settings, const AppState& state,
    const std::shared_ptr<sse::SseNotifier>& notifier, const ::tavo::db::ConnectionPool& pool) {
    auto jpeg = std::make_shared<scan::project::pre_edit::PreEditJpegContext>(
        scan::project::pre_edit::PreEditJpegContext{
            .settings = settings.edit_environment,
            .blocking = state.blocking,
            .db = pool,
            .project_id = {},
            .notifier = notifier,
            .previews = std::shared_ptr<cache::AssetDataCache>(std::shared_ptr<void>(),
                                                               &cache::AssetDataCache::shared()),
            .thumbnails = std::shared_ptr<cache::ThumbnailCache>(std::shared_ptr<void>(),
                                                                 &cache::ThumbnailCache::shared()),
        });
    scan::project::pre_edit::StyledServeResources resources;
    resources.jpeg = std::move(jpeg);
    if (settings.edit_environment)
        resources.derived_data_dir = settings.edit_environment->derived_data_dir;
    resources.build_post_processor = [edit = std::weak_ptr<operators::EditOperator>(state.edit)]()
        -> base::Result<std::shared_ptr<ml::OnnxModelSlot>> {
        auto op = edit.lock();
        if (!op) return base::Error("the edit operator is gone");
        const auto& post = op->post_processor();
        if (!post || post->cluster_embedding() == nullptr)
            return std::shared_ptr<ml::OnnxModelSlot>();
        return std::shared_ptr<ml::OnnxModelSlot>(post, post->cluster_embedding());
    };
    return std::make_shared<const scan::project::pre_edit::StyledServeResources>(
        std::move(resources));
}

// The styled-render service as the assets operator reaches it.
std::shared_ptr<const operators::StyledRenderHooks> styled_render_hooks(
    const std::shared_ptr<scan::project::pre_edit::StyledRenderService>& service) {
    operators::StyledRenderHooks hooks;
    hooks.gate = [service](base::Uuid project_id, meta::AssetWithFiles asset,
                           data::PreEditStyle style, data::StyledRequestKind kind)
        -> boost::asio::awaitable<base::Result<operators::StyledReady>> {
        auto answer = co_await service->queue_styled_request(
            project_id, asset.asset.id, std::move(asset.files), std::move(style), kind);
        if (!answer.ok()) co_return std::move(answer).error();
        co_return *answer == scan::project::pre_edit::StyledRequestOutcome::Ready
            ? operators::StyledReady::Existing
            : operators::StyledReady::AfterWait;
    };
    hooks.set_window = [service](const base::Uuid& focus, const std::vector<base::Uuid>& window) {
        return static_cast<std::size_t>(service->set_window(focus, window));
    };
    hooks.prerender_active_window = [service](const base::Uuid& project_id, const base::Uuid& focus,
                                              const std::vector<base::Uuid>& window) {
        service->prerender_active_window(project_id, focus, window);
    };
    hooks.note_recent_asset = [service](const base::Uuid& asset_id) {
        service->note_recent_asset(asset_id);
    };
    return std::make_shared<const operators::StyledRenderHooks>(std::move(hooks));
}

// The ingestions a crash or a forced quit left copying, or never started, can only be
// resumed by the user: mark them interrupted.
base::Result<void> reset_interrupted_ingestions(::tavo::db::ConnectionPool& pool) {
    auto conn = pool.get();
    if (!conn.ok()) {
        return std::move(conn).error().context("Failed to get a DB connection for ingestions");
    }
    if (auto marked = mark_interrupted_ingestions(**conn); !marked.ok()) {
        auto err = std::move(marked).error().context("Failed to update ingestion status");
        TAVO_ERROR(kTarget, "Failed to update status for incomplete ingestion jobs: {}",
                   err.chain());
        ::tavo::db::report_error(err);
    }
    return {};
}

// The load state of a scan model as the routes report it; not loaded while the engine is
// still being built.
sse::ScanModelLoadStatus load_status(ml::ScanModelState state) {
    switch (state) {
        case ml::ScanModelState::Loading:
            return sse::ScanModelLoadStatus::Loading;
        case ml::ScanModelState::Loaded:
            return sse::ScanModelLoadStatus::Loaded;
        case ml::ScanModelState::Failed:
            return sse::ScanModelLoadStatus::Failed;
        case ml::ScanModelState::NotLoaded:
            break;
    }
    return sse::ScanModelLoadStatus::NotLoaded;
}

handlers::ScanModelStatusReader scan_model_status_reader(ml::InferenceEngineSlot slot) {
    return [slot = std::move(slot)](capabilities::ScanModelKind kind) {
        const auto engine = slot.borrow();
        if (!engine) return sse::ScanModelLoadStatus::NotLoaded;
        return load_status(engine->scan_model_state(kind));
    };
}

}  // namespace

base::Result<AppState> build_routes(const StartupSettings& settings, RouteBuildInputs in) {
    // 1-2. Folders, then the once-per-process set-up (logging first: everything after logs).
    TAVO_TRY_VOID(create_cache_dirs(settings));
    TAVO_TRY_VOID(init_process_once(settings.log_path, settings.tracing_path));

    // 3. The settings the preview cache looks up; a second build keeps the first.
    if (settings.edit_environment)
        cache::install_edit_settings(
            cache::EditSettings{settings.edit_environment->edit_workspace_dir});

    // 4. Where the models are looked up, and the pool for blocking work. Reads of the photo
    // editor's files end with the engine's stop.
    AppState state;
    state.catalog_reads_stop = rurerizivo::lrcat_query::end_catalog_reads_on(in.shutdown);
    state.blocking = std::make_shared<base::BlockingPool>("tavo-revera-engin-blocking");
    ml::set_model_dirs(model_dirs_from(settings.model_delivery.roots));

    // The inference engine builds while the rest starts; whatever needs it reads the slot.
    {
        auto [engine_tx, engine_rx] = ml::make_inference_engine_slot();
        state.inference_engine = std::move(engine_rx);
        // Every change of a scan model's load state reaches the front-end as it happens.
        InferenceEngineJobOptions options;
        options.scan_model_listener = [notifier = in.notifier](capabilities::ScanModelKind kind,
                                                               ml::ScanModelState state) {
            if (notifier) sse::notify_scan_model_changed(*notifier, kind, load_status(state));
        };
        spawn_inference_engine_job(in.capabilities, std::move(engine_tx),
                                   ml::EngineRuntime{in.request_pool, state.blocking, in.shutdown},
                                   std::move(options));
    }

    // 5. The database; whether this start creates it decides the plug-in reset below.
    std::error_code ec;
    state.fresh_database = !fs::exists(fs::symlink_status(settings.database, ec)) || ec;
    {
        // The first request needs the checked, migrated file and one connection, not the
        // backup of a library left unchanged nor the set-up of every pooled connection:
        // those follow while the engine serves.
        ::tavo::db::DbPoolOptions options;
        options.pool.ready_at_creation = 1;
        options.migration.postpone_unchanged_backup = [&state](std::function<void()> backup) {
            state.start_backup = std::move(backup);
        };
        TAVO_TRY(state.db, cleanup_database(settings.database, options));
    }
    auto& pool = *state.db;

    // 6-8. Credentials, channels and the cloud session, through --http-proxy when given.
    const std::optional<std::string> http_proxy =
        settings.edit_environment ? settings.edit_environment->http_proxy : std::nullopt;
    auto [assets_requests, assets_requests_rx] =
        base::mpsc::unbounded<scan::scanner::AssetsRequest>();
    {
        auto session = cloud::Session::from_env(state.auth, settings.cloud_base_url, http_proxy);
        if (!session.ok()) return std::move(session).error();
        if (!session->configured()) TAVO_INFO(kTarget, "{}", cloud::kCloudNotConfigured);
        state.session = std::make_shared<const cloud::Session>(std::move(*session));
    }
    auto events = std::make_shared<operators::EventSender>(in.notifier->sender());

    // 9-10. The styled-render service and its loop. One active photo for the whole
    // engine: the client's reports, the scan's choices and the styled requests.
    state.loader_slot = std::make_shared<scan::EditModelLoaderSlot>();
    state.active_asset = std::make_shared<features::ActiveAssetPriority>();
    state.pre_edit_renders = std::make_shared<scan::project::pre_edit::StyledRenderService>(
        std::make_shared<scan::project::pre_edit::IntermediateDngCells>(settings.edit_environment,
                                                                        state.blocking),
        scan::project::pre_edit::ModelLoading{state.loader_slot,
                                              std::make_shared<const scan::ModelLoadContext>(
                                                  scan::ModelLoadContext{nullptr, state.auth}),
                                              {}},
        scan::project::pre_edit::StyledRequestServices{pool, state.active_asset, state.blocking});
    // With the database, the edit workspace and the render passes in place, the pre-edit
    // data of deleted, archived or restyled projects goes, while requests are served.
    spawn_startup_sweep(in.request_pool,
                        make_sweep_context(pool, *settings.edit_environment, state.pre_edit_renders,
                                           state.blocking),
                        settings.edit_environment->derived_data_dir);

    // 11. The scan engine, with the request rate its photo scans follow and the analytics
    // channel its completion reports go to.
    auto counter = util::spawn_api_rate_counter(in.request_pool);
    state.api_hit_rate = counter.rate;
    analytics::AnalyticsSender analytics_sender;
    // The uploads that run beside the scans, which deleting a project stops and awaits.
    auto uploads = std::make_shared<util::ProjectUploads>();
    state.scanner = scan::scanner::Scanner::start(scan::scanner::ScannerInputs{
        .preview_cache_dir = settings.cache_path,
        .pool = pool,
        .request_rate = counter.rate,
        .active_asset = state.active_asset,
        .styled_render = state.pre_edit_renders,
        .flags = settings.feature_flags,
        .features = state.features,
        .capabilities = in.capabilities,
        .notifier = in.notifier,
        .ml_pool = in.ml_pool,
        .engine = *state.inference_engine,
        .preview_requests = std::move(assets_requests_rx),
        .auth = state.auth,
        .edit_environment = settings.edit_environment,
        .cloud = state.session,
        .loader_slot = state.loader_slot,
        .analytics = std::make_shared<analytics::AnalyticsSender>(analytics_sender),
        .shutdown = in.shutdown,
        .scans = scan::project::project_scans(),
        .mount_events = nullptr,
        .uploads = uploads});

    // 12. Ingestions left behind by an earlier run.
    TAVO_TRY_VOID(reset_interrupted_ingestions(pool));

    // 14. Packages: the registry routes package projects to their own databases. What an
    // earlier run left attached is detached before the session table is made, in the
    // working folder beside the database.
    state.registry = std::make_shared<engine::db::EngineDatabase>(pool);
    state.packages = package::start_package_sessions(state.registry, settings.database,
                                                     os::DiskImageTool::from_environment(),
                                                     upload::rebuild_project());

    // 15. The domain operators.
    operators::OperatorBundleBuilder builder;
    builder.project = std::make_shared<operators::ProjectsOperator>(
        state.registry, state.scanner, settings.cover_cache_path, settings.edit_environment,
        state.pre_edit_renders->warm_requests(), state.packages,
        [workspace = settings.edit_environment->edit_workspace_dir](const base::Uuid& id) {
            return scan::project::pre_edit::remove_auto_pre_edit_data(workspace, id);
        });
    // The AI metadata upload runs on the request runtime with a session of its own, made
    // from the same settings as the engine's.
    builder.project->set_ai_metadata_upload(operators::AiMetadataUploadServices{
        in.request_pool,
        state.blocking,
        [base_url = settings.cloud_base_url, http_proxy](
            const cloud::AuthStore& auth) -> base::Result<std::shared_ptr<const cloud::Session>> {
            TAVO_TRY(auto session, cloud::Session::from_env(auth, base_url, http_proxy));
            return std::make_shared<const cloud::Session>(std::move(session));
        },
        {},
        uploads});
    // A change of the active project sweeps the automatic pre-edit's stale data once the
    // user has settled on it, leaving that project's own data alone.
    {
        auto debouncer = std::make_shared<util::Debouncer>(
            in.request_pool, settings.sweep_debounce_delay,
            debounced_sweep(make_sweep_context(pool, *settings.edit_environment,
                                               state.pre_edit_renders, state.blocking)),
            in.shutdown);
        builder.project->set_active_project_listener(
            [debouncer](const base::Uuid& project_id) { debouncer->trigger(project_id); });
    }
    builder.assets = std::make_shared<operators::AssetsOperator>(
        state.registry, state.scanner, styled_render_hooks(state.pre_edit_renders),
        assets_requests);
    // One active photo for the whole engine: the client's reports and the scan's choices.
    builder.assets->set_active_asset_priority(state.active_asset);
    // Metadata changes a crash cut between the database and the photo's files are applied
    // again before any request is served.
    {
        auto journal =
            std::make_shared<meta::XmpJournal>(settings.database.parent_path() / "xmp-pending");
        (void)meta::replay_pending_xmp_writes(*state.registry, *journal);
        builder.assets->set_xmp_journal(std::move(journal));
    }
    // After a run that never stopped cleanly, what reached the photos' files but not the
    // library is read again, and the cut writes' temporaries go, before anything is served.
    if (mark_running(settings.database)) (void)repair_after_unclean_stop(state.registry->pool);
    builder.faces = std::make_shared<operators::FacesOperator>(state.registry, state.blocking);
    builder.ingest = std::make_shared<operators::IngestOperator>(state.registry, state.scanner);
    builder.people = std::make_shared<operators::PeopleOperator>(state.registry);
    TAVO_TRY(state.bundle, operators::OperatorBundle::build(std::move(builder)));

    // 16. The API hit channel of the counter started with the scan engine.
    auto hits = std::make_shared<HitSender>(std::move(counter.hits));
    state.close_api_hits = [hits] { hits->close(); };

    // 17. The plug-in bridge's state; a new database means the plug-in starts over.
    state.lightroom_plugin = operators::LightroomPlugin::create({}, in.shutdown);
    if (state.fresh_database) state.lightroom_plugin->reset_plugin_state();

    // 18-20. The edit operator, which is also the one edit-model loader.
    {
        operators::EditOperatorInputs edit_inputs;
        edit_inputs.notifier = in.notifier;
        edit_inputs.scanner = state.scanner;
        edit_inputs.settings = settings.edit_environment;
        edit_inputs.ml_pool = in.ml_pool;
        edit_inputs.lightroom_plugin = *state.lightroom_plugin;
        edit_inputs.pool = pool;
        edit_inputs.runtime = in.request_pool;
        edit_inputs.blocking = state.blocking;
        edit_inputs.shutdown = in.shutdown;
        edit_inputs.analytics = std::make_shared<analytics::AnalyticsSender>(analytics_sender);
        auto edit = operators::EditOperator::create(std::move(edit_inputs));
        if (!edit.ok()) return std::move(edit).error().context("Failed to build Edit operator");
        state.edit = std::move(*edit);
        // Only the end-to-end tests set it: every wait of the training uploads becomes short.
        operators::edit::apply_test_edit_waits(*state.edit,
                                               std::getenv("TAVO_AI_TEST_EDIT_WAIT_MS"));
    }
    if (!state.loader_slot->install(state.edit)) {
        TAVO_WARN("tavo_revera_engin::filters",
                  "Edit model loader was already installed; ignoring duplicate install");
    }
    // The styled-render loop serves queued styled renders from here on, rendering with the
    // edit operator's post-processor.
    state.pre_edit_renders->set_serving(styled_serve_resources(settings, state, in.notifier, pool),
                                        styled_lane_width());
    base::spawn_detached(in.lane_pool, run_styled_render(state.pre_edit_renders, in.shutdown));

    // 21. The route groups in the order requests try them.
    const filters::SharedPair shared{settings.feature_flags, in.capabilities};
    const auto& bundle = *state.bundle;
    std::vector<http::BoxedFilter> groups;
    groups.push_back(http::request_rate_signal(
        hits, filters::projects_routes({bundle, state.auth, events, state.blocking, in.notifier},
                                       handlers::projects::handlers())));
    groups.push_back(
        filters::assets_routes({bundle, state.blocking}, handlers::assets::handlers()));
    groups.push_back(filters::faces_routes({bundle, state.blocking}, handlers::faces::handlers()));
    groups.push_back(filters::people_routes({bundle, in.notifier, state.blocking},
                                            handlers::people::handlers()));
    groups.push_back(filters::lightroom_import_routes(handlers::lightroom_import_handlers(
        {rurerizivo::catalog_lane(), rurerizivo::preferences::DefaultsTool::from_environment()})));
    groups.push_back(filters::ingest_routes({bundle, in.notifier, state.blocking},
                                            handlers::ingest::handlers()));
    groups.push_back(
        filters::duplicates_routes({state.registry, in.notifier, shared, state.blocking, {}},
                                   handlers::duplicates::handlers()));
    groups.push_back(
        filters::learn2rank_routes({shared, state.blocking, {}}, handlers::learn2rank::handlers()));
    groups.push_back(filters::highlights_route({state.registry, shared, state.blocking},
                                               handlers::highlights::handlers()));
    groups.push_back(handlers::lightroom_plugin_routes(
        {*state.lightroom_plugin, settings.address.port, {}, state.blocking, {}, {}}));
    if (in.misc_routes) {
        groups.push_back(*in.misc_routes);
    } else {
        handlers::MiscRouteServices misc;
        misc.notifier = in.notifier;
        misc.auth_store = state.auth;
        misc.feature_flags = settings.feature_flags;
        misc.capabilities = in.capabilities;
        // Renders ahead of time join the styled renders' queue.
        misc.prerender = [service = state.pre_edit_renders](
                             const base::Uuid& asset_id,
                             const std::vector<data::PreEditStyle>& styles) {
            return service->prerender_asset_styles(asset_id, styles);
        };
        misc.blocking = state.blocking;
        misc.scan_model_status = scan_model_status_reader(*state.inference_engine);
        groups.push_back(handlers::misc_routes(std::move(misc)));
    }
    {
        // One sender for the whole process: the websocket sessions listen on it, and the
        // components that record events reach it through the process-wide sink.
        analytics::set_analytics_sink(
            std::make_shared<analytics::AnalyticsSender>(analytics_sender));
        groups.push_back(analytics::analytics_ws(analytics_sender));
    }
    {
        filters::EditHandlers edit;
        edit.lrcat_scan_drive_ws = handlers::catalog_scan_ws(state.blocking, in.shutdown);
        edit.submit_cluster = handlers::submit_cluster_ws(state.blocking);
        catalogs::preset_assembly::PresetAssemblyServices assembly;
        assembly.scanner = state.scanner;
        assembly.flags = settings.feature_flags;
        assembly.blocking = state.blocking;
        assembly.spotlight = catalogs::preset_assembly::home_folder_search(state.blocking);
        assembly.build_index = catalogs::preset_assembly::catalog_index_builder(
            {state.edit->build_index_semaphore(), settings.edit_environment,
             rurerizivo::catalog_lane()});
        edit.preset_assembly_ws = handlers::preset_assembly_ws(std::move(assembly));
        edit.build_lrcat_index = handlers::build_lrcat_index();
        edit.get_lrcat_folders = handlers::get_lrcat_folders();
        edit.get_lrcat_collections = handlers::get_lrcat_collections();
        edit.bulk_fetch_lrcat_folders = handlers::bulk_fetch_lrcat_folders();
        edit.bulk_fetch_lrcat_collections = handlers::bulk_fetch_lrcat_collections();
        edit.get_lrcat_thumbnail = handlers::get_lrcat_thumbnail();
        edit.download_model = &handlers::download_style_model;
        edit.delete_style = &handlers::delete_style;
        edit.cancel_upload = &handlers::cancel_upload;
        edit.list_styles = &handlers::list_styles;
        edit.create_style = &handlers::create_style;
        edit.update_style = &handlers::update_style;
        handlers::install_edit_jobs(edit);
        handlers::install_edit_training(edit);
        handlers::install_training_resume(edit);
        handlers::install_style_images(edit);
        handlers::install_lrcat_lookups(
            edit, {rurerizivo::catalog_lane(), settings.edit_environment
                                                   ? settings.edit_environment->derived_data_dir
                                                   : std::filesystem::path()});
        groups.push_back(filters::edit_routes(
            {state.edit, state.auth, shared, state.features, state.session}, std::move(edit)));
    }

    // 22. The outer layers.
    // Cross-origin requests are the desktop front-end's, from the origin it is served
    // under; a page of any other origin is refused. The window that started the engine
    // names the token its page's images carry.
    state.tree = http::wrap_route_tree(
        with_durable_changes(http::any_of(std::move(groups)), state.blocking,
                             [database = state.registry] { return sync_library_logs(*database); }),
        http::build_cors_config({std::string(http::front_end_origin())},
                                http::window_token_from_environment()));
    return state;
}

bool shut_down(AppState&& state, std::chrono::steady_clock::duration limit) {
    // The pool outlives everything else of the state, so that the jobs on it, and the
    // objects only those jobs still hold, end on its threads while this waits, and it goes
    // here rather than on one of its own threads, where nothing would wait for the rest.
    std::shared_ptr<base::BlockingPool> blocking = std::move(state.blocking);
    // The stop goes on ending catalog reads until the catalog lane's jobs are over too.
    std::shared_ptr<void> catalog_reads_stop = std::move(state.catalog_reads_stop);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        AppState ending = std::move(state);
    }
    if (!blocking) return true;
    bool idle = blocking->wait_idle_for(limit);
    if (!idle)
        TAVO_WARN(kTarget, "blocking jobs of the engine were still running {} ms after the stop",
                  std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    if (!rurerizivo::catalog_lane()->wait_idle_for(left)) {
        TAVO_WARN(kTarget, "catalog reads were still running after the stop");
        idle = false;
    }
    return idle;
}

}  // namespace tavo::engine::lib
