#pragma once
// Sharelinks: the service's handle for training one version of a select project, with
// its training state, the assets the service still needs and the trained model.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud/http_client.hpp"

namespace tavo::cloud {

// The training state of a sharelink. A name the engine does not know is Unrecognised,
// never a failure.
enum class SharelinkServerStatus { Unrecognised, Failed, Preparing, Training, Active };

struct SharelinkRequiredAsset {
    base::Uuid asset_id;
    boost::urls::url upload_url;
};

struct SharelinkStatus {
    base::Uuid id;
    SharelinkServerStatus server_status = SharelinkServerStatus::Unrecognised;
    std::vector<SharelinkRequiredAsset> required_assets;
};

struct ModelInfo {
    std::optional<std::uint64_t> training_image_count;
    std::optional<double> cluster_score;
    std::optional<std::uint64_t> corrected_image_count;
    std::optional<double> training_accuracy;
    std::optional<double> training_loss;
    std::optional<double> validation_accuracy;
    std::optional<double> validation_loss;
};

struct SharelinkInfo {
    base::Uuid id;
    SharelinkServerStatus status = SharelinkServerStatus::Unrecognised;
    base::Timestamp updated_at;
    base::Timestamp created_at;  // "created-at" or "inserted-at"
    base::Uuid project_version_id;
    std::optional<ModelInfo> model_info;
};

// A trained model on its way: the reply body, read in order with `body.chunk()`, and its
// length when the reply gave a valid one.
struct ModelDownload {
    http::Response body;
    std::optional<std::uint64_t> content_length;
};

base::Result<SharelinkServerStatus> read_sharelink_server_status(const nlohmann::json& value);
base::Result<SharelinkRequiredAsset> read_sharelink_required_asset(const nlohmann::json& value);
base::Result<SharelinkStatus> read_sharelink_status(const nlohmann::json& value);
base::Result<ModelInfo> read_model_info(const nlohmann::json& value);
base::Result<SharelinkInfo> read_sharelink_info(const nlohmann::json& value);

// The "content-length" of a reply: visible ASCII, an optional "+", then digits only.
std::optional<std::uint64_t> parse_content_length(const std::string* value);

}  // namespace tavo::cloud
