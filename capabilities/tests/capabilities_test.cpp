// Capability statuses, their updates and broadcast, `has`/`require`, and the scan-model gate.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/capabilities.hpp"
#include "capabilities/capability_resource.hpp"
#include "capabilities/tests/fixtures.hpp"

namespace tavo::capabilities {
namespace {

using testing::linux_x86;
using testing::macos;
using Names = std::vector<std::string>;

// Model names that together satisfy the model check of each of the six registered capabilities.
// LinuxFacts relies on this: with the platform parts counted as met, this set alone turns all six
// on.
const AvailableModels kAllModels = {"gaze",
                                    "body_detection",
                                    "pose_estimation",
                                    "foreground_segmentation_backbone",
                                    "foreground_segmentation_decoder",
                                    "scene_ranking",
                                    "semantic_embedding",
                                    "scene_semantic_tagging",
                                    "face_embedding_v2"};

// The order in which `update` returns and broadcasts its changes. It is not alphabetical, unlike
// `list`, and tests index into it: entry 0 is duplicate_detection and entry 4 is people_filter.
const Names kRegistryOrder = {"duplicate_detection",    "shoot_highlights", "shoot_type",
                              "scene_semantic_tagging", "people_filter",    "scene_ranking"};

// Keeps order and repeats, so one comparison with an expected list checks which capabilities
// changed, how many, and in what sequence.
Names names_of(const std::vector<CapabilityChange>& changes) {
    Names out;
    for (const auto& c : changes) out.push_back(c.name);
    return out;
}

// Keeps what `require` reports.
struct RecordingReporter final : UnavailableCapabilityReporter {
    void capability_requested_unavailable(std::string_view name,
                                          const CapabilityStatus& status) const override {
        // The name arrives as a view, so it is copied into a string that stays valid after the
        // call.
        reported.push_back({std::string(name), status});
    }
    // Mutable because the reporter interface declares its callback const, yet the test has to
    // collect what it was told.
    mutable std::vector<CapabilityChange> reported;
};

// Until `update` has run there is no status at all: `has` is false and the listing is empty.
// `require` still reports, using an unavailable status without reasons.
TEST(Capabilities, BeforeTheFirstUpdate) {
    Capabilities caps(macos(14, 0), PlatformRequirements::Checked);
    RecordingReporter reporter;
    for (const auto& name : kRegistryOrder) EXPECT_FALSE(caps.has(name));
    EXPECT_TRUE(caps.list().empty());
    EXPECT_FALSE(caps.require("people_filter", reporter));
    ASSERT_EQ(reporter.reported.size(), 1u);
    EXPECT_EQ(reporter.reported[0].name, "people_filter");
    // Both sides are compared as parsed JSON, so key order and spacing do not matter here.
    EXPECT_EQ(capability_status_resource(reporter.reported[0].name, reporter.reported[0].status)
                  .to_json(),
              nlohmann::json::parse(R"({"type":"capability","id":"people_filter","attributes":)"
                                    R"({"available":false,"status":"unavailable","reasons":[]}})"));
}

TEST(Capabilities, FirstUpdateOnMacos14WithoutModels) {
    Capabilities caps(macos(14, 0), PlatformRequirements::Checked);
    // Subscribed before the first update, so that the six changes it sends are waiting in this
    // receiver.
    auto changes_rx = caps.subscribe();
    const auto changes = caps.update({});
    // The lists must match before the test goes on, because entries 0 and 4 are read by index
    // further down.
    ASSERT_EQ(names_of(changes), kRegistryOrder);
    for (const auto& change : changes) {
        EXPECT_EQ(change.status.state, CapabilityState::Unavailable);
        EXPECT_FALSE(change.status.active_alternative.has_value());
        // macOS 14.0 on Apple silicon passes the platform checks, so the missing models are the
        // single reason left.
        ASSERT_EQ(change.status.reasons.size(), 1u) << change.name;
        ASSERT_TRUE(std::holds_alternative<NotDownloadedReason>(change.status.reasons[0]));
    }
    // The missing names come in the order the requirement lists them, not sorted.
    EXPECT_EQ(std::get<NotDownloadedReason>(changes[0].status.reasons[0]).missing,
              (Names{"gaze", "body_detection", "pose_estimation",
                     "foreground_segmentation_backbone", "foreground_segmentation_decoder"}));
    EXPECT_EQ(std::get<NotDownloadedReason>(changes[4].status.reasons[0]).missing,
              (Names{"face_embedding_v2"}));

    // Broadcast in the same order.
    for (const auto& name : kRegistryOrder) {
        auto got = changes_rx.try_recv();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value().name, name);
    }
    // The same models again: nothing changes and nothing is sent.
    EXPECT_TRUE(caps.update({}).empty());
    // The loop above took all six messages, so an empty channel proves that the repeated update
    // sent nothing.
    EXPECT_EQ(changes_rx.try_recv().status(), base::RecvStatus::Empty);

    // One model arrives: only its capability changes.
    const auto people = caps.update({"face_embedding_v2"});
    ASSERT_EQ(names_of(people), (Names{"people_filter"}));
    EXPECT_EQ(people[0].status.state, CapabilityState::Available);
    // The index counts alternatives from 0, the preferred one. An unset optional would not compare
    // equal to 0, so this also proves that an alternative was chosen.
    EXPECT_EQ(people[0].status.active_alternative, 0u);
    EXPECT_TRUE(people[0].status.reasons.empty());
    EXPECT_TRUE(caps.has("people_filter"));
    EXPECT_FALSE(caps.has("duplicate_detection"));
}

// With every model present only the version can fail. 13.6 is below the 14.0 that five
// capabilities ask for, while people_filter is available on it.
TEST(Capabilities, OlderMacosNeedsVersionFourteen) {
    Capabilities caps(macos(13, 6), PlatformRequirements::Checked);
    const auto changes = caps.update(kAllModels);
    ASSERT_EQ(changes.size(), 6u);
    for (const auto& change : changes) {
        if (change.name == "people_filter") {
            EXPECT_EQ(change.status.state, CapabilityState::Available);
            continue;
        }
        EXPECT_EQ(change.status.state, CapabilityState::Unavailable) << change.name;
        ASSERT_EQ(change.status.reasons.size(), 1u);
        // `std::get` throws when the variant holds another kind of reason, so a wrong reason fails
        // the test here.
        const auto& v = std::get<OsVersionReason>(change.status.reasons[0]);
        EXPECT_EQ(v.recommended.to_string(), "14.0");
        EXPECT_EQ(v.actual.to_string(), "13.6");
    }
}

TEST(Capabilities, LinuxFacts) {
    // Checked against the true facts, macOS-only capabilities stop at one `os` reason.
    Capabilities checked(linux_x86(), PlatformRequirements::Checked);
    // No models are available either, but a failed operating-system check ends the evaluation
    // before models are looked at. Only people_filter gets as far as the model check.
    for (const auto& change : checked.update({})) {
        ASSERT_EQ(change.status.reasons.size(), 1u);
        EXPECT_EQ(reason_type(change.status.reasons[0]),
                  change.name == "people_filter" ? "not_downloaded" : "os");
    }
    // As this build runs: the platform parts count as met, the models decide.
    Capabilities build(linux_x86(), platform_requirements_for_build());
    for (const auto& change : build.update({})) {
        ASSERT_EQ(change.status.reasons.size(), 1u);
        EXPECT_EQ(reason_type(change.status.reasons[0]), "not_downloaded");
    }
    const auto all = build.update(kAllModels);
    // All six go from unavailable to available in this one update, so each of them appears in the
    // result.
    EXPECT_EQ(all.size(), 6u);
    for (const auto& name : kRegistryOrder) EXPECT_TRUE(build.has(name)) << name;
}

TEST(Capabilities, HasAndRequire) {
    Capabilities caps(macos(14, 0), PlatformRequirements::Checked);
    // One model is enough for scene_ranking; shoot_type stays unavailable because it needs
    // semantic_embedding.
    caps.update({"scene_ranking"});
    RecordingReporter reporter;

    EXPECT_TRUE(caps.require("scene_ranking", reporter));
    EXPECT_TRUE(reporter.reported.empty());

    EXPECT_FALSE(caps.has("no_such_capability"));
    // An unregistered name is reported like a known one, with the default status, so the caller
    // gets a refusal and not an error.
    EXPECT_FALSE(caps.require("no_such_capability", reporter));
    EXPECT_FALSE(caps.require("shoot_type", reporter));
    ASSERT_EQ(reporter.reported.size(), 2u);
    const auto unknown =
        capability_status_resource(reporter.reported[0].name, reporter.reported[0].status);
    EXPECT_EQ(unknown.id, "no_such_capability");
    EXPECT_EQ(unknown.attributes["status"], "unavailable");
    // Having no reasons is written as an empty array, not as null or a left-out key.
    EXPECT_EQ(unknown.attributes["reasons"], nlohmann::json::array());
    const auto shoot_type =
        capability_status_resource(reporter.reported[1].name, reporter.reported[1].status);
    EXPECT_EQ(
        shoot_type.attributes["reasons"],
        nlohmann::json::parse(R"([{"code":"not_downloaded","missing":["semantic_embedding"]}])"));

    // The listing holds every registered capability once it has a status, by name.
    const auto listed = caps.list();
    ASSERT_EQ(listed.size(), kRegistryOrder.size());
    // Sorted by name, the six run from duplicate_detection through people_filter and the two scene
    // capabilities to shoot_highlights and shoot_type. Unavailable ones are listed too.
    EXPECT_EQ(listed.front().name, "duplicate_detection");
    EXPECT_EQ(listed.back().name, "shoot_type");
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST(Capabilities, DegradedAndEmptyAlternatives) {
    CapabilityRequirement preferred;
    preferred.models = {"big"};
    CapabilityRequirement fallback;
    fallback.models = {"small"};
    // The third argument replaces the built-in registry, so these two capabilities are the only
    // ones. Alternatives are listed in order of preference.
    Capabilities caps(macos(14, 0), PlatformRequirements::Checked,
                      {{"upscale", {preferred, fallback}}, {"nothing", {}}});
    const auto changes = caps.update({"small"});
    ASSERT_EQ(names_of(changes), (Names{"upscale", "nothing"}));
    // Alternative 0 lacks "big" and alternative 1 has "small", so the capability works, but not in
    // its preferred form: degraded, with active index 1.
    EXPECT_EQ(changes[0].status.state, CapabilityState::Degraded);
    EXPECT_EQ(changes[0].status.active_alternative, 1u);
    ASSERT_EQ(changes[0].status.reasons.size(), 1u);  // the preferred alternative's reasons
    EXPECT_EQ(std::get<NotDownloadedReason>(changes[0].status.reasons[0]).missing, (Names{"big"}));
    EXPECT_TRUE(caps.has("upscale"));
    // Without alternatives nothing can be met, which leaves the default status. It still counts as
    // a change, because no status existed before the first update.
    EXPECT_EQ(changes[1].status, CapabilityStatus{});
    EXPECT_FALSE(caps.has("nothing"));

    // A change of reasons alone is a change.
    const auto again = caps.update({});
    // Each update receives the full set of models, so leaving out "small" withdraws it and the
    // fallback fails too. "nothing" keeps its status and is not returned.
    ASSERT_EQ(names_of(again), (Names{"upscale"}));
    EXPECT_EQ(again[0].status.state, CapabilityState::Unavailable);
}

// Updates do not wait for receivers. When the channel is full the oldest messages are dropped, and
// the receiver is told the number before it gets the rest.
TEST(Capabilities, SlowReceiverLearnsHowManyItMissed) {
    Capabilities caps(macos(14, 0), PlatformRequirements::Checked);
    auto rx = caps.subscribe();
    caps.update({});          // 6 changes
    caps.update(kAllModels);  // 6 more
    caps.update({});          // 6 more: 18 sent, 16 kept
    auto first = rx.try_recv();
    ASSERT_EQ(first.status(), base::RecvStatus::Lagged);
    // 18 sent minus 16 kept leaves 2 lost.
    EXPECT_EQ(first.lagged_by(), 2u);
    int received = 0;
    while (rx.try_recv().ok()) ++received;
    // The lag notice used up none of the kept messages, so all 16 can still be read.
    EXPECT_EQ(received, 16);
}

TEST(ScanModelGate, FlagsSwitchesAndCapabilities) {
    using feature_flags::FeatureFlag;
    Capabilities caps(macos(14, 0), PlatformRequirements::Checked);
    // These two models make shoot_type and scene_ranking available, while scene_semantic_tagging
    // lacks its own model.
    caps.update({"semantic_embedding", "scene_ranking"});  // tagging stays unavailable

    auto flags_of = [](const std::vector<std::string>& texts) {
        std::vector<FeatureFlag> flags;
        for (const auto& t : texts) flags.push_back(FeatureFlag::parse(t));
        return feature_flags::build_flag_set(std::move(flags));
    };
    const auto all_flags =
        flags_of({R"({"scenePlusPlus26":{"mergeNoise":false}})", "shootTypeDetection", "eyeModelV2",
                  "mouthModelV2", R"({"learn2Rank":{"primarySubjectMidblinkPenalty":-1}})"});
    const ScanModelSwitches on = {true, true, true, true};

    // `caps` is captured by reference, so the same lambda gives new answers after a later update.
    // Names come out in the order of `kScanModelKinds`, which the expected lists must follow.
    auto enabled = [&](const feature_flags::FlagSet& flags, const ScanModelSwitches& sw) {
        Names out;
        for (const auto kind : kScanModelKinds)
            if (scan_model_enabled(flags, caps, sw, kind)) out.emplace_back(scan_model_name(kind));
        return out;
    };
    // semantic_tags is absent although all flags and switches are on, because its capability is
    // unavailable.
    EXPECT_EQ(enabled(all_flags, on),
              (Names{"semantic_embedding", "dinov3_eye", "dinov3_mouth", "convnext_fusion"}));
    // Turning off the second and fourth switches removes dinov3_eye and convnext_fusion; the third
    // keeps dinov3_mouth.
    EXPECT_EQ(enabled(all_flags, {true, false, true, false}),
              (Names{"semantic_embedding", "dinov3_mouth"}));
    // Switches and capabilities enable nothing without a flag.
    EXPECT_TRUE(enabled(flags_of({}), on).empty());
    // semantic_embedding has no switch of its own.
    EXPECT_EQ(enabled(flags_of({"shootTypeDetection"}), {false, false, false, false}),
              (Names{"semantic_embedding"}));

    // The two earlier models are repeated because an update replaces the whole set; naming only
    // the new one would turn their capabilities off.
    caps.update({"semantic_embedding", "scene_ranking", "scene_semantic_tagging"});
    EXPECT_EQ(enabled(all_flags, {true, false, false, false}),
              (Names{"semantic_tags", "semantic_embedding"}));
    // Even with its model there, semantic_tags goes off again when the first switch does.
    EXPECT_EQ(enabled(all_flags, {false, false, false, false}), (Names{"semantic_embedding"}));
}

}  // namespace
}  // namespace tavo::capabilities
