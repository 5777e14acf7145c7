// Platform facts, requirement summaries and the unmet-requirement checks.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capabilities/capability_resource.hpp"
#include "capabilities/requirements.hpp"
#include "capabilities/tests/fixtures.hpp"

namespace tavo::capabilities {
namespace {

using testing::linux_arm64;
using testing::linux_x86;
using testing::macos;
using Names = std::vector<std::string>;

// Base requirement for the tests: macOS 14.0 or later on Apple silicon, with model "m" unless
// others are given. Tests change single fields of it to make one check fail at a time.
CapabilityRequirement macos14(AvailableModels models = {"m"}) {
    CapabilityRequirement r;
    r.os_minimums = {{OsKind::Macos, {14, 0}}};
    r.architectures = {ArchKind::AppleSilicon};
    r.models = std::move(models);
    return r;
}

// Summarises the one alternative alone, so a `required` value comes from the same requirement as
// `recommended`. Tests with several alternatives build their own summary instead.
std::vector<UnmetRequirement> check(const CapabilityRequirement& r, const PlatformInfo& p,
                                    const AvailableModels& available,
                                    PlatformRequirements checks = PlatformRequirements::Checked) {
    const auto summary = summarize_requirements({r}, p);
    return evaluate_requirement(r, &summary, p, available, checks);
}

// Reduces the reasons to their type names in check order, so one comparison covers their kinds,
// number and sequence.
std::vector<std::string> types(const std::vector<UnmetRequirement>& reasons) {
    std::vector<std::string> out;
    for (const auto& r : reasons) out.emplace_back(reason_type(r));
    return out;
}

// One to three numeric parts are accepted. A missing minor counts as 0 and a third part is checked
// but dropped, so "14.2.1" gives 14.2. Anything else gives 0.0 as a whole: "14.x" does not become
// 14.0. That covers a fourth part, an empty part as in "14.", a sign, a leading space and a number
// too large for 32 bits.
TEST(ProductVersion, ParsesNumericParts) {
    struct Case {
        std::string text;
        OsVersion expected;
    };
    const std::vector<Case> cases = {
        {"14.0", {14, 0}}, {"13.6", {13, 6}}, {"14.2.1", {14, 2}}, {"12", {12, 0}},
        {"", {0, 0}},      {"abc", {0, 0}},   {"14.x", {0, 0}},    {"1.2.3.4", {0, 0}},
        {"14.", {0, 0}},   {"-1.0", {0, 0}},  {" 14.0", {0, 0}},   {"99999999999.1", {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_product_version(c.text), c.expected) << c.text;
    EXPECT_EQ((OsVersion{13, 6}).to_string(), "13.6");
    // The major number decides first, so 13.9 is below 14.0 although its minor is larger.
    EXPECT_LT((OsVersion{13, 9}), (OsVersion{14, 0}));
    EXPECT_LT((OsVersion{14, 0}), (OsVersion{14, 1}));
}

// Reads the real machine, so it holds only on a Linux host; the architecture is compared only in
// x86-64 builds.
TEST(PlatformFacts, ThisMachine) {
    const auto p = PlatformInfo::current();
    EXPECT_EQ(p.os, OsKind::Linux);
#if defined(__x86_64__)
    EXPECT_EQ(p.arch, ArchKind::X86_64);
#endif
    // Counts the processors online now, not those configured, so both sides must ask the system
    // for the same figure.
    EXPECT_EQ(p.cpu_cores, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(p.cpu_cores, 1u);
    EXPECT_EQ(platform_requirements_for_build(), PlatformRequirements::MetByBuild);
    EXPECT_EQ(os_name(OsKind::Macos), "macos");
    EXPECT_EQ(arch_name(ArchKind::AppleSilicon), "apple_silicon");
}

TEST(EvaluateRequirement, MacosVersions) {
    const auto r = macos14();
    // The minimum is inclusive: 14.0 itself passes.
    EXPECT_TRUE(check(r, macos(14, 0), {"m"}).empty());
    EXPECT_TRUE(check(r, macos(15, 0), {"m"}).empty());
    const auto old = check(r, macos(13, 6), {"m"});
    ASSERT_EQ(types(old), (Names{"os_version"}));
    const auto& v = std::get<OsVersionReason>(old[0]);
    EXPECT_EQ(v.recommended, (OsVersion{14, 0}));
    EXPECT_EQ(v.actual, (OsVersion{13, 6}));
    // With a single alternative, the lowest version that helps is that alternative's own 14.0.
    EXPECT_EQ(v.required, (OsVersion{14, 0}));
    // An unreadable version fails every minimum.
    EXPECT_EQ(types(check(r, macos(0, 0), {"m"})), (Names{"os_version"}));
}

// Both models are missing as well, but the operating-system failure ends the checks, so they are
// not mentioned.
TEST(EvaluateRequirement, OtherOperatingSystemStopsAtOneReason) {
    const auto reasons = check(macos14({"a", "b"}), linux_x86(), {});
    ASSERT_EQ(types(reasons), (Names{"os"}));
    const auto& os = std::get<OsReason>(reasons[0]);
    EXPECT_EQ(os.actual, "linux");
    EXPECT_EQ(os.recommended, (Names{"macos"}));
    // `required` is filled in because each alternative names its systems and none of them names
    // Linux.
    EXPECT_EQ(os.required, (Names{"macos"}));

    // Counted as met by the build, only the models decide.
    EXPECT_EQ(
        types(check(macos14({"a", "b"}), linux_x86(), {"a"}, PlatformRequirements::MetByBuild)),
        (Names{"not_downloaded"}));
    // MetByBuild covers the architecture too: an arm64 Linux machine passes a requirement for
    // Apple silicon.
    EXPECT_TRUE(
        check(macos14({"a"}), linux_arm64(), {"a"}, PlatformRequirements::MetByBuild).empty());
}

TEST(EvaluateRequirement, CheckOrderAndFields) {
    CapabilityRequirement r = macos14({"x", "y", "z"});
    r.architectures = {ArchKind::Arm64, ArchKind::AppleSilicon, ArchKind::Arm64};
    r.min_cpu_cores = 4;
    PlatformInfo p = macos(13, 6, 2);
    p.arch = ArchKind::X86_64;
    const auto reasons = check(r, p, {"y"});
    ASSERT_EQ(types(reasons), (Names{"not_downloaded", "os_version", "architecture", "cpu"}));
    // Only "y" is available; the others keep the order of the requirement.
    EXPECT_EQ(std::get<NotDownloadedReason>(reasons[0]).missing, (Names{"x", "z"}));
    const auto& arch = std::get<ArchitectureReason>(reasons[2]);
    EXPECT_EQ(arch.actual, "x86_64");
    // `recommended` copies the requirement's list as written, while `required` comes from the
    // summary, which sorts the names and removes repeats.
    EXPECT_EQ(arch.recommended, (Names{"arm64", "apple_silicon", "arm64"}));  // repeats kept
    EXPECT_EQ(arch.required, (Names{"apple_silicon", "arm64"}));              // sorted, unique
    const auto& cpu = std::get<CpuReason>(reasons[3]);
    EXPECT_EQ(cpu.actual, 2u);
    EXPECT_EQ(cpu.recommended, 4u);
    EXPECT_EQ(cpu.required, 4u);

    // Without a summary no `required` field is set.
    const auto bare = evaluate_requirement(r, nullptr, p, {"y"});
    EXPECT_FALSE(std::get<OsVersionReason>(bare[1]).required.has_value());
    EXPECT_FALSE(std::get<ArchitectureReason>(bare[2]).required.has_value());
    EXPECT_FALSE(std::get<CpuReason>(bare[3]).required.has_value());
}

// Apple silicon and arm64 are separate kinds and neither stands in for the other, so listing Arm64
// alone rejects an Apple machine.
TEST(EvaluateRequirement, ArchitectureOnAppleSilicon) {
    CapabilityRequirement r;
    r.architectures = {ArchKind::Arm64};
    r.models = {"m"};
    const auto reasons = check(r, macos(14, 0), {"m"});
    ASSERT_EQ(types(reasons), (Names{"architecture"}));
    EXPECT_EQ(std::get<ArchitectureReason>(reasons[0]).actual, "apple_silicon");
    EXPECT_EQ(std::get<ArchitectureReason>(reasons[0]).recommended, (Names{"arm64"}));
}

// An empty model list does not mean "any", unlike the other lists. Such a requirement is never
// met, even with models available, and its reason names no missing model.
TEST(EvaluateRequirement, Models) {
    CapabilityRequirement none;
    const auto never = check(none, macos(14, 0), {"a", "b"});
    ASSERT_EQ(types(never), (Names{"not_downloaded"}));
    EXPECT_TRUE(std::get<NotDownloadedReason>(never[0]).missing.empty());

    CapabilityRequirement anywhere;
    // One available "a" satisfies both entries, but when it is missing it is reported once per
    // entry.
    anywhere.models = {"a", "a"};
    EXPECT_TRUE(check(anywhere, linux_x86(), {"a"}).empty());
    // Without an operating-system minimum the version is not looked at, so even 0.0 passes.
    EXPECT_TRUE(check(anywhere, macos(0, 0), {"b", "a"}).empty());
    EXPECT_EQ(std::get<NotDownloadedReason>(check(anywhere, linux_x86(), {})[0]).missing,
              (Names{"a", "a"}));
}

TEST(SummarizeRequirements, AcrossAlternatives) {
    CapabilityRequirement mac = macos14();
    mac.min_cpu_cores = 8;
    CapabilityRequirement mac13;
    // Only the first macOS entry counts, so this alternative contributes 13.0 although 12.0 is
    // lower. The summary then takes the lowest across alternatives: 13.0 from 14.0 and 13.0, and 4
    // cores from 8 and 4.
    mac13.os_minimums = {
        {OsKind::Macos, {13, 0}}, {OsKind::Macos, {12, 0}}, {OsKind::Windows, {10, 0}}};
    mac13.min_cpu_cores = 4;
    auto s = summarize_requirements({mac, mac13}, macos(13, 6));
    EXPECT_EQ(s.os_names, (Names{"macos", "windows"}));
    EXPECT_FALSE(s.arch_names.has_value());           // mac13 allows any architecture
    EXPECT_EQ(s.min_os_version, (OsVersion{13, 0}));  // first entry per alternative
    EXPECT_EQ(s.min_cpu_cores, 4u);

    CapabilityRequirement any;
    // An alternative without limits lifts them for the capability as a whole, so a single one
    // leaves each of these fields unset.
    s = summarize_requirements({mac, any}, macos(13, 6));
    EXPECT_FALSE(s.os_names.has_value());
    EXPECT_FALSE(s.min_os_version.has_value());
    EXPECT_FALSE(s.min_cpu_cores.has_value());

    // One alternative allows any system: `os` reasons carry no `required` list.
    const auto reasons = evaluate_requirement(mac, &s, linux_x86(), {"m"});
    ASSERT_EQ(types(reasons), (Names{"os"}));
    EXPECT_FALSE(std::get<OsReason>(reasons[0]).required.has_value());

    // A summary that names the running system suppresses `required` too.
    CapabilityRequirement linux_only;
    linux_only.os_minimums = {{OsKind::Linux, {5, 0}}};
    s = summarize_requirements({mac, linux_only}, linux_x86());
    // Only entries for the running system count. The macOS alternative has none for Linux and is
    // passed over, without lifting the minimum as an alternative open to any system would.
    EXPECT_EQ(s.min_os_version, (OsVersion{5, 0}));
    // The first alternative still fails on Linux, but Linux is among the summary's systems, so
    // `required` would be wrong to rule it out and is left empty.
    const auto suppressed = evaluate_requirement(mac, &s, linux_x86(), {"m"});
    ASSERT_EQ(types(suppressed), (Names{"os"}));
    EXPECT_FALSE(std::get<OsReason>(suppressed[0]).required.has_value());
}

TEST(CapabilityResource, JsonForm) {
    CapabilityStatus status;
    // This reason takes the recommended version first and the actual one second, while the others
    // below start with the actual value.
    status.reasons.emplace_back(OsVersionReason{{14, 0}, {13, 6}, OsVersion{14, 0}});
    status.reasons.emplace_back(NotDownloadedReason{{"gaze", "pose_estimation"}});
    status.reasons.emplace_back(OsReason{"linux", {"macos"}, std::nullopt});
    status.reasons.emplace_back(CpuReason{2, 4, std::nullopt});
    // The exact text can be compared because the JSON library writes object keys in alphabetical
    // order. The reasons keep the order they were added in, versions become strings, core counts
    // stay numbers, and an unset `required` is left out.
    EXPECT_EQ(capability_status_resource("shoot_type", status).to_json().dump(),
              R"({"attributes":{"available":false,"reasons":[)"
              R"({"actual":"13.6","code":"os_version","recommended":"14.0","required":"14.0"},)"
              R"({"code":"not_downloaded","missing":["gaze","pose_estimation"]},)"
              R"({"actual":"linux","code":"os","recommended":["macos"]},)"
              R"({"actual":2,"code":"cpu","recommended":4}],"status":"unavailable"},)"
              R"("id":"shoot_type","type":"capability"})");
    CapabilityStatus degraded;
    degraded.state = CapabilityState::Degraded;
    const auto json = capability_status_resource("people_filter", degraded).to_json();
    // Availability follows from the state alone: degraded counts as available, though no active
    // alternative was set here.
    EXPECT_EQ(json["attributes"]["available"], true);
    EXPECT_EQ(json["attributes"]["status"], "degraded");
}

}  // namespace
}  // namespace tavo::capabilities
