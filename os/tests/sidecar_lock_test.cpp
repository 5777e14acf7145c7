#include "os/sidecar_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"

namespace tavo::os {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A writer's read-modify-write as both sidecar writers do it: read the sidecar (none is
// empty), write the new text beside it and rename it over the old one.
void append_line(const fs::path& sidecar, const std::string& line, int writer) {
    auto held = lock_sidecar(sidecar);
    ASSERT_TRUE(held.ok()) << held.error().message();
    const std::string text = fs::exists(sidecar) ? read(sidecar) : std::string();
    // Room for the other writer to slip in, were the lock not held.
    std::this_thread::yield();
    const fs::path temp = sidecar.string() + ".tmp" + std::to_string(writer);
    std::ofstream(temp) << text << line << "\n";
    fs::rename(temp, sidecar);
}

std::size_t lines_of(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Two writers that each replace the sidecar many times lose none of each other's changes,
// whether the sidecar exists at the start or is created by whichever comes first.
TEST(SidecarLock, WritersThatReplaceTheFileLoseNoChange) {
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "existing sidecar" : "new sidecar");
        base::testing::TempDir dir;
        const fs::path sidecar = dir.path() / "IMG_0001.xmp";
        if (exists) std::ofstream(sidecar) << "start\n";
        constexpr int kRounds = 200;
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < kRounds; ++i)
                    append_line(sidecar, std::to_string(w) + ":" + std::to_string(i), w);
            });
        }
        for (auto& t : writers) t.join();
        EXPECT_EQ(lines_of(read(sidecar)), 2u * kRounds + (exists ? 1 : 0));
    }
}

// A writer waits while another holds the sidecar, and then holds the file that the other
// renamed into place.
TEST(SidecarLock, AWaitingWriterHoldsTheReplacement) {
    base::testing::TempDir dir;
    const fs::path sidecar = dir.path() / "A.xmp";
    std::ofstream(sidecar) << "old\n";
    auto first = lock_sidecar(sidecar);
    ASSERT_TRUE(first.ok());
    std::atomic<bool> second_held{false};
    std::string seen;
    std::thread second([&] {
        auto held = lock_sidecar(sidecar);
        second_held = true;
        ASSERT_TRUE(held.ok());
        seen = read(sidecar);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_held.load());
    std::ofstream(dir.path() / "A.xmp.new") << "new\n";
    fs::rename(dir.path() / "A.xmp.new", sidecar);
    {
        auto released = std::move(*first);
    }
    second.join();
    EXPECT_EQ(seen, "new\n");
}

TEST(SidecarLock, AFolderThatIsNotThereIsAnError) {
    base::testing::TempDir dir;
    auto held = lock_sidecar(dir.path() / "gone" / "A.xmp");
    ASSERT_FALSE(held.ok());
    EXPECT_NE(held.error().message().find("Could not lock sidecar "), std::string::npos);
}

}  // namespace
}  // namespace tavo::os
