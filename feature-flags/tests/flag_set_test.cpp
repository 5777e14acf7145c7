// The engine-wide flag set: building, equality, lookups, replacement and its signal.

#include <utility>  // before Asio

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"

#include "base/log.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::feature_flags {
namespace {

using Kind = FeatureFlagKind;
using base::log::Level;
using base::log::ScopedCapture;

std::vector<FeatureFlag> parse_all(const std::vector<std::string>& texts) {
    std::vector<FeatureFlag> flags;
    for (const auto& t : texts) flags.push_back(FeatureFlag::parse(t));
    return flags;
}

TEST(FeatureFlags, UnknownFlagsAreLoggedAndSkipped) {
    ScopedCapture cap;
    FeatureFlags flags(
        parse_all({"faceEmbeddingV2", "FaceEmbeddingV2", "true", "", R"({"presetAssembly":{}})"}));
    EXPECT_EQ(flags.snapshot().size(), 1u);
    EXPECT_TRUE(flags.is_enabled(Kind::FaceEmbeddingV2));
    const auto records = cap->records();
    std::vector<std::string> warnings;
    for (const auto& r : records) {
        if (r.level != Level::Warn) continue;
        EXPECT_EQ(r.target, "tavo_ai_feature_flags");
        warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "encountered unknown feature flag '\"FaceEmbeddingV2\"'",
                            "encountered unknown feature flag 'true'",
                            "encountered unknown feature flag '\"\"'",
                            "encountered unknown feature flag '{\"presetAssembly\":{}}'",
                        }));
}

TEST(FeatureFlags, EqualFlagsCollapseAndConfigurationsAreMembers) {
    FeatureFlags flags(parse_all({"faceEmbeddingV2", "\"faceEmbeddingV2\"", "duplicateDetection",
                                  R"({"duplicateDetection":{"isoDiffMax":100}})",
                                  R"({"duplicateDetection":{}})"}));
    const auto snap = flags.snapshot();
    EXPECT_EQ(snap.size(), 3u);
    // The first entry of a kind is the first one given.
    ASSERT_NE(snap.first_config<DuplicateDetectionConfig>(), nullptr);
    EXPECT_FALSE(snap.first_config<DuplicateDetectionConfig>()->iso_diff_max.has_value());

    FeatureFlags configured_only(parse_all({R"({"duplicateDetection":{"isoDiffMax":100}})"}));
    EXPECT_FALSE(configured_only.is_enabled(FeatureFlag(Kind::DuplicateDetection)));
    DuplicateDetectionConfig c;
    c.iso_diff_max = 100.0F;
    EXPECT_TRUE(configured_only.is_enabled(FeatureFlag(c)));
    c.iso_diff_max = 100.5F;
    EXPECT_FALSE(configured_only.is_enabled(FeatureFlag(c)));
}

TEST(FeatureFlags, NegativeZeroEqualsAndHashesAsZero) {
    Learn2RankConfig a;
    a.primary_subject_midblink_penalty = 0.0F;
    Learn2RankConfig b;
    b.primary_subject_midblink_penalty = -0.0F;
    EXPECT_EQ(FeatureFlag(a), FeatureFlag(b));
    EXPECT_EQ(FeatureFlagHash{}(FeatureFlag(a)), FeatureFlagHash{}(FeatureFlag(b)));
    FeatureFlags flags({FeatureFlag(a), FeatureFlag(b)});
    EXPECT_EQ(flags.snapshot().size(), 1u);
    EXPECT_TRUE(flags.is_enabled(FeatureFlag(b)));

    // A present value differs from an absent one.
    EXPECT_NE(FeatureFlag(a), FeatureFlag(Learn2RankConfig{}));
}

TEST(FeatureFlags, AutoPreEditSettings) {
    EXPECT_FALSE(FeatureFlags(parse_all({"faceEmbeddingV2"})).auto_pre_edit_settings());
    const auto settings =
        FeatureFlags(parse_all({"{\"autoPreEdit\":[false]}"})).auto_pre_edit_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_FALSE(settings->final_pass);
    EXPECT_TRUE(settings->streaming);
}

TEST(FeatureFlags, ReplaceSwapsTheSetAndSignalsAfterwards) {
    FeatureFlags flags(parse_all({"faceEmbeddingV2", "eyeModelV2"}));
    const FlagSet before = flags.snapshot();
    FeatureFlags copy = flags;  // copies share the set
    auto receiver = flags.subscribe();
    EXPECT_FALSE(receiver.has_changed());

    copy.replace(parse_all({"mouthModelV2"}));
    EXPECT_TRUE(receiver.has_changed());
    EXPECT_FALSE(flags.is_enabled(Kind::FaceEmbeddingV2));
    EXPECT_TRUE(flags.is_enabled(Kind::MouthModelV2));
    EXPECT_EQ(before.size(), 2u);  // snapshots are independent copies
    EXPECT_TRUE(before.has_kind(Kind::EyeModelV2));

    EXPECT_EQ(receiver.borrow_and_update(), 1u);
    EXPECT_FALSE(receiver.has_changed());
    flags.replace({});
    EXPECT_TRUE(receiver.has_changed());  // an empty replacement still signals
    EXPECT_TRUE(flags.snapshot().empty());

    // A later subscriber starts with the current version seen.
    auto late = flags.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.try_changed(), base::RecvStatus::Empty);
}

TEST(FeatureFlags, WokenSubscriberReadsTheNewSet) {
    FeatureFlags flags;
    auto receiver = flags.subscribe();
    std::atomic<bool> saw_new{false};
    std::thread waiter([&] {
        EXPECT_EQ(receiver.changed(), base::RecvStatus::Value);
        saw_new = flags.is_enabled(Kind::PresetAssembly);
    });
    flags.replace(parse_all({"presetAssembly"}));
    waiter.join();
    EXPECT_TRUE(saw_new.load());
}

TEST(FeatureFlags, CoroutinesAwaitTheChangeSignal) {
    FeatureFlags flags;
    boost::asio::io_context ioc;
    bool woke_with_new_set = false;
    boost::asio::co_spawn(
        ioc,
        [&, receiver = flags.subscribe()]() mutable -> boost::asio::awaitable<void> {
            const auto status = co_await base::async_changed(receiver);
            woke_with_new_set =
                status == base::RecvStatus::Value && flags.is_enabled(Kind::ShipViaPlugin);
        },
        boost::asio::detached);
    ioc.poll();
    EXPECT_FALSE(woke_with_new_set);
    flags.replace(parse_all({"shipViaPlugin"}));
    ioc.run();
    EXPECT_TRUE(woke_with_new_set);
}

TEST(FeatureFlags, ReadersDuringReplacementsSeeWholeSets) {
    FeatureFlags flags(parse_all({"faceEmbeddingV2", "eyeModelV2"}));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const auto snap = flags.snapshot();
            // Every replacement below holds either both plain flags or neither.
            if (snap.has_kind(Kind::FaceEmbeddingV2) != snap.has_kind(Kind::EyeModelV2)) ++torn;
        }
    });
    for (int i = 0; i < 500; ++i)
        flags.replace(i % 2 == 0 ? parse_all({"mouthModelV2"})
                                 : parse_all({"faceEmbeddingV2", "eyeModelV2"}));
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tavo::feature_flags
