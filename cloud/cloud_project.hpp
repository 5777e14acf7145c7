#pragma once
// A project in the cloud, as the engine creates, changes and follows it, and the images
// registered with it: what the engine sends and what the service answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud/errors.hpp"
#include "cloud/statuses.hpp"

namespace tavo::cloud {

namespace jsonapi {
struct DataDocument;
}

struct CloudProjectInfo {
    base::Uuid id;
    std::string name;
    CloudProjectStatus status = CloudProjectStatus::Pending;
    std::string user_id;  // as the service writes it, not parsed
    base::Timestamp created_at;
    base::Timestamp updated_at;
};

struct RegisteredImage {
    base::Uuid id;
    // The pre-signed address of the image's preview, checked only when it is used; empty
    // when the reply gave none.
    std::string upload_url;
};

// What `update_cloud_project` changes; absent members are left as they are.
struct CloudProjectUpdate {
    std::optional<std::string> name;
    std::optional<CloudProjectStatus> status;
};

// One image to register with a cloud project.
struct CloudImageRegistration {
    base::Uuid id;  // chosen by the engine: the local asset's id
    std::string file_name;
    std::optional<std::string> capture_time;
    // The photo's metadata as JSON text, sent as it stands.
    std::string exif_json = "{}";
    std::uint64_t size_bytes = 0;
};

// How a conditional pre-signed upload ended.
enum class ConditionalUploadOutcome {
    Uploaded,        // 2xx: stored
    AlreadyPresent,  // 412: an object is already there; nothing written
    UrlRejected,     // 403: the URL expired or is invalid; register again for a new one
};

base::Result<CloudProjectInfo> read_cloud_project_info(const nlohmann::json& value);
base::Result<RegisteredImage> read_registered_image(const nlohmann::json& value);

// The confirmed images the service refused: "unknown-image-ids", then
// "missing-object-ids", from the reply's meta.
CloudResult<std::vector<base::Uuid>> extract_refused_image_ids(
    const jsonapi::DataDocument& document);

}  // namespace tavo::cloud
