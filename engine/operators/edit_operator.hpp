#pragma once
// The edit operator: the service behind the edit routes, and the engine's one
// implementation of the edit-model loader.
//
// It is built once while the route tree is built: EditOperator::create fills an
// EditOperatorBuilder with the handles the engine has and ends with its build, which starts
// the style side of editing: the style index manager, the session to the edit-resources
// service and one resource fetching task per style resource kind. They live as long as the
// operator: dropping it stops the manager and closes the four request queues, which ends the
// fetching tasks.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/task.hpp"
#include "base/request_path.hpp"
#include "db/pool.hpp"
#include "edit/style/cloud_client.hpp"
#include "edit/style/deletion.hpp"
#include "edit/style/fetch.hpp"
#include "edit/style/index_manager.hpp"
#include "edit/style/listing.hpp"
#include "edit/style/model_download.hpp"
#include "edit/training/manifest.hpp"
#include "edit/training/sharelink_upload.hpp"
#include "engine/catalogs/lrc_catalog_indexing.hpp"
#include "engine/operators/edit/apply_snapshots.hpp"
#include "engine/operators/edit/job_context.hpp"
#include "engine/operators/edit/reship.hpp"
#include "engine/operators/edit/style_summary.hpp"
#include "engine/operators/edit/thumbnail_types.hpp"
#include "engine/operators/edit/training_count.hpp"
#include "engine/operators/edit_post_processor.hpp"
#include "engine/operators/lightroom_plugin.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/scan/edit_model_loader.hpp"
#include "engine/scan/scanner/scanner.hpp"
#include "engine/sse/notifier.hpp"
#include "feature-flags/feature_flags.hpp"
#include "feature-flags/features.hpp"
#include "features/async_mutex.hpp"
#include "rurerizivo/lib.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"

namespace tavo::engine::analytics {
class AnalyticsSink;
}  // namespace tavo::engine::analytics

namespace tavo::engine::operators {

// The pre-edit's loader interface, which this operator implements.
using scan::EditModel;
using scan::EditModelLoaderSlot;
using scan::ModelLoadContext;
using scan::PreEditModelLoader;

// Catalog-index builds that may run at once: one, so that a large catalog never holds the
// catalog lane (and the disk) twice over.
inline constexpr std::size_t kBuildIndexPermits = 1;
using catalogs::IndexBuildSemaphore;

// Where the operator's cloud calls go: the edit services of the cloud service, the only
// provider there is.
enum class EditApiProvider { EditServices };

// Fires the style index manager's stop signal when dropped, and keeps a publishing end of
// the style index channel so that receivers keep the last index after the manager ended.
class StyleIndexGuard {
  public:
    StyleIndexGuard() = default;
    StyleIndexGuard(base::StopSource stop, tavo::edit::style::StyleIndexSender sender)
        : stop_(std::move(stop)), sender_(std::move(sender)) {}
    // Only a publishing end: no manager runs.
    explicit StyleIndexGuard(tavo::edit::style::StyleIndexSender sender)
        : sender_(std::move(sender)) {}
    StyleIndexGuard(StyleIndexGuard&& other) noexcept
        : stop_(std::exchange(other.stop_, std::nullopt)),
          sender_(std::exchange(other.sender_, std::nullopt)) {}
    StyleIndexGuard& operator=(StyleIndexGuard&& other) noexcept {
        if (this != &other) {
            fire();
            stop_ = std::exchange(other.stop_, std::nullopt);
            sender_ = std::exchange(other.sender_, std::nullopt);
        }
        return *this;
    }
    StyleIndexGuard(const StyleIndexGuard&) = delete;
    StyleIndexGuard& operator=(const StyleIndexGuard&) = delete;
    ~StyleIndexGuard() { fire(); }
    [[nodiscard]] bool holds_manager() const { return stop_.has_value(); }

  private:
    void fire() {
        if (stop_) stop_->request_stop();
        stop_.reset();
    }
    std::optional<base::StopSource> stop_;
    std::optional<tavo::edit::style::StyleIndexSender> sender_;
};

// The cancel side of a running edit-inference job: releasing it, or dropping it, tells the
// job to stop. A job that already ended simply never hears it.
class InferenceCancelHandle {
  public:
    explicit InferenceCancelHandle(base::StopSource stop) : stop_(std::move(stop)) {}
    InferenceCancelHandle(InferenceCancelHandle&& other) noexcept
        : stop_(std::exchange(other.stop_, std::nullopt)) {}
    InferenceCancelHandle& operator=(InferenceCancelHandle&& other) noexcept {
        if (this != &other) {
            release();
            stop_ = std::exchange(other.stop_, std::nullopt);
        }
        return *this;
    }
    InferenceCancelHandle(const InferenceCancelHandle&) = delete;
    InferenceCancelHandle& operator=(const InferenceCancelHandle&) = delete;
    ~InferenceCancelHandle() { release(); }

    void release() {
        if (stop_) stop_->request_stop();
        stop_.reset();
    }

  private:
    std::optional<base::StopSource> stop_;
};

// The one edit-inference slot: the cancel handle of the job started last, behind a lock that
// a start and a cancel may hold across their waits.
struct InferenceTaskSlot {
    features::AsyncMutex mu;
    std::optional<InferenceCancelHandle> handle;
};

// The catalog folder or collection whose picture becomes a new user style's cover.
struct StyleCover {
    base::RequestPath lrcat;
    edit::LrcatContainerId item;
};

class EditOperator;
// The correction collections running and the calls joined to them (edit_corrections.cpp).
struct CorrectionCollections;
std::shared_ptr<CorrectionCollections> make_correction_collections();
namespace edit {
struct ResumptionSlot;
struct EditInferenceParameters;
struct InferenceRequestContext;
}  // namespace edit

// What the route builder hands the operator.
struct EditOperatorInputs {
    std::shared_ptr<sse::SseNotifier> notifier;
    std::shared_ptr<scan::scanner::Scanner> scanner;
    scan::EngineSettings settings;
    boost::asio::any_io_executor ml_pool;  // where edit inference runs
    std::optional<LightroomPlugin> lightroom_plugin;
    std::optional<::tavo::db::ConnectionPool> pool;
    // The runtime the operator's long-running tasks run on, and the engine's pool for
    // blocking work.
    boost::asio::any_io_executor runtime;
    std::shared_ptr<base::BlockingPool> blocking;
    // The program's stop, which also ends the operator's background loops (a default
    // token never fires: they end with the operator).
    base::StopToken shutdown;
    std::shared_ptr<analytics::AnalyticsSink> analytics;
    std::shared_ptr<void> shared_extra;
    // Tests replace the model load; empty means the real one.
    PostProcessorFactory post_processor_factory;
    tavo::edit::style::StyleIndexManagerTiming index_timing;
};

// One optional slot per operator field, in the operator's field order.
struct EditOperatorBuilder {
    std::optional<EditApiProvider> api_provider;
    std::shared_ptr<sse::SseNotifier> notifier;
    std::shared_ptr<scan::scanner::Scanner> scanner;
    scan::EngineSettings edit_environment;
    std::shared_ptr<EditInferencePostProcessor> post_processor;
    std::shared_ptr<IndexBuildSemaphore> build_index_semaphore;
    std::optional<boost::asio::any_io_executor> inference_runtime;
    std::shared_ptr<InferenceTaskSlot> current_inference_task;
    std::shared_ptr<analytics::AnalyticsSink> analytics;
    std::shared_ptr<edit::UploadOperations> upload_operations;
    std::shared_ptr<edit::JobHandles> model_download_operations;
    std::shared_ptr<edit::Guarded<std::map<base::Uuid, base::Uuid>>> style_id_aliases;
    StyleIndexGuard style_index_guard;
    std::optional<tavo::edit::style::StyleIndexReceiver> artist_style_index_receiver;
    std::shared_ptr<tavo::edit::style::StyleResourceSource> style_downloader;
    std::optional<tavo::edit::style::ResourceFetcher> cover_cache;
    std::optional<tavo::edit::style::ResourceFetcher> preview_cache;
    std::optional<tavo::edit::style::ResourceFetcher> author_cache;
    std::optional<tavo::edit::style::ResourceFetcher> model_cache;
    std::shared_ptr<edit::ResumptionSlot> resumption_task;
    std::optional<LightroomPlugin> lightroom_plugin;
    std::shared_ptr<void> shared_extra;
    std::optional<::tavo::db::ConnectionPool> db_pool;
    std::optional<edit::EditJobRunner> apply_snapshots_runner;
    std::optional<edit::EditJobRunner> reship_runner;

    // Not operator fields: what the build itself works with.
    boost::asio::any_io_executor runtime;
    std::shared_ptr<base::BlockingPool> blocking;
    base::StopToken shutdown;
    PostProcessorFactory post_processor_factory;
    tavo::edit::style::StyleIndexManagerTiming index_timing;

    // Fills every empty slot, starting the style side of editing, and moves the slots into
    // the operator. Refuses a builder without an edit environment, a plug-in bridge or a
    // notifier by name, and any other required slot left empty with "Field not initialized".
    base::Result<std::shared_ptr<EditOperator>> build() &&;
};

namespace edit {
struct EditModelHandles;
}  // namespace edit

class EditOperator final : public PreEditModelLoader,
                           public std::enable_shared_from_this<EditOperator> {
  public:
    // Fills the builder from the route builder's inputs and builds it.
    static base::Result<std::shared_ptr<EditOperator>> create(EditOperatorInputs inputs);

    // The pre-edit's model loader: a catalogue style's current version from the
    // edit-resources service, a user style's trained version from the cloud service, each
    // loaded from the model cache (with CoreML asked for where the platform has it).
    boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>> load_model(
        data::PreEditStyle style, std::shared_ptr<const ModelLoadContext> context) override;
    [[nodiscard]] std::optional<base::Uuid> model_identifier(
        const data::PreEditStyle& style) const override;
    [[nodiscard]] bool has_model_source(const data::PreEditStyle& style) const override;
    boost::asio::awaitable<base::Result<void>> download_model(
        data::PreEditStyle style, std::shared_ptr<const ModelLoadContext> context) override;
    [[nodiscard]] bool is_model_cached(const data::PreEditStyle& style) const override;

    // A resource of a downloadable style, through its kind's fetching task: the version
    // is the one the current style index lists for the style.
    boost::asio::awaitable<base::Result<tavo::edit::style::ResourceBytes>>
    downloadable_style_resource(tavo::edit::style::StyleResourceKind kind, base::Uuid style_id);
    // The same for a given version.
    boost::asio::awaitable<base::Result<tavo::edit::style::ResourceBytes>> request_style_resource(
        tavo::edit::style::StyleResourceKind kind, base::Uuid style_id, base::Uuid version_id);

    // The styles the user can apply: the account's own (from its "select" product, in the
    // order their look-ups finished), then the catalogue's that the user did not buy, each
    // with whether its model is on disk. `download_models` starts the missing models'
    // downloads in the background; `reap_style_covers` removes the stored covers of styles
    // no longer listed before answering. Every cloud call goes with the caller's credential.
    boost::asio::awaitable<base::Result<std::vector<edit::StyleSummary>>> list_styles(
        std::string authorization, base::Uuid account_id, bool download_models = false,
        bool reap_style_covers = false);
    // One style: from the catalogue when it lists the id (no request made), else from the
    // cloud service with its versions.
    boost::asio::awaitable<base::Result<tavo::edit::style::StyleInfo>> get_style(
        std::string authorization, base::Uuid style_id);
    // A new, empty style under the account's "select" product.
    boost::asio::awaitable<base::Result<tavo::edit::style::StyleInfo>> create_style(
        std::string authorization, base::Uuid account_id, std::string name);
    // Sends the given properties of the style to the cloud service.
    boost::asio::awaitable<base::Result<void>> update_style(std::string authorization,
                                                            edit::UpdateStyleParameters params);
    // Stops the style's training-data upload on this machine, waits for it to end and
    // removes its local training data; false when the style never uploaded here.
    boost::asio::awaitable<bool> cancel_style_upload(base::Uuid style_id);
    [[nodiscard]] const std::shared_ptr<edit::UploadOperations>& upload_operations() const {
        return upload_operations_;
    }
    // Deletes the style's sharelinks and project in the cloud.
    boost::asio::awaitable<base::Result<void>> delete_style(std::string authorization,
                                                            base::Uuid style_id);
    // Prepares a user style's training data from the given catalogs and uploads what the
    // cloud still requires: the style's manifest is brought to the request, the files its
    // project lacks are registered under a new asset location and sharelink, and those the
    // sharelink asks for are converted and uploaded. Every cloud call goes with the caller's
    // credential; one preparation per style runs its manifest work at a time. A fired `stop`
    // (the upload's cancel) ends the preparation and upload early.
    boost::asio::awaitable<base::Result<void>> prepare_style_training_data(
        std::string authorization, base::Uuid account_id, base::Uuid style_id,
        std::vector<::tavo::edit::training::TrainingData> lrcats, base::StopToken stop = {});
    // Starts the style's training upload as a task of its own, registered in
    // upload_operations(): the preparation above, the upload of what the sharelink requires
    // and, once that succeeded, the removal of the local training data, ending in one
    // "edit_upload_completed". A style whose task has not finished: 409 "Upload for style {}
    // already in progress". The cover, when given, is saved first; its failure is logged and
    // the submission goes on. The handle is the task's; dropping it leaves the upload running.
    boost::asio::awaitable<base::Result<std::shared_ptr<base::TaskHandle<void>>>>
    submit_training_data(std::string authorization, base::Uuid account_id, base::Uuid style_id,
                         std::vector<edit::TrainingDataSelection> lrcats,
                         std::optional<StyleCover> style_cover = std::nullopt);
    // The corrections upload as the corrections route starts it: the account's own styles
    // that allow corrections are listed, their corrections collected from the recent catalogs
    // on the blocking pool and, when anything was collected, uploaded in the background. No
    // such style, or nothing collected, is a success that starts nothing. A call with the
    // credential and account of one still running joins it and gets its outcome: the same
    // catalogs are not read again at the same time.
    boost::asio::awaitable<base::Result<void>> upload_edit_corrections(
        std::string authorization, base::Uuid account_id, feature_flags::Features features);
    // The dry run of a training submission: how many distinct photos each catalog would give
    // the style (its manifest's kept photos with the newly selected ones), in submission
    // order, counted on the blocking pool. A catalog that cannot be counted is left out.
    boost::asio::awaitable<base::Result<std::vector<edit::CatalogImageCount>>>
    submit_training_data_dry_run(std::vector<edit::TrainingDataSelection> lrcats,
                                 std::optional<base::Uuid> style_id) const;
    // Starts, detached, the upload of the corrections collected under
    // corrections/training-data, with the caller's credential; "edit_correction_upload_completed"
    // reports each uploaded style. Fails only when no cloud session can be made.
    base::Result<void> start_correction_upload(std::string authorization, base::Uuid account_id,
                                               feature_flags::Features features);
    // upload_edit_corrections itself, without joining.
    boost::asio::awaitable<base::Result<void>> collect_and_upload_corrections(
        std::string authorization, base::Uuid account_id, feature_flags::Features features);
    // Resumes the style's interrupted preparation ("Preprocessing": a sharelink is created
    // first) or upload ("Uploading") as a background task registered in upload_operations().
    // Refusals: 409 "Upload for style {} already in progress", 502 "Couldn't fetch style info",
    // 400 "Style is not in a resumable state", 422 "Style cannot be resumed without training
    // data manifest", 409 "Style {} already has sharelinks, cannot resume preprocessing", 400
    // "No sharelinks found for this style", 400 "Style does not require any assets to be
    // uploaded". Nothing stays registered when it fails.
    boost::asio::awaitable<base::Result<void>> resume_style(std::string authorization,
                                                            base::Uuid style_id,
                                                            base::Uuid account_id);
    // Has the periodic style resumption task run with these credentials: started when none
    // runs, replaced (the old one cancelled) when it ended or the credential text or account
    // differ, else left alone. Fails only when no cloud client can be made; `flags` is asked
    // for "resumeStyleUpload" at every tick.
    boost::asio::awaitable<base::Result<void>> resume_interrupted_styles(
        std::string authorization, base::Uuid account_id, feature_flags::FeatureFlags flags);
    // How long the resumption task waits between its checks; tests shorten it.
    void set_resumption_interval(std::chrono::milliseconds interval);
    // How long the sharelink uploads wait for the service between their looks; tests make
    // the waits instant.
    void set_sharelink_upload_timing(::tavo::edit::training::SharelinkUploadTiming timing) {
        sharelink_timing_ = std::move(timing);
    }
    [[nodiscard]] const ::tavo::edit::training::SharelinkUploadTiming& sharelink_upload_timing()
        const {
        return sharelink_timing_;
    }
    // How long a clustering run waits between its looks at the cloud's clustering task.
    void set_clustering_poll_pause(std::chrono::seconds pause) { clustering_poll_pause_ = pause; }
    [[nodiscard]] std::chrono::seconds clustering_poll_pause() const {
        return clustering_poll_pause_;
    }
    // Where the operator's background jobs run, and its pool for blocking work.
    [[nodiscard]] const boost::asio::any_io_executor& runtime() const { return runtime_; }
    [[nodiscard]] const std::shared_ptr<base::BlockingPool>& blocking() const { return blocking_; }
    // The whole training-data work of a submission: the preparation and upload above, then,
    // only once that succeeded, the removal of the style's local training data
    // (training-data/ and thumbnails/ of the style); a failure keeps it for a later resume.
    boost::asio::awaitable<base::Result<void>> prepare_style_training_data_and_clean_up(
        std::string authorization, base::Uuid account_id, base::Uuid style_id,
        std::vector<::tavo::edit::training::TrainingData> lrcats, base::StopToken stop = {});
    // Has the style's edit model on disk ahead of its use: a user style's newest trained
    // model (models/<style>/<sharelink>.nml, from the cloud service), an artist style's
    // current version (models/<style>/<version>/model.nml, from the edit-resources
    // service). Returns once the download has started in the background, or at once when
    // the file is there and `force` is false; the download reports its progress and its
    // one completion on the event stream. A download of the style still running: 409.
    boost::asio::awaitable<base::Result<void>> download_style_model(std::string authorization,
                                                                    base::Uuid style_id,
                                                                    bool force);

    // The current downloadable style index (a copy).
    [[nodiscard]] tavo::edit::style::DownloadableStyleIndex style_index() const;
    // What `f` makes of the current style index, read in place: `f` must be quick and must
    // not wait, since the index cannot change meanwhile.
    template <typename F>
    auto with_style_index(F&& f) const {
        return artist_style_index_receiver_.with_value(std::forward<F>(f));
    }
    // False when no edit-resources service is configured: no index task or fetching task
    // runs, and resource requests answer 503.
    [[nodiscard]] bool style_resources_configured() const { return cover_cache_.has_value(); }

    [[nodiscard]] const scan::EngineSettings& edit_environment() const { return edit_environment_; }
    [[nodiscard]] const std::shared_ptr<sse::SseNotifier>& notifier() const { return notifier_; }
    [[nodiscard]] const std::shared_ptr<EditInferencePostProcessor>& post_processor() const {
        return post_processor_;
    }
    [[nodiscard]] const std::shared_ptr<IndexBuildSemaphore>& build_index_semaphore() const {
        return build_index_semaphore_;
    }

    // Starts the build of one catalog's index as a task of its own on the engine's runtime
    // and returns at once; the build reports on the event stream. Fails only when there is
    // no runtime to start it on. The catalog is `lrcat_path`, whatever `request` names.
    base::Result<void> build_lrcat_index(base::RequestPath lrcat_path,
                                         catalogs::LrcatIndexRequest request);
    // One catalog's folders (collections) with the count of their images that pass the filter,
    // merged with those the style's manifest records, read on the blocking pool. A catalog or
    // index that cannot be read gives no entries of its own, never an error.
    template <typename Summary>
    using LrcatListing = boost::asio::awaitable<base::Result<std::vector<Summary>>>;
    LrcatListing<rurerizivo::LrcatFolderSummary> list_lrcat_folders(
        base::RequestPath lrcat_path, rurerizivo::LrcatFilteringOptions filters,
        std::optional<base::Uuid> style_id) const;
    LrcatListing<rurerizivo::LrcatCollectionSummary> list_lrcat_collections(
        base::RequestPath lrcat_path, rurerizivo::LrcatFilteringOptions filters,
        std::optional<base::Uuid> style_id) const;
    // The same for several catalogs, at most 10 at a time, by the path as requested (a path
    // given twice is one key). A catalog whose listing
    // fails is logged and left out, so one bad catalog never hides the others; the call itself does
    // not fail.
    template <typename Summary>
    using LrcatBulkListing =
        boost::asio::awaitable<base::Result<std::map<std::string, std::vector<Summary>>>>;
    LrcatBulkListing<rurerizivo::LrcatFolderSummary> bulk_fetch_lrcat_folders(
        std::vector<base::RequestPath> lrcat_paths, rurerizivo::LrcatFilteringOptions filters,
        std::optional<base::Uuid> style_id) const;
    LrcatBulkListing<rurerizivo::LrcatCollectionSummary> bulk_fetch_lrcat_collections(
        std::vector<base::RequestPath> lrcat_paths, rurerizivo::LrcatFilteringOptions filters,
        std::optional<base::Uuid> style_id) const;
    static constexpr std::size_t kBulkLrcatsInFlight = 10;
    // The thumbnails of catalog folders or collections (edit_thumbnails.hpp).
    boost::asio::awaitable<base::Result<edit::EncodedThumbnails>> get_thumbnails(
        base::RequestPath lrcat_path, std::vector<edit::LrcatContainerId> containers,
        edit::LrcatThumbnailSpec sizes) const;

    // Starts an edit inference of the request's photos in the background, reporting on the
    // event stream and ending with one "edit_inference_completed" (edit/inference_jobs.hpp),
    // and makes it the job `cancel_edit_inference` reaches: the job started before is
    // cancelled once this one runs. "No styles provided for edit inference" when the
    // request names none; nothing is started then.
    boost::asio::awaitable<base::Result<void>> infer_edit(edit::EditInferenceParameters parameters,
                                                          edit::InferenceRequestContext context);
    // Cancels the edit-inference job started last: true when the slot held its cancel
    // handle (it is empty afterwards), false when there was none. The job stops on its own
    // schedule; this call does not wait for it.
    boost::asio::awaitable<bool> cancel_edit_inference();
    // Start, as a detached task, the cancellation of the apply-snapshots job (the flag, and
    // the plug-in's cancel while a run holds the runner) and of the reship job (the flag);
    // both return at once.
    void cancel_apply_snapshots();
    void cancel_reship();
    // The pictures of a style. A style of the downloadable index comes through its kind's
    // fetching task; a user style's cover and previews come from its packed model file
    // (models/<style>/<sharelink>.nml, so the sharelink is needed: 400 without it), the
    // cover falling back to the one stored in style-covers/<style> when there is no model
    // file yet (404 without either). A user style has no author picture (404), unless its
    // id stands for a catalogue style it was bought as.
    boost::asio::awaitable<base::Result<tavo::edit::style::ResourceBytes>> get_style_cover(
        base::Uuid style_id, std::optional<base::Uuid> sharelink_id);
    boost::asio::awaitable<base::Result<tavo::edit::style::ResourceBytes>> get_style_previews(
        base::Uuid style_id, std::optional<base::Uuid> sharelink_id);
    boost::asio::awaitable<base::Result<tavo::edit::style::ResourceBytes>> get_style_author_image(
        base::Uuid style_id);
    // The catalogue style a user style was bought as, once the style list named it.
    void set_style_alias(base::Uuid user_style, base::Uuid catalogue_style);
    // Stores the cover of a new user style, for as long as it has no model file: one
    // thumbnail of the folder or collection, 846 pixels on its long edge, as an image list
    // buffer in style-covers/<style>. A failure leaves any earlier cover as it was.
    boost::asio::awaitable<base::Result<void>> save_style_cover(base::Uuid style_id,
                                                                StyleCover cover);

    // Stops a running reship and starts a new one over `parameters` in the background: its
    // task id, or why it could not start.
    boost::asio::awaitable<base::Result<base::Uuid>> start_reship(
        edit::ReshipParameters parameters);
    // Stops a running apply-snapshots job and starts a new one over `parameters` in the
    // background: its task id, or why it could not start.
    boost::asio::awaitable<base::Result<base::Uuid>> start_apply_snapshots(
        edit::ApplySnapshotParameters parameters);
    // The job slots, for the jobs that take them.
    [[nodiscard]] const std::shared_ptr<InferenceTaskSlot>& current_inference_task() const {
        return current_inference_task_;
    }
    [[nodiscard]] const edit::EditJobRunner& apply_snapshots_runner() const {
        return apply_snapshots_runner_;
    }
    [[nodiscard]] const edit::EditJobRunner& reship_runner() const { return reship_runner_; }

    // The system's image id of each photo, read from its XMP sidecar on the blocking pool (a
    // photo without one has no entry; the call never fails).
    boost::asio::awaitable<std::map<std::string, base::Uuid>> image_ids_from_sidecars(
        std::vector<base::RequestPath> photos) const;
    // The catalogs a style's training-assets manifest records, read on the blocking pool;
    // the reader's error comes back unchanged.
    boost::asio::awaitable<base::Result<std::vector<rurerizivo::lrcat_query::ManifestLrcat>>>
    get_training_data_lrcats(base::Uuid style_id) const;

    [[nodiscard]] const LightroomPlugin& lightroom_plugin() const { return lightroom_plugin_; }
    [[nodiscard]] const std::optional<::tavo::db::ConnectionPool>& db_pool() const {
        return db_pool_;
    }
    [[nodiscard]] const StyleIndexGuard& style_index_guard() const { return style_index_guard_; }
    [[nodiscard]] bool has_style_downloader() const { return style_downloader_ != nullptr; }

    explicit EditOperator(EditOperatorBuilder&& built);

  private:
    // Starts, in the background, the download of each listed user style's newest model
    // that is not in the model cache and not downloading already.
    void start_missing_model_downloads(const std::vector<tavo::edit::style::StyleInfo>& styles,
                                       const std::shared_ptr<const cloud::CloudApi>& cloud);
    // A cloud client for the style calls with the caller's credential, or why there is none.
    [[nodiscard]] base::Result<std::shared_ptr<const cloud::CloudApi>> style_cloud(
        const std::string& authorization) const;
    // What the model downloads and loads of one pre-edit call work with.
    [[nodiscard]] base::Result<edit::EditModelHandles> model_handles(
        const std::shared_ptr<const ModelLoadContext>& context) const;
    const std::optional<tavo::edit::style::ResourceFetcher>& fetcher(
        tavo::edit::style::StyleResourceKind kind) const;

    // Fields in declaration order, which is also the order they are released in.
    EditApiProvider api_provider_;
    std::shared_ptr<sse::SseNotifier> notifier_;
    std::shared_ptr<scan::scanner::Scanner> scanner_;
    scan::EngineSettings edit_environment_;
    std::shared_ptr<EditInferencePostProcessor> post_processor_;
    std::shared_ptr<IndexBuildSemaphore> build_index_semaphore_;
    boost::asio::any_io_executor inference_runtime_;
    std::shared_ptr<InferenceTaskSlot> current_inference_task_;
    std::shared_ptr<analytics::AnalyticsSink> analytics_;
    std::shared_ptr<edit::UploadOperations> upload_operations_;
    std::shared_ptr<edit::JobHandles> model_download_operations_;
    std::shared_ptr<edit::Guarded<std::map<base::Uuid, base::Uuid>>> style_id_aliases_;
    StyleIndexGuard style_index_guard_;
    tavo::edit::style::StyleIndexReceiver artist_style_index_receiver_;
    std::shared_ptr<tavo::edit::style::StyleResourceSource> style_downloader_;
    std::optional<tavo::edit::style::ResourceFetcher> cover_cache_;
    std::optional<tavo::edit::style::ResourceFetcher> preview_cache_;
    std::optional<tavo::edit::style::ResourceFetcher> author_cache_;
    std::optional<tavo::edit::style::ResourceFetcher> model_cache_;
    std::shared_ptr<edit::ResumptionSlot> resumption_task_;
    LightroomPlugin lightroom_plugin_;
    std::shared_ptr<void> shared_extra_;
    std::optional<::tavo::db::ConnectionPool> db_pool_;
    edit::EditJobRunner apply_snapshots_runner_;
    edit::EditJobRunner reship_runner_;
    std::shared_ptr<CorrectionCollections> correction_collections_ = make_correction_collections();
    // Not part of the operator's state proper: where its background work runs, and the
    // pool its file work runs on.
    boost::asio::any_io_executor runtime_;
    std::shared_ptr<base::BlockingPool> blocking_;
    ::tavo::edit::training::SharelinkUploadTiming sharelink_timing_;
    std::chrono::seconds clustering_poll_pause_{120};
};

}  // namespace tavo::engine::operators
