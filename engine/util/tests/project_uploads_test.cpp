#include "engine/util/project_uploads.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tavo::engine::util {
namespace {

using namespace std::chrono_literals;

// Deleting a project stops its running uploads, waits until the last has ended and
// refuses its later ones, leaving other projects' uploads alone.
TEST(ProjectUploadsTest, AStopFiresEveryClaimWaitsForTheLastAndRefusesLaterOnes) {
    ProjectUploads uploads;
    const base::Uuid project = base::Uuid::new_v4();
    const base::Uuid other = base::Uuid::new_v4();
    auto first = uploads.begin(project);
    auto second = uploads.begin(project);
    auto beside = uploads.begin(other);
    ASSERT_TRUE(first && second && beside);
    const base::StopToken first_stop = first->stop();

    std::atomic<bool> returned{false};
    std::size_t stopped = 0;
    std::thread deleting([&] {
        stopped = uploads.stop_and_wait(project);
        returned = true;
    });
    ASSERT_TRUE(first_stop.wait_for(30s));
    EXPECT_TRUE(second->stop().stop_requested());
    EXPECT_FALSE(beside->stop().stop_requested());
    EXPECT_EQ(uploads.begin(project), nullptr);
    first.reset();
    EXPECT_FALSE(returned.load());  // the second claim still runs
    second.reset();
    deleting.join();
    EXPECT_EQ(stopped, 2u);

    EXPECT_EQ(uploads.begin(project), nullptr);
    EXPECT_EQ(uploads.stop_and_wait(project), 0u);
    EXPECT_NE(uploads.begin(other), nullptr);
}

}  // namespace
}  // namespace tavo::engine::util
