#pragma once
// Clustering tasks: the cloud service grouping the archetypal develop settings (XMP) of
// the engine's local clusters further. The engine posts the items and polls the task
// until it has completed or failed; its clusters name the items by the ids the engine
// gave them.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud/statuses.hpp"

namespace tavo::cloud {

// One XMP sent for clustering: the archetype of a local cluster, under that cluster's id.
struct XmpClusterItem {
    std::string body;
    base::Uuid id;
};

struct XmpClusterItemId {
    base::Uuid id;
    friend bool operator==(const XmpClusterItemId&, const XmpClusterItemId&) = default;
};

struct XmpClusteringTask {
    base::Uuid id;
    std::vector<XmpClusterItemId> xmps;
    XmpClusteringTaskStatus status = XmpClusteringTaskStatus::Pending;
    // None until the service has a result; each group lists item ids.
    std::optional<std::vector<std::vector<base::Uuid>>> clusters;
    base::Timestamp inserted_at;
    base::Timestamp updated_at;
    friend bool operator==(const XmpClusteringTask&, const XmpClusteringTask&) = default;
};

base::Result<XmpClusterItemId> read_xmp_cluster_item_id(const nlohmann::json& value);
base::Result<XmpClusteringTask> read_xmp_clustering_task(const nlohmann::json& value);

// The task as the log shows it, pretty-printed with two spaces: "id", "xmps" (objects
// with "id"), "status", "clusters", "inserted_at", "updated_at".
std::string clustering_task_log_text(const XmpClusteringTask& task);

}  // namespace tavo::cloud
