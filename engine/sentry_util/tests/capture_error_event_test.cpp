/*
 * Checks where a captured error goes for each state of the process-wide client slot: empty,
 * holding a disabled client, or holding an enabled one. The slot outlives a test, so each test
 * empties it before it ends.
 */
#include "engine/sentry_util/sentry_util.hpp"

#include <gtest/gtest.h>

#include "engine/sentry_util/tests/recording_client.hpp"

namespace tavo::engine::sentry_util {
namespace {

using testing::RecordingClient;

TEST(CaptureErrorEvent, GoesNowhereWithoutAnEnabledClient) {
    set_crash_report_client(nullptr);
    EXPECT_TRUE(capture_error_event(base::Error("boom")).is_nil());

    auto disabled = std::make_shared<RecordingClient>(false);
    set_crash_report_client(disabled);
    EXPECT_TRUE(capture_error_event(base::Error("boom")).is_nil());
    EXPECT_TRUE(disabled->reports().empty());
    set_crash_report_client(nullptr);
}

TEST(CaptureErrorEvent, HandsTheWholeChainToAnEnabledClient) {
    auto client = std::make_shared<RecordingClient>(true);
    set_crash_report_client(client);
    const auto id = capture_error_event(base::Error("db locked").context("Failed to load project"));
    EXPECT_FALSE(id.is_nil());
    ASSERT_EQ(client->reports().size(), 1u);
    // Context added later comes first in the chain text, ahead of the error it wraps.
    EXPECT_EQ(client->reports()[0], "Failed to load project: db locked");
    // Clearing the slot hands back the client that was installed.
    EXPECT_EQ(set_crash_report_client(nullptr), client);
}

}  // namespace
}  // namespace tavo::engine::sentry_util
