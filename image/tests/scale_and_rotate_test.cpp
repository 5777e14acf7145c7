// The asynchronous scaled and rotated rendering: scale choice, work on the blocking pool,
// and the failures of each step.

#include <chrono>

#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "image/scale_and_rotate.hpp"
#include "image/tests/fixtures.hpp"

namespace tavo::image {
namespace {

TEST(ScaleFactorTest, LargestPowerOfTwoKeepingTheLongerSide) {
    struct Case {
        std::optional<std::uint32_t> min_size;
        std::uint32_t scale;
    };
    // The longer side, 6000, divided by the scale must not drop below the minimum, and the scale
    // stops at 8. For 1000, 6000 / 4 = 1500 is enough but 6000 / 8 = 750 is not, so 4. Equality
    // counts (1500 gives 4), while 3001 just rules out 2. A minimum of 0 acts like none: full
    // size.
    const std::vector<Case> cases = {{1000, 4}, {2000, 2}, {1500, 4}, {100, 8},          {1, 8},
                                     {6000, 1}, {9000, 1}, {0, 1},    {std::nullopt, 1}, {3001, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(scale_factor_for(6000, 4000, c.min_size), c.scale)
            << (c.min_size ? std::to_string(*c.min_size) : "none");
        // Swapping the sides must change nothing, since the longer side decides and not the width.
        EXPECT_EQ(scale_factor_for(4000, 6000, c.min_size), c.scale);
    }
}

// Lets a plain test call the coroutine: run starts it on the one-thread pool, hands it the
// separate blocking pool, and waits on the test's own thread for the result.
class ScaleAndRotateTest : public ::testing::Test {
  protected:
    base::ThreadPool pool{"sar-async", 1};
    base::BlockingPool blocking{"sar-blocking", 2};

    base::Result<std::vector<std::uint8_t>> run(std::vector<std::uint8_t> jpeg,
                                                std::optional<std::uint32_t> min_size, int rotation,
                                                std::uint8_t quality) {
        auto handle = base::spawn_task(
            pool.executor(),
            scale_and_rotate_jpeg(blocking, std::move(jpeg), min_size, rotation, quality),
            "scale_and_rotate_jpeg test");
        // A task that hangs becomes an ordinary error after 30 seconds, so the test fails with a
        // message instead of blocking the whole run.
        auto r = handle.wait_for(std::chrono::seconds(30));
        if (!r) return base::Error("did not finish");
        return std::move(*r);
    }

    // Encoded once, on first use, then shared by later calls, as building a 6000 x 4000 image is
    // costly. run takes its bytes by value, so its move empties a copy and never this one.
    static const std::vector<std::uint8_t>& large() {
        static const auto jpeg = testing::jpeg_of(testing::flat(6000, 4000, 40, 80, 120), 50);
        return jpeg;
    }
};

TEST_F(ScaleAndRotateTest, ScalesAndTurnsUpright) {
    // Has to exist before the run whose messages are checked.
    base::log::ScopedCapture capture;
    auto stored = run(large(), 1000, 0, 83);
    ASSERT_TRUE(stored.ok()) << stored.error().chain();
    EXPECT_EQ(*jpeg_size(*stored), (Dimensions{1500, 1000}));
    const auto records = capture->records();
    std::vector<std::string> debug;
    for (const auto& r : records) {
        if (r.level == base::log::Level::Debug && r.target == "tavo_ai_image::util") {
            debug.push_back(r.message);
        }
    }
    // The whole filtered list is compared, so wording, order and number of this target's debug
    // messages all matter; other levels and targets may log freely.
    EXPECT_EQ(debug, (std::vector<std::string>{"Determined width and height to be (6000, 4000)",
                                               "Calculated scale factor 4"}));

    // The scale is chosen first, 4 as before, and the turn then swaps 1500 x 1000 to 1000 x 1500.
    auto turned = run(large(), 1000, 6, 83);
    ASSERT_TRUE(turned.ok());
    EXPECT_EQ(*jpeg_size(*turned), (Dimensions{1000, 1500}));
    auto eighth = run(large(), 100, 1, 83);
    ASSERT_TRUE(eighth.ok());
    EXPECT_EQ(*jpeg_size(*eighth), (Dimensions{750, 500}));
}

TEST_F(ScaleAndRotateTest, EachStepReportsItsFailure) {
    // Fails while reading the size, before any scaling, hence a different outer message from the
    // quality error below. The marker bytes are printed in decimal: 0x89 is 137 and 0x50 is 80.
    auto not_jpeg = run({0x89, 0x50, 0x4E, 0x47}, 1000, 1, 83);
    ASSERT_FALSE(not_jpeg.ok());
    EXPECT_EQ(not_jpeg.error().chain(),
              "Failed to get JPEG size for conversion to BMP: Invalid JPEG SOI marker: Some([137, "
              "80])");

    const auto small = testing::jpeg_of(testing::flat(32, 16, 1, 2, 3));
    auto q100 = run(small, std::nullopt, 0, 100);
    ASSERT_FALSE(q100.ok());
    EXPECT_EQ(q100.error().chain(),
              "Failed to resize JPEG image: Invalid quality value, must be in the range 0..100");

    // The highest quality accepted. With no minimum the scale is 1, so the size stays 32 x 16.
    auto ok = run(small, std::nullopt, 0, 99);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*jpeg_size(*ok), (Dimensions{32, 16}));
}

}  // namespace
}  // namespace tavo::image
