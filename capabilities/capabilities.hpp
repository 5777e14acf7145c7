#pragma once
// The run-time statuses of the model-backed capabilities. Recomputed from the available
// model components at start-up and after every model-delivery pass; each change is
// returned to the caller (which sends the server-sent event "capability_changed") and
// broadcast to subscribers on a channel that keeps the last 16 changes. A feature that asks
// for a capability it cannot use is reported to the engine's event publisher (the
// server-sent event "capability_requested_unavailable").

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/broadcast.hpp"
#include "capabilities/ai_model.hpp"
#include "capabilities/platform.hpp"
#include "capabilities/requirements.hpp"
#include "capabilities/scan_model_kind.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::capabilities {

namespace capability {
inline constexpr std::string_view kDuplicateDetection = "duplicate_detection";
inline constexpr std::string_view kShootHighlights = "shoot_highlights";
inline constexpr std::string_view kShootType = "shoot_type";
inline constexpr std::string_view kSceneSemanticTagging = "scene_semantic_tagging";
inline constexpr std::string_view kPeopleFilter = "people_filter";
inline constexpr std::string_view kSceneRanking = "scene_ranking";
}  // namespace capability

enum class CapabilityState : std::uint8_t { Available = 0, Degraded = 1, Unavailable = 2 };
// "available", "degraded", "unavailable".
std::string_view state_name(CapabilityState state);

struct CapabilityStatus {
    std::optional<std::size_t> active_alternative;
    std::vector<UnmetRequirement> reasons;  // what the first alternative lacks
    CapabilityState state = CapabilityState::Unavailable;
    friend bool operator==(const CapabilityStatus&, const CapabilityStatus&) = default;
};

struct CapabilityChange {
    std::string name;
    CapabilityStatus status;
};

struct CapabilityDefinition {
    std::string name;
    std::vector<CapabilityRequirement> alternatives;  // in order of preference
};

// The built-in registry, in the order it is walked.
const std::vector<CapabilityDefinition>& capability_registry();

inline constexpr std::size_t kChangeChannelCapacity = 16;

// Where `require` reports a capability that a feature asked for but cannot use. The engine's
// event publisher implements it; this component knows nothing about events.
class UnavailableCapabilityReporter {
  public:
    virtual ~UnavailableCapabilityReporter() = default;
    // Must not block and must not fail.
    virtual void capability_requested_unavailable(std::string_view name,
                                                  const CapabilityStatus& status) const = 0;
};

class Capabilities {
  public:
    // An empty status table and a change channel with no receiver yet. `registry` is the
    // built-in one unless a caller (a test) gives another.
    explicit Capabilities(
        PlatformInfo platform,
        PlatformRequirements platform_requirements = platform_requirements_for_build(),
        std::vector<CapabilityDefinition> registry = capability_registry());
    Capabilities(const Capabilities&) = delete;
    Capabilities& operator=(const Capabilities&) = delete;

    // Recomputes every capability against the models available now, stores all of them
    // under one hold of the write lock, and returns the changes in registry order after
    // sending each on the change channel.
    std::vector<CapabilityChange> update(const AvailableModels& available);

    // True when the capability is known and not unavailable ("degraded" is usable).
    bool has(std::string_view name) const;
    // As `has`; when false, also reports the capability with its status (a name without a
    // status counts as unavailable with no reasons).
    bool require(std::string_view name, const UnavailableCapabilityReporter& reporter) const;
    // Every capability that has a status, with that status, in name order.
    std::vector<CapabilityChange> list() const;
    // A receiver of the changes sent after this call.
    base::broadcast::Receiver<CapabilityChange> subscribe() const;

    // The current status of a capability, none before its first update.
    std::optional<CapabilityStatus> status(std::string_view name) const;
    const PlatformInfo& platform() const { return platform_; }

  private:
    const PlatformInfo platform_;
    const PlatformRequirements platform_requirements_;
    const std::vector<CapabilityDefinition> registry_;
    mutable std::shared_mutex mu_;
    std::map<std::string, CapabilityStatus, std::less<>> table_;
    base::broadcast::Sender<CapabilityChange> changes_;
};

// The caller's per-model switches: 0 semantic tags, 1 eye model, 2 mouth model,
// 3 fusion model.
using ScanModelSwitches = std::array<bool, 4>;

// Whether the scan engine runs a scan model: its flag must be present (any
// configuration), its switch on, and its capability (where it has one) usable.
bool scan_model_enabled(const feature_flags::FlagSet& flags, const Capabilities& capabilities,
                        const ScanModelSwitches& switches, ScanModelKind kind);

}  // namespace tavo::capabilities
