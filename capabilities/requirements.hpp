#pragma once
// Requirement alternatives of a capability, the summary taken across them, and the
// check that turns one alternative into the requirements this machine does not meet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capabilities/ai_model.hpp"
#include "capabilities/platform.hpp"

namespace tavo::capabilities {

struct OsMinimum {
    OsKind os;
    OsVersion version;
    friend bool operator==(const OsMinimum&, const OsMinimum&) = default;
};

// One requirement alternative; empty lists mean "any".
struct CapabilityRequirement {
    std::optional<std::uint32_t> min_cpu_cores;
    std::vector<OsMinimum> os_minimums;
    std::vector<ArchKind> architectures;
    std::vector<AiModelId> models;
};

// Taken over all alternatives of one capability.
struct RequirementSummary {
    std::optional<std::vector<std::string>> os_names;
    std::optional<std::vector<std::string>> arch_names;
    std::optional<OsVersion> min_os_version;
    std::optional<std::uint32_t> min_cpu_cores;
};

// The reasons why an alternative is not met.
struct OsReason {
    std::string actual;
    std::vector<std::string> recommended;
    std::optional<std::vector<std::string>> required;
    friend bool operator==(const OsReason&, const OsReason&) = default;
};
struct OsVersionReason {
    OsVersion recommended;
    OsVersion actual;
    std::optional<OsVersion> required;
    friend bool operator==(const OsVersionReason&, const OsVersionReason&) = default;
};
struct ArchitectureReason {
    std::string actual;
    std::vector<std::string> recommended;
    std::optional<std::vector<std::string>> required;
    friend bool operator==(const ArchitectureReason&, const ArchitectureReason&) = default;
};
struct CpuReason {
    std::uint32_t actual = 0;
    std::uint32_t recommended = 0;
    std::optional<std::uint32_t> required;
    friend bool operator==(const CpuReason&, const CpuReason&) = default;
};
struct NotDownloadedReason {
    std::vector<AiModelId> missing;
    friend bool operator==(const NotDownloadedReason&, const NotDownloadedReason&) = default;
};

using UnmetRequirement =
    std::variant<OsReason, OsVersionReason, ArchitectureReason, CpuReason, NotDownloadedReason>;

// "os", "os_version", "architecture", "cpu", "not_downloaded".
std::string_view reason_type(const UnmetRequirement& reason);

RequirementSummary summarize_requirements(const std::vector<CapabilityRequirement>& alternatives,
                                          const PlatformInfo& platform);

// The unmet requirements of one alternative, in check order (operating system, which
// ends the checks; models; version; architecture; cores); empty when it is met. Without
// a summary every `required` field is left out. With `MetByBuild` the operating-system,
// version and architecture checks count as passed.
std::vector<UnmetRequirement> evaluate_requirement(
    const CapabilityRequirement& requirement, const RequirementSummary* summary,
    const PlatformInfo& platform, const AvailableModels& available,
    PlatformRequirements platform_requirements = PlatformRequirements::Checked);

}  // namespace tavo::capabilities
