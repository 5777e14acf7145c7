#include "cloud/statuses.hpp"

#include <array>
#include <span>

#include "cloud/decode.hpp"

namespace tavo::cloud {
namespace {

using decode::Json;

constexpr std::array<std::string_view, 3> kImageNames = {"registered", "processed", "failed"};
constexpr std::array<CloudImageStatus, 3> kImageVariants = {
    CloudImageStatus::Registered, CloudImageStatus::Processed, CloudImageStatus::Failed};
constexpr std::array<std::string_view, 4> kProjectNames = {"pending", "processing", "completed",
                                                           "failed"};
constexpr std::array<CloudProjectStatus, 4> kProjectVariants = {
    CloudProjectStatus::Pending, CloudProjectStatus::Processing, CloudProjectStatus::Completed,
    CloudProjectStatus::Failed};
constexpr std::array<std::string_view, 6> kTaskNames = {"Pending",   "pending", "Completed",
                                                        "completed", "Failed",  "failed"};
constexpr std::array<XmpClusteringTaskStatus, 6> kTaskVariants = {
    XmpClusteringTaskStatus::Pending,   XmpClusteringTaskStatus::Pending,
    XmpClusteringTaskStatus::Completed, XmpClusteringTaskStatus::Completed,
    XmpClusteringTaskStatus::Failed,    XmpClusteringTaskStatus::Failed};

}  // namespace

base::Result<CloudImageStatus> read_cloud_image_status(const nlohmann::json& value) {
    return decode::named_variant(value, kImageNames, kImageVariants);
}

base::Result<CloudProjectStatus> read_cloud_project_status(const nlohmann::json& value) {
    return decode::named_variant(value, kProjectNames, kProjectVariants);
}

base::Result<XmpClusteringTaskStatus> read_xmp_clustering_task_status(const nlohmann::json& value) {
    return decode::named_variant(value, kTaskNames, kTaskVariants);
}

std::string_view wire_name(CloudProjectStatus status) {
    return kProjectNames[static_cast<std::size_t>(status)];
}

std::string_view wire_name(XmpClusteringTaskStatus status) {
    return kTaskNames[static_cast<std::size_t>(status) * 2];
}

std::string_view wire_name(CloudImageStatus status) {
    return kImageNames[static_cast<std::size_t>(status)];
}

std::string_view display_name(CloudProjectStatus status) {
    static constexpr std::array<std::string_view, 4> kDisplay = {"Pending", "Processing",
                                                                 "Completed", "Failed"};
    return kDisplay[static_cast<std::size_t>(status)];
}

std::string display(const std::optional<CloudProjectStatus>& status) {
    if (!status) return "None";
    return "Some(" + std::string(display_name(*status)) + ")";
}

}  // namespace tavo::cloud
