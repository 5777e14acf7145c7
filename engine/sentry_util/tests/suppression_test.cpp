/*
 * Exercises the suppression switch through the filter itself, without installing a client. The
 * tests cover a thread with no guard, nested guards, and guards held on different threads.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::sentry_util {
namespace {

constexpr std::string_view kSuppressed =
    "Suppressing Sentry event from thread with suppression flag";

bool passes(const nlohmann::json& event) { return before_send_filter(event).has_value(); }

TEST(BeforeSendFilter, PassesEventsUnchangedWithoutAGuard) {
    // Captures at Debug because the filter writes its suppression record at that level.
    base::log::ScopedCapture capture(base::log::Level::Debug);
    const nlohmann::json event{{"message", "boom"}, {"level", "error"}};
    const auto out = before_send_filter(event);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, event);
    EXPECT_FALSE(capture->contains(kSuppressed));
}

TEST(BeforeSendFilter, NestedGuardsSuppressUntilTheLastIsReleased) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    const nlohmann::json event{{"message", "boom"}};
    {
        // The token count goes from 1 to 2 here, to 3 with the inner guard, back to 2 and finally
        // to 1; the filter passes events only at 1.
        SuppressionGuard outer;
        {
            SuppressionGuard inner;
            EXPECT_FALSE(passes(event));
        }
        EXPECT_FALSE(passes(event));
        EXPECT_TRUE(capture->contains(base::log::Level::Debug, kSuppressed));
    }
    EXPECT_TRUE(passes(event));
    EXPECT_FALSE(current_thread_suppressed());
}

TEST(BeforeSendFilter, AGuardOnOneThreadDoesNotSuppressAnother) {
    SuppressionGuard guard;
    ASSERT_TRUE(current_thread_suppressed());
    // Stays empty unless the other thread really ran the filter; the join makes it readable here
    // without a lock.
    std::optional<bool> other_passes;
    std::thread([&] { other_passes = passes(nlohmann::json{{"message", "elsewhere"}}); }).join();
    EXPECT_EQ(other_passes, true);

    // And a guard taken on another thread leaves this one as it was.
    std::thread([] {
        SuppressionGuard g;
        EXPECT_TRUE(current_thread_suppressed());
    }).join();
    EXPECT_TRUE(current_thread_suppressed());
}

}  // namespace
}  // namespace tavo::engine::sentry_util
