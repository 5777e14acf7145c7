/*
 * Turns a capability status into its JSON form, building one object per unmet requirement by
 * visiting the variant and gathering them into the attributes of a resource.
 */
#include "capabilities/capability_resource.hpp"

namespace tavo::capabilities {

nlohmann::json unmet_requirement_json(const UnmetRequirement& reason) {
    nlohmann::json out = nlohmann::json::object();
    out["code"] = reason_type(reason);
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            // Systems and architectures are already lists of names and go out as they are, while
            // versions are turned into text first, for example recommended "14.0" with actual
            // "13.6".
            if constexpr (std::is_same_v<R, OsReason> || std::is_same_v<R, ArchitectureReason>) {
                out["recommended"] = r.recommended;
                if (r.required) out["required"] = *r.required;
                out["actual"] = r.actual;
            } else if constexpr (std::is_same_v<R, OsVersionReason>) {
                out["recommended"] = r.recommended.to_string();
                if (r.required) out["required"] = r.required->to_string();
                out["actual"] = r.actual.to_string();
            } else if constexpr (std::is_same_v<R, CpuReason>) {
                out["recommended"] = r.recommended;
                if (r.required) out["required"] = *r.required;
                out["actual"] = r.actual;
            } else {
                // The last branch takes whatever type is left, so a new reason type without a
                // `missing` member fails to compile here until it gets a branch of its own.
                out["missing"] = r.missing;
            }
        },
        reason);
    return out;
}

data::Resource capability_status_resource(std::string_view name, const CapabilityStatus& status) {
    nlohmann::json reasons = nlohmann::json::array();
    for (const auto& r : status.reasons) reasons.push_back(unmet_requirement_json(r));
    data::Resource resource;
    resource.type = "capability";
    resource.id = std::string(name);
    // True for a degraded capability too, whose `reasons` are then not empty; a client should not
    // read a non-empty list as unavailable.
    resource.attributes["available"] = status.state != CapabilityState::Unavailable;
    resource.attributes["status"] = std::string(state_name(status.state));
    resource.attributes["reasons"] = std::move(reasons);
    return resource;
}

}  // namespace tavo::capabilities
