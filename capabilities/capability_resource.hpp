#pragma once
// The JSON:API resource of one capability's status, as the server-sent event
// "capability_changed" and the analytics event "capability_requested_unavailable"
// carry it: type "capability", the capability name as id, and the attributes
// `available`, `status` and `reasons`.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capabilities/capabilities.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::capabilities {

data::Resource capability_status_resource(std::string_view name, const CapabilityStatus& status);
// One reason: {type, recommended, required (only when present), actual} or
// {type, missing}; versions as "major.minor".
nlohmann::json unmet_requirement_json(const UnmetRequirement& reason);

}  // namespace tavo::capabilities
