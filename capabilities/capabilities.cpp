/*
 * Works out, for each registered capability, whether it can be used on this machine with the
 * models at hand, and keeps the answers in a table. An update evaluates the whole registry under
 * the write lock, notes which entries differ from before, and sends those changes only once the
 * lock is released. Lookups in the table take the read lock and find nothing until the first
 * update has filled it. The platform facts and the registry are const, so the table is the only
 * state the lock has to guard.
 */
#include "capabilities/capabilities.hpp"

#include <mutex>

namespace tavo::capabilities {
namespace {

// Builds the requirement for models that need macOS 14.0 or later on Apple silicon. The
// identifiers are copied into strings, so the views passed in need not outlive the call.
CapabilityRequirement macos_apple_silicon(std::vector<std::string_view> models) {
    CapabilityRequirement r;
    r.os_minimums = {OsMinimum{OsKind::Macos, OsVersion{14, 0}}};
    r.architectures = {ArchKind::AppleSilicon};
    for (const auto m : models) r.models.emplace_back(m);
    return r;
}

// Tries the alternatives in order of preference: the first gives Available when met, a later one
// gives Degraded with its index. The reasons come from the first alternative even then: if it
// lacks a model and the second is met, the result is Degraded with active_alternative 1 and the
// missing model still listed.
CapabilityStatus evaluate(const CapabilityDefinition& definition, const PlatformInfo& platform,
                          PlatformRequirements platform_requirements,
                          const AvailableModels& available) {
    CapabilityStatus status;
    if (definition.alternatives.empty()) return status;  // unavailable, no reasons
    // Taken over all the alternatives, so that a reason can give both what the first one wants and
    // the least that would satisfy some alternative.
    const RequirementSummary summary = summarize_requirements(definition.alternatives, platform);
    status.reasons = evaluate_requirement(definition.alternatives.front(), &summary, platform,
                                          available, platform_requirements);
    if (status.reasons.empty()) {
        status.state = CapabilityState::Available;
        status.active_alternative = 0;
        return status;
    }
    for (std::size_t i = 1; i < definition.alternatives.size(); ++i) {
        if (evaluate_requirement(definition.alternatives[i], &summary, platform, available,
                                 platform_requirements)
                .empty()) {
            status.state = CapabilityState::Degraded;
            status.active_alternative = i;
            return status;
        }
    }
    return status;  // unavailable, keeping the first alternative's reasons
}

}  // namespace

std::string_view state_name(CapabilityState state) {
    switch (state) {
        case CapabilityState::Available:
            return "available";
        case CapabilityState::Degraded:
            return "degraded";
        case CapabilityState::Unavailable:
            return "unavailable";
    }
    return "";
}

// The lambda runs once, on the first call; initialization of a local static is thread-safe, and
// the vector is only read afterwards. Each entry has a single alternative, so these definitions
// yield Available or Unavailable but not Degraded.
const std::vector<CapabilityDefinition>& capability_registry() {
    static const std::vector<CapabilityDefinition> registry = [] {
        using namespace ai_model;
        std::vector<CapabilityDefinition> r;
        r.push_back({std::string(capability::kDuplicateDetection),
                     {macos_apple_silicon({kGaze, kBodyDetection, kPoseEstimation,
                                           kForegroundSegmentationBackbone,
                                           kForegroundSegmentationDecoder})}});
        r.push_back(
            {std::string(capability::kShootHighlights), {macos_apple_silicon({kSceneRanking})}});
        r.push_back(
            {std::string(capability::kShootType), {macos_apple_silicon({kSemanticEmbedding})}});
        r.push_back({std::string(capability::kSceneSemanticTagging),
                     {macos_apple_silicon({kSceneSemanticTagging})}});
        // No system or architecture is listed, which the evaluation takes as no restriction, so
        // this capability depends on its model alone on every platform.
        CapabilityRequirement anywhere;
        anywhere.models = {std::string(kFaceEmbeddingV2)};
        r.push_back({std::string(capability::kPeopleFilter), {anywhere}});
        r.push_back(
            {std::string(capability::kSceneRanking), {macos_apple_silicon({kSceneRanking})}});
        return r;
    }();
    return registry;
}

Capabilities::Capabilities(PlatformInfo platform, PlatformRequirements platform_requirements,
                           std::vector<CapabilityDefinition> registry)
    : platform_(platform),
      platform_requirements_(platform_requirements),
      registry_(std::move(registry)),
      changes_(base::broadcast::channel<CapabilityChange>(kChangeChannelCapacity).first) {}

std::vector<CapabilityChange> Capabilities::update(const AvailableModels& available) {
    std::vector<CapabilityChange> changes;
    {
        std::unique_lock lock(mu_);
        for (const auto& definition : registry_) {
            CapabilityStatus status =
                evaluate(definition, platform_, platform_requirements_, available);
            auto it = table_.find(definition.name);
            // The whole status is compared, reasons included: going from two missing models to one
            // is a change even though the state stays Unavailable. On the first update the table
            // is empty, so every capability is reported.
            if (it == table_.end() || !(it->second == status))
                changes.push_back({definition.name, status});
            // Has to come after the comparison and the copy into `changes`, because it overwrites
            // the previous entry and moves the new status away.
            table_.insert_or_assign(definition.name, std::move(status));
        }
    }
    // Sent after the lock is released; a send never waits, and with no receiver the
    // change is dropped.
    for (const auto& change : changes) changes_.send(change);
    return changes;
}

bool Capabilities::has(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = table_.find(name);
    return it != table_.end() && it->second.state != CapabilityState::Unavailable;
}

bool Capabilities::require(std::string_view name,
                           const UnavailableCapabilityReporter& reporter) const {
    CapabilityStatus status;  // unavailable, no reasons: a name without a status
    {
        std::shared_lock lock(mu_);
        auto it = table_.find(name);
        if (it != table_.end()) {
            if (it->second.state != CapabilityState::Unavailable) return true;
            // Copied so that the reporter runs with the lock released; it may then query this
            // object without locking the mutex a second time on the same thread.
            status = it->second;
        }
    }
    reporter.capability_requested_unavailable(name, status);
    return false;
}

std::vector<CapabilityChange> Capabilities::list() const {
    std::shared_lock lock(mu_);
    std::vector<CapabilityChange> out;
    out.reserve(table_.size());
    for (const auto& [name, status] : table_) out.push_back({name, status});
    return out;
}

// Takes no lock on the table. A caller that also needs the current statuses should subscribe first
// and call list() second: update() stores before it sends, so a change in between may be seen
// twice but is not missed.
base::broadcast::Receiver<CapabilityChange> Capabilities::subscribe() const {
    return changes_.subscribe();
}

std::optional<CapabilityStatus> Capabilities::status(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = table_.find(name);
    if (it == table_.end()) return std::nullopt;
    return it->second;
}

// Asks with `has` rather than `require`, so a model that stays off is not reported as a capability
// requested in vain. The conditions differ by kind: the semantic embedding has no switch, and the
// eye and mouth models have no capability.
bool scan_model_enabled(const feature_flags::FlagSet& flags, const Capabilities& capabilities,
                        const ScanModelSwitches& switches, ScanModelKind kind) {
    using feature_flags::FeatureFlag;
    using feature_flags::FeatureFlagKind;
    switch (kind) {
        case ScanModelKind::SemanticTags:
            return flags.has_kind(FeatureFlagKind::ScenePlusPlus26) && switches[0] &&
                   capabilities.has(capability::kSceneSemanticTagging);
        case ScanModelKind::SemanticEmbedding:
            return flags.has_kind(FeatureFlagKind::ShootTypeDetection) &&
                   capabilities.has(capability::kShootType);
        case ScanModelKind::Dinov3Eye:
            return flags.contains(FeatureFlag(FeatureFlagKind::EyeModelV2)) && switches[1];
        case ScanModelKind::Dinov3Mouth:
            return flags.contains(FeatureFlag(FeatureFlagKind::MouthModelV2)) && switches[2];
        case ScanModelKind::ConvnextFusion:
            return flags.has_kind(FeatureFlagKind::Learn2Rank) && switches[3] &&
                   capabilities.has(capability::kSceneRanking);
    }
    return false;
}

}  // namespace tavo::capabilities
