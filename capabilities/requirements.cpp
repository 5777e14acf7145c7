/*
 * Checks one alternative of a capability against the machine and the available models, and lists
 * what is unmet; an empty list means the alternative can be used. A summary over all the
 * alternatives is computed first and passed in, which lets a reason carry the alternative's own
 * wish as `recommended` and the loosest demand of them all as `required`. The reasons are appended
 * in a fixed order, on which comparing two statuses for equality relies.
 */
#include "capabilities/requirements.hpp"

#include <algorithm>

namespace tavo::capabilities {
namespace {

// Sorting comes first because std::unique removes only neighbouring duplicates.
void sort_unique(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The summary's list, unless absent or naming the running system.
std::optional<std::vector<std::string>> required_list(
    const RequirementSummary* summary,
    std::optional<std::vector<std::string>> RequirementSummary::* list, std::string_view running) {
    if (summary == nullptr) return std::nullopt;
    const auto& names = summary->*list;
    // If another alternative accepts the running system, changing it is not strictly required.
    // With alternatives for macos and for linux, a Linux machine gets no `required` list, while a
    // Windows one gets linux and macos.
    if (!names || contains(*names, running)) return std::nullopt;
    return names;
}

// The first entry for the system wins if it is listed twice. The pointer refers into `requirement`
// and is valid only as long as that is; null means the system is not listed.
const OsMinimum* entry_for(const CapabilityRequirement& requirement, OsKind os) {
    for (const auto& m : requirement.os_minimums)
        if (m.os == os) return &m;
    return nullptr;
}

}  // namespace

// The case numbers are positions in the UnmetRequirement variant, so reordering its types would
// change the codes without a compile error.
std::string_view reason_type(const UnmetRequirement& reason) {
    switch (reason.index()) {
        case 0:
            return "os";
        case 1:
            return "os_version";
        case 2:
            return "architecture";
        case 3:
            return "cpu";
        default:
            return "not_downloaded";
    }
}

RequirementSummary summarize_requirements(const std::vector<CapabilityRequirement>& alternatives,
                                          const PlatformInfo& platform) {
    RequirementSummary summary;

    std::vector<std::string> os_names;
    bool any_os = false;
    for (const auto& alt : alternatives) {
        // One alternative without a list accepts every system, so the summary as a whole restricts
        // nothing and `os_names` stays unset, whatever names were collected before.
        if (alt.os_minimums.empty()) {
            any_os = true;
            break;
        }
        for (const auto& m : alt.os_minimums) os_names.emplace_back(os_name(m.os));
    }
    if (!any_os) {
        sort_unique(os_names);
        summary.os_names = std::move(os_names);
    }

    std::vector<std::string> arch_names;
    bool any_arch = false;
    for (const auto& alt : alternatives) {
        if (alt.architectures.empty()) {
            any_arch = true;
            break;
        }
        for (const auto a : alt.architectures) arch_names.emplace_back(arch_name(a));
    }
    if (!any_arch) {
        sort_unique(arch_names);
        summary.arch_names = std::move(arch_names);
    }

    // The lowest minimum for the running system: 14.0 and 13.0 give 13.0. Alternatives that do not
    // name this system are skipped, and when some alternative accepts any system no minimum is
    // set.
    if (!any_os) {
        for (const auto& alt : alternatives) {
            if (const OsMinimum* m = entry_for(alt, platform.os)) {
                if (!summary.min_os_version || m->version < *summary.min_os_version)
                    summary.min_os_version = m->version;
            }
        }
    }

    // A single alternative without a core minimum means no count is required overall. For an empty
    // list all_of is true, but the loop then adds nothing.
    const bool all_set = std::all_of(alternatives.begin(), alternatives.end(),
                                     [](const auto& alt) { return alt.min_cpu_cores.has_value(); });
    if (all_set) {
        for (const auto& alt : alternatives)
            if (!summary.min_cpu_cores || *alt.min_cpu_cores < *summary.min_cpu_cores)
                summary.min_cpu_cores = alt.min_cpu_cores;
    }
    return summary;
}

std::vector<UnmetRequirement> evaluate_requirement(const CapabilityRequirement& requirement,
                                                   const RequirementSummary* summary,
                                                   const PlatformInfo& platform,
                                                   const AvailableModels& available,
                                                   PlatformRequirements platform_requirements) {
    // When the build counts the platform parts as met, steps 1, 3 and 4 are skipped, while the
    // models and the cores are still checked.
    const bool check_platform = platform_requirements == PlatformRequirements::Checked;
    std::vector<UnmetRequirement> reasons;

    // 1. Operating system: a system the alternative does not list ends the checks.
    if (check_platform && !requirement.os_minimums.empty() &&
        entry_for(requirement, platform.os) == nullptr) {
        OsReason os;
        os.actual = std::string(os_name(platform.os));
        for (const auto& m : requirement.os_minimums) os.recommended.emplace_back(os_name(m.os));
        sort_unique(os.recommended);
        os.required = required_list(summary, &RequirementSummary::os_names, os.actual);
        reasons.emplace_back(std::move(os));
        return reasons;
    }

    // 2. Models. An alternative that lists none is never met.
    NotDownloadedReason models;
    for (const auto& model : requirement.models)
        if (std::find(available.begin(), available.end(), model) == available.end())
            models.missing.push_back(model);
    // A requirement without models adds a reason whose `missing` is empty; the entry itself keeps
    // the result from being empty and so from counting as met.
    if (!models.missing.empty() || requirement.models.empty())
        reasons.emplace_back(std::move(models));

    // 3. Version, against the first entry for the running system.
    if (check_platform) {
        // Past step 1, null here means the alternative lists no systems at all, and so sets no
        // minimum version. Equal versions pass: 14.0 meets a minimum of 14.0, 13.6 does not.
        if (const OsMinimum* m = entry_for(requirement, platform.os);
            m != nullptr && platform.os_version() < m->version) {
            OsVersionReason version;
            version.recommended = m->version;
            version.actual = platform.os_version();
            // May be lower than `recommended`: with minimums of 14.0 and 13.0 on a 12.5 machine,
            // the first alternative recommends 14.0 and requires 13.0.
            if (summary != nullptr) version.required = summary->min_os_version;
            reasons.emplace_back(version);
        }
    }

    // 4. Architecture.
    if (check_platform && !requirement.architectures.empty() &&
        std::find(requirement.architectures.begin(), requirement.architectures.end(),
                  platform.arch) == requirement.architectures.end()) {
        ArchitectureReason arch;
        arch.actual = std::string(arch_name(platform.arch));
        for (const auto a : requirement.architectures) arch.recommended.emplace_back(arch_name(a));
        // Left unset when another alternative accepts this architecture, as for the system names
        // in step 1.
        arch.required = required_list(summary, &RequirementSummary::arch_names, arch.actual);
        reasons.emplace_back(std::move(arch));
    }

    // 5. Cores.
    if (requirement.min_cpu_cores && platform.cpu_cores < *requirement.min_cpu_cores) {
        CpuReason cpu;
        cpu.actual = platform.cpu_cores;
        cpu.recommended = *requirement.min_cpu_cores;
        if (summary != nullptr) cpu.required = summary->min_cpu_cores;
        reasons.emplace_back(cpu);
    }
    return reasons;
}

}  // namespace tavo::capabilities
