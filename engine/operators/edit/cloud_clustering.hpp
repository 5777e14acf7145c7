#pragma once
// The cloud side of XMP clustering and what follows from it. One archetype XMP per local
// cluster goes to the cloud service as a clustering task (at most 100 of them and 550 MiB of
// base64 in all, streamed into the request); the cloud's groups are mapped back to the
// catalog photos of the local clusters they hold; the largest groups become automatic styles
// "AI Preset N", each with a training upload of its photos running on its own; and the
// monochrome photos of a run may be sent, with the user's consent, as black-and-white
// training data.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "edit/training/manifest.hpp"
#include "edit/training/sharelink_upload.hpp"
#include "engine/operators/edit/job_context.hpp"
#include "engine/operators/edit/xmp_cluster.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/sse/notifier.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::engine::operators {
// The operator whose services the automatic styles use (automatic_style_services).
class EditOperator;
}  // namespace tavo::engine::operators

namespace tavo::engine::operators::edit {

inline constexpr std::uint64_t kMostClusteringCharacters = 576'716'800;  // 550 MiB of base64
inline constexpr std::size_t kMostClusteringItems = 100;
inline constexpr std::size_t kMostStylesPerColourType = 3;
inline constexpr std::size_t kMostBwPhotos = 1000;

using ::tavo::edit::training::TrainingFile;

// A local cluster: positions of its photos in the image list, and its archetype's.
struct LocalXmpCluster {
    std::vector<std::size_t> assets;
    std::size_t archetype = 0;
};

struct ArchetypalXmpOutcome {
    base::Uuid task_id;
    std::vector<std::vector<TrainingFile>> clusters;  // in the cloud's order
};

// The clustering task's waits: tests count them and move the clock instead of sleeping.
struct CloudClusteringTiming {
    std::chrono::seconds pause{120};
    std::chrono::seconds deadline{14400};
    // Empty: a timer on the calling task's executor, and the steady clock.
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The archetype's develop settings as sent: its catalog opened read-only, its XMP generated,
// written without packet wrapper in compact RDF with tab indentation, then base64. Errors:
// "Failed to open lrcat for XMP clustering", "Failed to generate clustering XMP from develop
// settings". A packet that cannot be serialised gives the empty body.
base::Result<std::string> archetypal_xmp_body(const TrainingFile& archetype);

// Errors, each over its cause where it has one: "Insufficient assets in valid clusters",
// "Failed to get select product ID for XMP clustering", "Failed to post new clustering task",
// "Clustering task failed" (over "Failed to poll XMP clustering task status", "XMP
// clustering task {} not found" or "Clustering failed for task {}"), "Timed out waiting for
// clustering to complete", "No clusters were returned from clustering", "Couldn't match
// returned IDs to any local clusters".
boost::asio::awaitable<base::Result<ArchetypalXmpOutcome>> run_cloud_xmp_clustering(
    std::vector<TrainingFile> images, std::vector<LocalXmpCluster> clusters, CloudHandle cloud,
    base::Uuid account_id, std::size_t minimum_assets, bool is_colour,
    CloudClusteringTiming timing = {});

// What the automatic styles and their uploads work with.
struct AutomaticStyleServices {
    std::shared_ptr<sse::SseNotifier> notifier;
    scan::EngineSettings environment;
    std::shared_ptr<base::BlockingPool> blocking;
    boost::asio::any_io_executor executor;
    // The training uploads running on this machine, by style.
    std::shared_ptr<UploadOperations> upload_tasks;
    ::tavo::edit::training::SharelinkUploadTiming upload_timing;
    ::tavo::edit::training::SingleAssetUpload upload;  // empty: the cloud's streamed PUT
    CloudClusteringTiming clustering_timing;
    // For the black-and-white collection: the opt-in flags, and where archives are built.
    feature_flags::FeatureFlags flags;
    std::filesystem::path temp_root;
};

// The largest cloud clusters with at least `min_style_assets` photos (three at most) as new
// styles named "AI Preset {counter}", each with its training upload started. Sends Error 3
// ("No clusters with enough assets to train styles") or 4 ("Failed to create automatic style
// {}: {}") itself and fails then.
boost::asio::awaitable<base::Result<std::vector<base::Uuid>>> create_automatic_styles(
    const ArchetypalXmpOutcome& outcome, bool is_colour, std::size_t min_style_assets,
    std::uint64_t& preset_counter, const base::Uuid& product_id, const base::Uuid& run_id,
    const base::Uuid& account_id, const CloudHandle& cloud, ClusterSender& responses,
    std::shared_ptr<const AutomaticStyleServices> services);

// One automatic style's training upload: the run's manifest split into the style's, the
// cloud side prepared, the photos prepared and uploaded, the local training data removed;
// one "edit_upload_completed" at the end.
boost::asio::awaitable<void> upload_automatic_style_training_data(
    base::Uuid run_id, base::Uuid style_id, std::vector<TrainingFile> photos, CloudHandle cloud,
    base::Uuid account_id, std::shared_ptr<const AutomaticStyleServices> services);

// The black-and-white collection of a run's monochrome photos (the first 1000): each made a
// training file, then sent as "bw.v1" archives when the user allows it.
boost::asio::awaitable<void> collect_bw_training_data(
    std::vector<TrainingFile> photos, CloudHandle cloud,
    std::shared_ptr<const AutomaticStyleServices> services);

// The services of the operator's own jobs: its runtime, pool, notifier, upload table and
// waits, with the flags the black-and-white collection asks for consent.
std::shared_ptr<AutomaticStyleServices> automatic_style_services(const EditOperator& edit,
                                                                 feature_flags::FeatureFlags flags);

// The two hooks of a clustering run.
CloudClusteringStep cloud_clustering_step(std::shared_ptr<const AutomaticStyleServices> services);
BwCollectionStart bw_collection_start(std::shared_ptr<const AutomaticStyleServices> services);

}  // namespace tavo::engine::operators::edit
