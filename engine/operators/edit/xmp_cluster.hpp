#pragma once
// XMP clustering: a photographer's past edits in Lightroom catalogs grouped by similar
// develop settings. One websocket session serves any number of clustering requests; each
// request runs on its own detached task and reports only through the session's response
// queue, which holds one message, so a slow socket slows the runs instead of piling up
// messages.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/cloud_api.hpp"
#include "edit/training/manifest.hpp"
#include "engine/operators/edit/xmp_cluster_messages.hpp"
#include "rurerizivo/lrcat_query/source_files.hpp"
#include "xmp/clustering.hpp"

namespace tavo::engine::operators::edit {

inline constexpr const char* kXmpClusterTarget = "tavo_revera_engin::operators::edit::xmp_cluster";

using ClusterSender = base::mpsc::Sender<SubmitClusterEgress>;
using CloudHandle = std::shared_ptr<const cloud::CloudApi>;

// One image to read: its file (for messages) and its id in the catalog.
struct ClusteringItem {
    std::filesystem::path file_path;
    std::int64_t image_id = 0;
};

struct CatalogClusteringLoad {
    // Set when the catalog could not be opened; every result then carries its text.
    std::optional<base::Error> open_failure;
    std::vector<base::Result<xmp::ClusteringRecord>> results;  // one per item, in order
};

// Blocking: reads the clustering metadata of each item from one catalog over one read-only
// connection. `progress` counts items over every load of one job; a line is logged for the
// first item and for every `step`-th.
CatalogClusteringLoad loading_xmps_from_catalog(const std::filesystem::path& catalog,
                                                const std::vector<ClusteringItem>& items,
                                                std::atomic<std::size_t>& progress,
                                                std::size_t total, std::size_t step);

// Blocking: the training images of a request, the edited images (of the requested colour
// type) whose file or smart preview exists, gathered into the run's own manifest
// <workspace>/style-assets/<run id>/assets.db from each catalog's index.
base::Result<std::vector<tavo::edit::training::TrainingFile>> collect_clustering_training_data(
    const SubmitCluster& request, const base::Uuid& run_id, const std::filesystem::path& workspace,
    const std::filesystem::path& derived_data_dir);

// A job's images as the local clustering left them, for the cloud step.
struct ClusteredJob {
    bool colour = true;
    std::size_t required_assets = 0;
    std::size_t min_style_assets = 0;
    std::vector<tavo::edit::training::TrainingFile> items;  // the loaded ones
    std::vector<std::vector<std::size_t>> clusters;  // member positions in `items`, largest first
    base::Uuid account_id;                           // the request's signed-in account
};

// The cloud's further clustering of one job and the automatic styles made from it: the new
// style ids, or an error. `stop_run` set by the step means it already sent its Error and no
// further job runs.
struct CloudStepOutcome {
    base::Result<std::vector<base::Uuid>> styles;
    bool stop_run = false;
};
using CloudClusteringStep = std::function<boost::asio::awaitable<CloudStepOutcome>(
    const ClusteredJob& job, const CloudHandle& cloud, const base::Uuid& product_id,
    const base::Uuid& run_id, std::uint64_t& preset_counter, ClusterSender& responses)>;
using BwCollectionStart = std::function<void(
    const CloudHandle& cloud, std::vector<tavo::edit::training::TrainingFile> monochrome)>;

struct XmpClusteringServices {
    std::shared_ptr<base::BlockingPool> blocking;
    std::filesystem::path edit_workspace_dir;
    std::filesystem::path derived_data_dir;
    bool upload_bw_dngs = false;
    // Unset in a build without them; the run then says so in its log.
    CloudClusteringStep cloud_step;
    BwCollectionStart bw_collection;
};

// One clustering request from start to end; reports through `responses` only.
boost::asio::awaitable<void> execute_xmp_clustering(
    SubmitCluster request, CloudHandle cloud, ClusterSender responses,
    std::shared_ptr<const XmpClusteringServices> services);

// What a session needs besides its socket: how a request's token becomes a cloud client,
// and how a run is started.
using ClusterCloudFactory = std::function<base::Result<CloudHandle>(const std::string& token)>;
using ClusterRunStart =
    std::function<boost::asio::awaitable<void>(SubmitCluster, CloudHandle, ClusterSender)>;
using ClusterIngressNext =
    std::function<boost::asio::awaitable<std::optional<base::Result<SubmitClusterIngress>>>()>;
using ClusterEgressSend =
    std::function<boost::asio::awaitable<base::Result<void>>(const SubmitClusterEgress&)>;

// Serves one websocket until its client side ends. Runs it starts outlive it.
boost::asio::awaitable<void> run_xmp_clustering_session(ClusterIngressNext next,
                                                        ClusterEgressSend send,
                                                        ClusterCloudFactory cloud_factory,
                                                        ClusterRunStart run);

// The token of an auth text: one leading "Bearer " (exactly so) removed.
std::string cluster_token(const std::string& auth);

}  // namespace tavo::engine::operators::edit
