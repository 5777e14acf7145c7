#pragma once
// Files and folders the service keeps for the account: the assets of a save, the asset
// locations (watched folders of a storage source) and the asset locations recorded for a
// select project.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace tavo::cloud {

// The service's record of a stored file (not the engine's own asset).
struct Asset {
    base::Uuid id;
    std::string mimetype;
    std::string name;
    std::string hash;
    // Free-form metadata: the JSON text of an object, passed through unchanged.
    std::string meta_json = "{}";
};

struct SourceRef {
    base::Uuid id;  // nil when the reply names none
};

struct AssetLocation {
    base::Uuid id;
    std::string path;
    bool should_observe = false;
    bool should_recurse = false;
    SourceRef source;
};

struct AssetLocationInfo {
    base::Uuid id;
    std::string path;
    base::Timestamp created_at;  // "created-at" or "inserted-at"
    base::Timestamp updated_at;
};

base::Result<Asset> read_asset(const nlohmann::json& value);
base::Result<SourceRef> read_source_ref(const nlohmann::json& value);
base::Result<AssetLocation> read_asset_location(const nlohmann::json& value);
base::Result<AssetLocationInfo> read_asset_location_info(const nlohmann::json& value);

}  // namespace tavo::cloud
