#include "engine/operators/edit/cloud_clustering.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.hpp"
#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/log.hpp"
#include "edit/corrections/catalog_xmp.hpp"
#include "edit/training/local_data.hpp"
#include "edit/training/project_setup.hpp"
#include "engine/operators/edit/training_upload.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "engine/sse/edit_events.hpp"
#include "engine/upload/ml_archive.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"

namespace tavo::engine::operators::edit {
namespace {

namespace fs = std::filesystem;
namespace q = rurerizivo::lrcat_query;
namespace training = ::tavo::edit::training;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kUnboundedBatch = (std::uint64_t{1} << 61) - 1;

boost::asio::awaitable<void> pause(const CloudClusteringTiming& timing, std::chrono::seconds d) {
    if (timing.sleep) {
        co_await timing.sleep(d);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

Clock::time_point now(const CloudClusteringTiming& timing) {
    return timing.now ? timing.now() : Clock::now();
}

boost::asio::awaitable<void> send(ClusterSender& responses, SubmitClusterEgress message) {
    // The client may have gone: a message that cannot be queued is dropped.
    (void)co_await base::async_send(responses, std::move(message));
}

// One status request of the posted task.
boost::asio::awaitable<Result<cloud::XmpClusteringTask>> poll_clustering_task(
    const cloud::CloudApi& cloud, const base::Uuid& product_id, const base::Uuid& task_id) {
    TAVO_INFO(kXmpClusterTarget, "Polling cloud for clustering status for task {}",
              task_id.to_hyphenated());
    auto polled = co_await cloud.get_clustering_task(product_id, task_id);
    if (!polled.ok()) {
        co_return std::move(polled).error().context("Failed to poll XMP clustering task status");
    }
    if (!*polled) {
        co_return Error::format("XMP clustering task {} not found", task_id.to_hyphenated());
    }
    co_return std::move(**polled);
}

// Waits for the task to complete: at once, then every `pause`, until the deadline.
boost::asio::awaitable<Result<cloud::XmpClusteringTask>> wait_for_task(
    const cloud::CloudApi& cloud, const base::Uuid& product_id, const base::Uuid& task_id,
    const CloudClusteringTiming& timing) {
    const auto deadline = now(timing) + timing.deadline;
    const Error timed_out("Timed out waiting for clustering to complete");
    for (;;) {
        auto task = co_await poll_clustering_task(cloud, product_id, task_id);
        if (now(timing) >= deadline) co_return timed_out;
        if (!task.ok()) co_return std::move(task).error().context("Clustering task failed");
        switch (task->status) {
            case cloud::XmpClusteringTaskStatus::Completed:
                TAVO_INFO(kXmpClusterTarget, "Finished polling completed XMP clustering task {}",
                          task_id.to_hyphenated());
                co_return std::move(task).value();
            case cloud::XmpClusteringTaskStatus::Failed:
                TAVO_WARN(kXmpClusterTarget, "Cloud XMP clustering task failed for task {}",
                          task_id.to_hyphenated());
                co_return Error::format("Clustering failed for task {}", task_id.to_hyphenated())
                    .context("Clustering task failed");
            case cloud::XmpClusteringTaskStatus::Pending:
                break;
        }
        co_await pause(timing, timing.pause);
        if (now(timing) >= deadline) co_return timed_out;
    }
}

// The manifest id of every catalog the photos come from, read from `manifest`.
Result<std::vector<q::ManifestImage>> manifest_images(const fs::path& manifest,
                                                      const std::vector<TrainingFile>& photos) {
    TAVO_TRY(q::LrcatConnection db, q::LrcatConnection::open_own_read_only(manifest));
    std::map<fs::path, std::int64_t> ids;
    std::vector<q::ManifestImage> images;
    images.reserve(photos.size());
    for (const auto& photo : photos) {
        auto found = ids.find(photo.lrcat_path);
        if (found == ids.end()) {
            TAVO_TRY(const std::string text, q::manifest_path_text(db, photo.lrcat_path));
            TAVO_TRY(const std::int64_t id,
                     q::query_once(db, "SELECT id FROM lrcats WHERE lrcats.path = ?", {text},
                                   [](const q::Row& row) { return row.get_i64("id"); }));
            found = ids.emplace(photo.lrcat_path, id).first;
        }
        images.push_back(q::ManifestImage{found->second, photo.source.image_id});
    }
    return images;
}

boost::asio::awaitable<Result<void>> split_and_upload_training_data(
    base::Uuid run_id, base::Uuid style_id, std::vector<TrainingFile> photos, CloudHandle cloud,
    base::Uuid account_id, std::shared_ptr<const AutomaticStyleServices> services) {
    const auto& env = *services->environment;
    const fs::path source = rurerizivo::style_assets_manifest_path(env.edit_workspace_dir, run_id);
    const fs::path target =
        rurerizivo::style_assets_manifest_path(env.edit_workspace_dir, style_id);
    struct Split {
        Result<void> outcome;
    };
    auto split = [source, target, photos] {
        auto images = manifest_images(source, photos);
        if (!images.ok()) return Split{std::move(images).error()};
        return Split{q::split_training_data_manifest(source, target, *images)};
    };
    auto joined = co_await base::run_blocking(*services->blocking, std::move(split),
                                              "split_training_data_manifest");
    if (!joined.ok()) {
        co_return std::move(joined).error().context(
            "Failed to complete task to split training data");
    }
    if (!joined->outcome.ok()) {
        co_return std::move(joined->outcome)
            .error()
            .context("Failed to copy assets to new training manifest");
    }

    auto project = co_await training::prepare_correction_project(cloud, account_id, style_id,
                                                                 cloud::TrainingType::Full, photos);
    if (!project.ok()) co_return std::move(project).error();

    TrainingUploadServices upload{
        cloud,    services->blocking, services->executor,      services->environment,
        style_id, services->notifier, services->upload_timing, services->upload,
        {}};
    training::TrainingUploadTarget stage_target;
    stage_target.files = std::move(photos);
    stage_target.project = std::move(*project);
    auto uploaded =
        co_await prepare_upload_training_data(std::move(upload))(std::move(stage_target));
    if (!uploaded.ok()) co_return uploaded;
    // The clean-up logs its own failure, which does not make the upload a failed one.
    (void)training::remove_style_training_data(env.edit_workspace_dir, style_id);
    co_return Result<void>();
}

}  // namespace

Result<std::string> archetypal_xmp_body(const TrainingFile& archetype) {
    std::optional<xmp::XmpPacket> packet;
    {
        const base::log::Span span(base::log::Level::Info, kXmpClusterTarget,
                                   "loading_archetypal_xmp");
        auto catalog = q::LrcatConnection::open(archetype.lrcat_path);
        if (!catalog.ok()) {
            return std::move(catalog).error().context("Failed to open lrcat for XMP clustering");
        }
        auto generated = ::tavo::edit::corrections::generate_xmp_for_lrcat_image(
            *catalog, archetype.source.image_id);
        if (!generated.ok()) {
            return std::move(generated).error().context(
                "Failed to generate clustering XMP from develop settings");
        }
        packet.emplace(std::move(generated).value());
    }
    // No packet wrapper, compact RDF, LF line ends, one tab per level, no padding.
    auto text = packet->serialize(0x50, 0, "\n", "\t", 0);
    if (!text.ok()) return std::string();
    return base::base64_encode(*text);
}

boost::asio::awaitable<Result<ArchetypalXmpOutcome>> run_cloud_xmp_clustering(
    std::vector<TrainingFile> images, std::vector<LocalXmpCluster> clusters, CloudHandle cloud,
    base::Uuid account_id, std::size_t minimum_assets, bool is_colour,
    CloudClusteringTiming timing) {
    std::vector<cloud::XmpClusterItem> items;
    std::vector<const LocalXmpCluster*> prepared;
    std::uint64_t total_size = 0;
    std::size_t asset_sum = 0;
    std::vector<Error> errors;
    for (const auto& cluster : clusters) {
        TAVO_INFO(kXmpClusterTarget, "Found cluster {} with {} assets", cluster.archetype,
                  cluster.assets.size());
        auto body = archetypal_xmp_body(images[cluster.archetype]);
        if (!body.ok()) {
            errors.push_back(std::move(body).error());
            continue;
        }
        if (total_size + body->size() > kMostClusteringCharacters) {
            TAVO_INFO(kXmpClusterTarget, "Reached size limit ({} MB), stopping after {} clusters",
                      (total_size + body->size()) / kMiB, prepared.size());
            break;
        }
        if (prepared.size() >= kMostClusteringItems) {
            TAVO_INFO(kXmpClusterTarget, "Reached maximum cluster count ({}), stopping",
                      kMostClusteringItems);
            break;
        }
        total_size += body->size();
        asset_sum += cluster.assets.size();
        items.push_back(cloud::XmpClusterItem{std::move(body).value(), base::Uuid::new_v4()});
        prepared.push_back(&cluster);
    }
    TAVO_INFO(kXmpClusterTarget, "Prepared {} clusters for cloud clustering (total size: {} MB)",
              items.size(), total_size / kMiB);
    if (!errors.empty()) {
        std::string lines;
        for (const auto& error : errors) lines += "\n    " + error.message();
        TAVO_ERROR(kXmpClusterTarget,
                   "Some clusters' archetypal XMP could not be read, {} total:{}", errors.size(),
                   lines);
    }
    if (asset_sum < minimum_assets) {
        TAVO_ERROR(
            kXmpClusterTarget,
            "Total asset count of all valid clusters is less than the threshold {}, aborting",
            minimum_assets);
        co_return Error("Insufficient assets in valid clusters");
    }

    auto product = co_await cloud->get_account_product_id(account_id, cloud::ProductKind::Select);
    if (!product.ok()) {
        co_return std::move(product).error().context(
            "Failed to get select product ID for XMP clustering");
    }
    TAVO_INFO(kXmpClusterTarget, "Sending {} clusters to the cloud for further clustering",
              items.size());
    // The ids stay here; the bodies go into the request and are not kept beside it.
    std::vector<base::Uuid> item_ids;
    item_ids.reserve(items.size());
    for (const auto& item : items) item_ids.push_back(item.id);
    auto posted = co_await cloud->post_new_clustering_task(
        *product, std::move(items), is_colour ? cloud::PresetType::Colour : cloud::PresetType::Bw);
    if (!posted.ok())
        co_return std::move(posted).error().context("Failed to post new clustering task");
    const base::Uuid task_id = posted->id;

    auto completed = co_await wait_for_task(*cloud, *product, task_id, timing);
    if (!completed.ok()) co_return std::move(completed).error();
    if (!completed->clusters) co_return Error("No clusters were returned from clustering");
    const auto& returned = *completed->clusters;
    TAVO_INFO(kXmpClusterTarget,
              "Received XMP clustering result from the cloud, splitting assets amongst {} clusters",
              returned.size());
    for (const auto& group : returned) {
        TAVO_INFO(kXmpClusterTarget, "Found cluster with {} indexes", group.size());
    }

    ArchetypalXmpOutcome outcome;
    outcome.task_id = task_id;
    for (const auto& group : returned) {
        std::vector<TrainingFile> photos;
        for (const auto& id : group) {
            TAVO_INFO(kXmpClusterTarget, "Matching up assets for cluster with id {}",
                      id.to_hyphenated());
            const auto found = std::find(item_ids.begin(), item_ids.end(), id);
            if (found == item_ids.end()) continue;
            const auto* cluster = prepared[static_cast<std::size_t>(found - item_ids.begin())];
            for (const auto at : cluster->assets) photos.push_back(images[at]);
        }
        if (!photos.empty()) outcome.clusters.push_back(std::move(photos));
    }
    if (outcome.clusters.empty()) {
        co_return Error("Couldn't match returned IDs to any local clusters");
    }
    co_return outcome;
}

boost::asio::awaitable<Result<std::vector<base::Uuid>>> create_automatic_styles(
    const ArchetypalXmpOutcome& outcome, bool is_colour, std::size_t min_style_assets,
    std::uint64_t& preset_counter, const base::Uuid& product_id, const base::Uuid& run_id,
    const base::Uuid& account_id, const CloudHandle& cloud, ClusterSender& responses,
    std::shared_ptr<const AutomaticStyleServices> services) {
    std::vector<const std::vector<TrainingFile>*> sorted;
    for (const auto& cluster : outcome.clusters) sorted.push_back(&cluster);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->size() > b->size(); });
    std::vector<std::size_t> sizes;
    for (const auto* cluster : sorted) sizes.push_back(cluster->size());
    TAVO_INFO(kXmpClusterTarget, "Cluster sizes {}: [{}]", outcome.task_id.to_hyphenated(),
              fmt::join(sizes, ", "));
    std::vector<const std::vector<TrainingFile>*> chosen;
    for (const auto* cluster : sorted) {
        if (chosen.size() >= kMostStylesPerColourType) break;
        if (cluster->size() >= min_style_assets) chosen.push_back(cluster);
    }
    if (chosen.empty()) {
        constexpr const char* text = "No clusters with enough assets to train styles";
        TAVO_WARN(kXmpClusterTarget, "{}", text);
        co_await send(responses,
                      SubmitClusterEgress::error(text, ClusterErrorId::InsufficientAssets));
        co_return Error(text);
    }
    std::vector<base::Uuid> styles;
    for (const auto* cluster : chosen) {
        const std::uint64_t number = preset_counter;
        auto created = co_await cloud->create_select_project(
            product_id, outcome.task_id, fmt::format("AI Preset {}", number),
            is_colour ? cloud::PresetType::Colour : cloud::PresetType::Bw);
        if (!created.ok()) {
            auto text = fmt::format("Failed to create automatic style {}: {}", number,
                                    created.error().message());
            TAVO_WARN(kXmpClusterTarget, "{}", text);
            co_await send(responses, SubmitClusterEgress::error(
                                         std::move(text), ClusterErrorId::StyleCreationFailed));
            co_return Error::format("Failed to create automatic style {}", number);
        }
        ++preset_counter;
        const base::Uuid style_id = created->id;
        UploadOperation registered;
        // The upload marks its entry finished as its last step, so that a later resume or
        // submission of the style is not refused for ever.
        auto upload = [=, photos = *cluster,
                       finished = registered.finished]() -> boost::asio::awaitable<void> {
            co_await upload_automatic_style_training_data(run_id, style_id, photos, cloud,
                                                          account_id, services);
            finished->store(true);
        };
        registered.task = std::make_shared<base::TaskHandle<void>>(base::spawn_task(
            services->executor, std::move(upload), "upload_automatic_style_training_data"));
        if (services->upload_tasks) {
            std::lock_guard lock(services->upload_tasks->mu);
            // A handle already kept for the style is replaced; its task runs on.
            services->upload_tasks->value.insert_or_assign(style_id, std::move(registered));
        }
        styles.push_back(style_id);
    }
    co_return styles;
}

boost::asio::awaitable<void> upload_automatic_style_training_data(
    base::Uuid run_id, base::Uuid style_id, std::vector<TrainingFile> photos, CloudHandle cloud,
    base::Uuid account_id, std::shared_ptr<const AutomaticStyleServices> services) {
    // The job's own result travels inside the task's, so that a job that threw is told apart
    // from one that failed.
    struct JobOutcome {
        Result<void> result;
    };
    auto body = [=]() -> boost::asio::awaitable<JobOutcome> {
        auto result = co_await split_and_upload_training_data(run_id, style_id, photos, cloud,
                                                              account_id, services);
        co_return JobOutcome{std::move(result)};
    };
    auto handle =
        base::spawn_task(services->executor, std::move(body), "split_and_upload_training_data");
    auto joined = co_await base::async_join(handle);
    std::optional<Error> error;
    if (!joined.ok()) {
        error = Error::format("Caught panic in automatic style training data upload task: {}",
                              joined.error().message());
    } else if (!joined->result.ok()) {
        error = std::move(joined->result)
                    .error()
                    .context("Failed to upload training data for new automatic style");
    }
    if (error) {
        TAVO_WARN(kEditTarget, "Failed to upload assets for automatic style {}: {}",
                  style_id.to_hyphenated(), error->chain());
        (void)sentry_util::capture_error_event(*error);
    } else {
        TAVO_INFO(kEditTarget, "Finished uploading assets for automatic style {}",
                  style_id.to_hyphenated());
    }
    if (services->notifier) sse::notify_edit_upload_completed(*services->notifier, style_id, error);
}

boost::asio::awaitable<void> collect_bw_training_data(
    std::vector<TrainingFile> photos, CloudHandle cloud,
    std::shared_ptr<const AutomaticStyleServices> services) {
    if (photos.empty()) {
        TAVO_INFO(kEditTarget, "No monochrome items to upload, skipping");
        co_return;
    }
    if (photos.size() > kMostBwPhotos) {
        TAVO_INFO(kEditTarget, "Limiting monochrome uploads from {} to {} items", photos.size(),
                  kMostBwPhotos);
        photos.resize(kMostBwPhotos);
    }
    const base::Uuid collection_id = base::Uuid::new_v4();
    const auto& env = *services->environment;
    const std::uint64_t configured = env.dng_converter.batch_size;
    const std::uint64_t batch = configured == 0 ? kUnboundedBatch : configured;
    TAVO_INFO(kEditTarget, "Preparing bw uploads in batches of {}", batch);
    const fs::path folder =
        training::style_training_data_dir(env.edit_workspace_dir, collection_id);

    // Every preparation reports, in the order they finish.
    struct Prepared {
        std::size_t index;
        Result<training::PreparedTrainingPhoto> photo;
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = base::mpsc::unbounded<Prepared>();
    auto shared = std::make_shared<const std::vector<TrainingFile>>(std::move(photos));
    const std::uint64_t cores = std::max(1U, std::thread::hardware_concurrency());
    const std::uint64_t in_flight = std::min(batch, cores);
    std::size_t next = 0;
    std::size_t running = 0;
    auto start_next = [&] {
        auto job = [shared, index = next, collection_id, environment = services->environment,
                    blocking = services->blocking, tx]() mutable -> boost::asio::awaitable<void> {
            auto photo = co_await prepare_training_file(*environment, blocking, collection_id,
                                                        (*shared)[index]);
            tx.try_send(Prepared{index, std::move(photo)});
        };
        (void)base::spawn_task(executor, std::move(job), "prepare_bw_upload");
        ++next;
        ++running;
    };
    std::vector<training::PreparedTrainingPhoto> prepared_photos;
    std::vector<fs::path> paths;
    while (next < shared->size() && running < in_flight) start_next();
    while (running != 0) {
        auto got = co_await base::async_recv(rx);
        if (!got.ok()) break;
        --running;
        auto prepared = std::move(got).value();
        if (prepared.photo.ok()) {
            paths.push_back(prepared.photo->training_file);
            prepared_photos.push_back(std::move(*prepared.photo));
        } else {
            const auto& photo = (*shared)[prepared.index];
            const auto error =
                std::move(prepared.photo).error().context("Failed to prepare bw uploads");
            TAVO_WARN(kEditTarget, "Failed to prepare bw uploads for {} in \"{}\": {}",
                      q::debug_text(photo.source), photo.lrcat_path.native(), error.chain());
            (void)sentry_util::capture_error_event(error);
        }
        if (next < shared->size()) start_next();
    }

    upload::MlArchiveContext context;
    context.cloud = cloud;
    context.blocking = services->blocking;
    auto collected = co_await upload::collect_ml_bw_data(
        std::move(context), services->flags, collection_id, std::move(paths), services->temp_root);
    if (!collected.ok()) {
        // The prepared files stay for a later look; nothing was sent.
        TAVO_WARN(kEditTarget, "Failed to collect ML bw data: {}", collected.error().chain());
        for (auto& photo : prepared_photos) photo.workspace.release();
        co_return;
    }
    prepared_photos.clear();
    std::error_code ec;
    fs::remove_all(folder, ec);
}

CloudClusteringStep cloud_clustering_step(std::shared_ptr<const AutomaticStyleServices> services) {
    return [services](const ClusteredJob& job, const CloudHandle& cloud,
                      const base::Uuid& product_id, const base::Uuid& run_id,
                      std::uint64_t& preset_counter,
                      ClusterSender& responses) -> boost::asio::awaitable<CloudStepOutcome> {
        std::vector<LocalXmpCluster> clusters;
        clusters.reserve(job.clusters.size());
        for (const auto& members : job.clusters) {
            if (members.empty()) continue;
            // The first member stands for the cluster.
            clusters.push_back(LocalXmpCluster{members, members.front()});
        }
        auto outcome = co_await run_cloud_xmp_clustering(job.items, std::move(clusters), cloud,
                                                         job.account_id, job.required_assets,
                                                         job.colour, services->clustering_timing);
        if (!outcome.ok()) co_return CloudStepOutcome{std::move(outcome).error(), false};
        auto styles = co_await create_automatic_styles(*outcome, job.colour, job.min_style_assets,
                                                       preset_counter, product_id, run_id,
                                                       job.account_id, cloud, responses, services);
        // A failure here already sent its Error and ends the run.
        const bool stop = !styles.ok();
        co_return CloudStepOutcome{std::move(styles), stop};
    };
}

BwCollectionStart bw_collection_start(std::shared_ptr<const AutomaticStyleServices> services) {
    return [services](const CloudHandle& cloud, std::vector<TrainingFile> monochrome) {
        (void)base::spawn_task(services->executor,
                               collect_bw_training_data(std::move(monochrome), cloud, services),
                               "collect_bw_training_data");
    };
}

}  // namespace tavo::engine::operators::edit
