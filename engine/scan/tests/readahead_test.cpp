/*
 * Checks the read-ahead logic at two levels: ReadAheadWindow, which decides which positions to
 * hint as photos are taken, and hint_files, which passes paths on and counts the files it could
 * hint. The window tests compare the exact list returned by each advance call, so order and
 * repeats matter as much as membership. The file test works on real files in a temporary
 * directory.
 */
#include "engine/scan/readahead.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/scan/tests/tree.hpp"

namespace tavo::engine::scan {
namespace {

using ::testing::ElementsAreArray;

struct WindowCase {
    const char* name;
    std::size_t items;
    std::size_t depth;
    // Positions marked with skip before the first take; they use up none of the depth. With 1, 2
    // and 5 skipped and depth 2, taking 0 reaches past them to 3 and 4.
    std::vector<std::size_t> skipped;
    // Taken in this order; each take answers the matching entry of `hinted`.
    std::vector<std::size_t> taken;
    std::vector<std::vector<std::size_t>> hinted;
};

TEST(ReadAheadWindow, HintsEachPhotoOnceAndNeverMoreThanTheDepthAhead) {
    const std::vector<WindowCase> cases = {
        {"a steady scan hints one new photo per photo taken",
         10,
         3,
         {},
         {0, 1, 2, 3},
         {{0, 1, 2, 3}, {4}, {5}, {6}}},
        {"the end of the order bounds the window",
         4,
         3,
         {},
         {0, 1, 2, 3},
         {{0, 1, 2, 3}, {}, {}, {}}},
        {"photos with nothing left to read are neither hinted nor counted",
         8,
         2,
         {1, 2, 5},
         {0, 3, 4},
         {{0, 3, 4}, {6}, {7}}},
        {"a photo taken out of turn is hinted itself and the window follows it",
         20,
         2,
         {},
         {0, 10, 1, 11},
         {{0, 1, 2}, {10, 11, 12}, {3}, {13}}},
        {"a photo taken ahead of its turn moves the window on from it",
         10,
         3,
         {},
         {0, 2, 1},
         {{0, 1, 2, 3}, {4, 5}, {}}},
        {"a depth of nothing hints only the photo taken", 5, 0, {}, {0, 1}, {{0}, {1}}},
        {"a position past the end hints nothing", 3, 2, {}, {7}, {{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadAheadWindow window(c.items, c.depth);
        for (const std::size_t item : c.skipped) window.skip(item);
        // Fatal on purpose, since the loop below indexes hinted by the step of taken.
        ASSERT_EQ(c.taken.size(), c.hinted.size());
        for (std::size_t step = 0; step < c.taken.size(); ++step)
            EXPECT_THAT(window.advance(c.taken[step]), ElementsAreArray(c.hinted[step]))
                << "taking " << c.taken[step];
    }
}

TEST(ReadAheadWindow, ALongScanHintsEveryPhotoExactlyOnce) {
    constexpr std::size_t kItems = 1000;
    ReadAheadWindow window(kItems, 16);
    std::vector<int> hints(kItems, 0);
    for (std::size_t i = 0; i < kItems; ++i) {
        const auto hinted = window.advance(i);
        // The first take returns photo 0 and the 16 after it. From then on the far edge moves by
        // one, so taking 1 adds 17 and taking 983 adds 999; the last 16 takes add nothing.
        EXPECT_LE(hinted.size(), i == 0 ? 17U : 1U);
        for (const std::size_t h : hinted) {
            EXPECT_LE(h, i + 16);
            ++hints[h];
        }
    }
    for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(hints[i], 1) << "photo " << i;
}

TEST(HintFiles, HintsTheFilesThatOpenAndSkipsTheRest) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("tavo-readahead-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    testing::write_file(dir / "a.jpg", 64 * 1024);
    testing::write_file(dir / "b.cr2", 3 * 1024 * 1024);
    testing::write_file(dir / "empty.jpg", 0);
    const std::vector<std::string> paths = {(dir / "a.jpg").string(), (dir / "gone.jpg").string(),
                                            (dir / "b.cr2").string(), (dir / "empty.jpg").string(),
                                            ""};
    // The result counts files, not bytes: the zero-length empty.jpg counts beside a.jpg and b.cr2,
    // while gone.jpg was not created.
    EXPECT_EQ(hint_files(paths, kReadAheadBytes), 3U);
    EXPECT_EQ(hint_files(paths, 0), 3U) << "0 hints whole files";
    EXPECT_EQ(hint_files({}, kReadAheadBytes), 0U);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavo::engine::scan
