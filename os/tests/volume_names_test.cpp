#include "os/volume_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "os/fs.hpp"

namespace tavo::os {
namespace {
namespace fs = std::filesystem;

void put_text(const fs::path& p, const std::string& bytes) { std::ofstream(p) << bytes; }

std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(VolumeNames, NamesAreComparedTheWayTheVolumeDoes) {
    const VolumeNaming folds{.folds_case = true, .renames_noreplace = false};
    const VolumeNaming keeps{};
    const struct {
        const char* a;
        const char* b;
        bool one_on_folding;
    } cases[] = {
        {"IMG_0001.JPG", "img_0001.jpg", true}, {"IMG_0001.JPG", "IMG_0001.JPG", true},
        {"Été.jpg", "éTÉ.JPG", true},           {"IMG_0001.JPG", "IMG_0002.JPG", false},
        {"a\xff.jpg", "A\xff.JPG", true},  // a byte that is no UTF-8 stays itself
        {"a\xff.jpg", "a\xfe.jpg", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compared_name(folds, c.a) == compared_name(folds, c.b), c.one_on_folding)
            << c.a << " " << c.b;
        EXPECT_EQ(compared_name(keeps, c.a) == compared_name(keeps, c.b),
                  std::string_view(c.a) == c.b)
            << c.a << " " << c.b;
    }
}

// The stand-in for an exFAT volume is probed as one, finds a file by any case of its name,
// and hands a name that it takes as one to one claim at a time.
TEST(VolumeNames, AFoldingVolumeFindsAndClaimsNamesFolded) {
    test_support::TempDir dir("tavo-names");
    const fs::path card = dir.path() / "exfat";
    fs::create_directories(card / "DCIM");
    emulate_folding_volume(card);

    const auto naming = volume_naming(card / "DCIM" / "IMG_0001.JPG");
    EXPECT_TRUE(naming.folds_case);
    EXPECT_FALSE(naming.renames_noreplace);

    put_text(card / "DCIM" / "IMG_0001.JPG", "photo");
    const auto found = entry_named(card / "DCIM" / "img_0001.jpg");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, card / "DCIM" / "IMG_0001.JPG");
    EXPECT_FALSE(entry_named(card / "DCIM" / "img_0002.jpg"));

    auto first = claim_name(card / "DCIM" / "IMG_0009.JPG");
    ASSERT_TRUE(first);
    EXPECT_FALSE(claim_name(card / "DCIM" / "img_0009.jpg"));
    EXPECT_TRUE(claim_name(card / "img_0009.jpg")) << "another folder, another name";
    first->reset();
    EXPECT_TRUE(claim_name(card / "DCIM" / "img_0009.jpg"));

    // This machine's own temporary folder is probed for real, and leaves no probe behind.
    const fs::path plain = dir.path() / "plain";
    fs::create_directories(plain);
    (void)volume_naming(plain / "x");
    EXPECT_TRUE(names_in(plain).empty());
}

// Streams renaming at once onto names the volume takes as one: exactly one takes it each
// round, the others are told it is taken, and no file is ever replaced.
TEST(VolumeNames, RenamesOntoOneFoldedNameNeverReplaceWhereTheFlagIsRefused) {
    test_support::TempDir dir("tavo-names");
    const fs::path root = dir.path() / "exfat";
    fs::create_directories(root);
    emulate_folding_volume(root);
    const std::vector<std::string> names{"IMG_0001.JPG", "img_0001.jpg", "Img_0001.Jpg",
                                         "IMG_0001.jpg", "img_0001.JPG", "iMG_0001.JPG"};
    for (int round = 0; round < 20; ++round) {
        const fs::path folder = root / fmt::format("round-{}", round);
        fs::create_directories(folder);
        std::vector<fs::path> temps;
        for (std::size_t i = 0; i < names.size(); ++i) {
            temps.push_back(folder / fmt::format(".tmp-{}", i));
            put_text(temps.back(), fmt::format("stream {}", i));
        }
        std::atomic<int> go{0};
        std::vector<int> results(names.size(), -1);
        std::vector<std::thread> streams;
        for (std::size_t i = 0; i < names.size(); ++i) {
            streams.emplace_back([&, i] {
                go.fetch_add(1);
                while (go.load() < static_cast<int>(names.size())) std::this_thread::yield();
                results[i] = rename_noreplace(temps[i], folder / names[i]);
            });
        }
        for (auto& t : streams) t.join();
        int renamed = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (results[i] == 0) {
                ++renamed;
                EXPECT_EQ(text_of(folder / names[i]), fmt::format("stream {}", i));
            } else {
                EXPECT_EQ(results[i], EEXIST) << names[i];
                EXPECT_EQ(text_of(temps[i]), fmt::format("stream {}", i));
            }
        }
        EXPECT_EQ(renamed, 1) << "round " << round;
    }

    // A copy onto a case twin is refused as a taken name, the twin kept.
    const fs::path folder = root / "copies";
    fs::create_directories(folder);
    put_text(folder / "IMG_0002.JPG", "the first photo");
    put_text(dir.path() / "other", "another photo");
    auto copied = copy_file_noreplace(dir.path() / "other", folder / "img_0002.jpg");
    ASSERT_FALSE(copied.ok());
    EXPECT_TRUE(is_destination_taken(copied.error())) << copied.error().chain();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"IMG_0002.JPG"});
    EXPECT_EQ(text_of(folder / "IMG_0002.JPG"), "the first photo");
}

}  // namespace
}  // namespace tavo::os
