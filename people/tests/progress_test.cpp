#include <gtest/gtest.h>

#include "people/tests/recording_progress.hpp"

namespace tavo::people {
namespace {

// The fake stands in for the scan's reporter in the tests of people matching, so it has to
// follow the reporter's phase rules: a phase of n + 1 steps that a step never overruns, and
// steps ignored without a phase or while cancelled.
TEST(RecordingProgressTest, FollowsThePhaseRulesOfTheScanReporter) {
    testing::RecordingProgress progress;
    ProgressReporter& reporter = progress;
    reporter.advance();
    EXPECT_EQ(progress.ignored_advances, 1u);

    reporter.start_phase(2, kPeopleProgressStage);
    for (int i = 0; i < 5; ++i) reporter.advance();
    ASSERT_EQ(progress.phases.size(), 1u);
    EXPECT_EQ(progress.phases[0].stage, 5);
    EXPECT_EQ(progress.phases[0].steps, 3u);
    EXPECT_EQ(progress.phases[0].position, 3u);
    EXPECT_EQ(progress.phases[0].advances, 5u);

    progress.cancelled = true;
    reporter.start_phase(7, kPeopleProgressStage);
    reporter.advance();
    EXPECT_EQ(progress.phases.size(), 1u);
    EXPECT_EQ(progress.ignored_advances, 2u);
}

}  // namespace
}  // namespace tavo::people
