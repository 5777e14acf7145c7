#pragma once
// The JSON:API resource of one capability's status, as the server-sent events
// "capability_changed" and "capability_requested_unavailable" and the capabilities route
// carry it: type "capability", the capability name as id, and the attributes `available`,
// `status` and `reasons`.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capabilities/capabilities.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::capabilities {

data::Resource capability_status_resource(std::string_view name, const CapabilityStatus& status);
// One reason: {code, recommended, required (only when present), actual} or
// {code, missing}; versions as "major.minor".
nlohmann::json unmet_requirement_json(const UnmetRequirement& reason);

}  // namespace tavo::capabilities
