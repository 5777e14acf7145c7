#pragma once
// The processing statuses the cloud service reports for an image of a cloud project, a
// cloud project and a clustering task. Each is a closed set: a status the engine does not
// know fails the record that carries it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tavo::cloud {

enum class CloudImageStatus { Registered, Processed, Failed };
enum class CloudProjectStatus { Pending, Processing, Completed, Failed };
enum class XmpClusteringTaskStatus { Pending, Completed, Failed };

// Reading from the record's "status" member: a wire name, or an object with that one
// name as its key and null as its value.
base::Result<CloudImageStatus> read_cloud_image_status(const nlohmann::json& value);
base::Result<CloudProjectStatus> read_cloud_project_status(const nlohmann::json& value);
base::Result<XmpClusteringTaskStatus> read_xmp_clustering_task_status(const nlohmann::json& value);

// Written forms: "pending" ... for projects, "Pending" ... for tasks.
std::string_view wire_name(CloudProjectStatus status);
std::string_view wire_name(XmpClusteringTaskStatus status);
std::string_view wire_name(CloudImageStatus status);
// "Pending", "Processing", "Completed", "Failed".
std::string_view display_name(CloudProjectStatus status);
// "Some(Processing)" or "None".
std::string display(const std::optional<CloudProjectStatus>& status);

}  // namespace tavo::cloud
