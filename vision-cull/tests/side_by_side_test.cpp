// The helper threads one photo's analysis spreads its independent parts over.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vision-cull/platform/side_by_side.hpp"

namespace tavo::vision_cull {
namespace {

TEST(SideBySide, EveryJobRunsOnceAlsoFromInsideJobs) {
    // Batches of every size, some started from inside the jobs of another (as a face search
    // started by one analysis worker shrinks its levels band by band), from several callers
    // at once (as the analysis workers call it).
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
        SCOPED_TRACE(n);
        std::vector<std::atomic<int>> runs(n * 5);
        std::vector<std::thread> callers;
        for (int caller = 0; caller < 3; ++caller) {
            callers.emplace_back([&] {
                run_side_by_side(n, [&](std::size_t i) {
                    run_side_by_side(5, [&](std::size_t k) { runs[i * 5 + k].fetch_add(1); });
                });
            });
        }
        for (auto& c : callers) c.join();
        for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 3) << i;
    }
}

TEST(SideBySide, AFailedJobIsReportedOnceAllHaveEnded) {
    std::atomic<int> ended{0};
    try {
        run_side_by_side(16, [&](std::size_t i) {
            ended.fetch_add(1);
            if (i == 5) throw std::runtime_error("job 5 failed");
        });
        ADD_FAILURE() << "the failure was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job 5 failed");
    }
    // The other jobs were not abandoned, and nothing runs on after the call.
    EXPECT_EQ(ended.load(), 16);
}

}  // namespace
}  // namespace tavo::vision_cull
