#include "os/volume_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "os/fs.hpp"
#include "os/tests/folding_volume.hpp"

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

// An exFAT volume through FUSE is probed for what it is: it folds case, though it gives
// each spelling of a file its own inode number. A file is found by any case of its name, and
// a name it takes as one goes to one claim at a time, however its folder is spelled or
// reached: by another case or through a link.
TEST(VolumeNames, AFoldingVolumeFindsAndClaimsNamesFoldedHoweverItsFolderIsNamed) {
    base::testing::TempDir dir("tavo-names");
    os::testing::FoldingVolume volume(dir.path());
    if (!volume.root()) GTEST_SKIP() << "no exFAT volume: " << volume.why_not();
    const fs::path card = *volume.root() / "Card";
    fs::create_directories(card / "DCIM");

    const auto naming = volume_naming(card / "DCIM" / "IMG_0001.JPG");
    EXPECT_TRUE(naming.folds_case);
    EXPECT_FALSE(naming.renames_noreplace);

    put_text(card / "DCIM" / "IMG_0001.JPG", "photo");
    const auto found = entry_named(card / "DCIM" / "img_0001.jpg");
    ASSERT_TRUE(found);
    EXPECT_EQ(text_of(*found), "photo");
    EXPECT_FALSE(entry_named(card / "DCIM" / "img_0002.jpg"));

    fs::create_symlink(card, dir.path() / "link");
    auto first = claim_name(card / "DCIM" / "IMG_0009.JPG");
    ASSERT_TRUE(first);
    const fs::path others[] = {
        card / "DCIM" / "img_0009.jpg",
        *volume.root() / "CARD" / "dcim" / "IMG_0009.JPG",
        *volume.root() / "card" / "Dcim" / "Img_0009.jpg",
        dir.path() / "link" / "DCIM" / "IMG_0009.JPG",
        dir.path() / "link" / "dcim" / "img_0009.jpg",
    };
    for (const auto& other : others) EXPECT_FALSE(claim_name(other)) << other;
    // Not made yet: the folder's spelling then is the one it will have.
    auto later = claim_name(*volume.root() / "New" / "IMG_0001.JPG");
    ASSERT_TRUE(later);
    fs::create_directories(*volume.root() / "NEW");
    EXPECT_FALSE(claim_name(*volume.root() / "new" / "img_0001.jpg"));
    EXPECT_TRUE(claim_name(card / "img_0009.jpg")) << "another folder, another name";
    first->reset();
    EXPECT_TRUE(claim_name(dir.path() / "link" / "dcim" / "img_0009.jpg"));

    // This machine's own temporary folder is probed for real, keeps case, and leaves no
    // probe behind; a link to a folder there meets the folder's own claims.
    const fs::path plain = dir.path() / "plain";
    fs::create_directories(plain);
    EXPECT_FALSE(volume_naming(plain / "x").folds_case);
    EXPECT_TRUE(names_in(plain).empty());
    fs::create_symlink(plain, dir.path() / "plain-link");
    auto held = claim_name(plain / "IMG_0001.JPG");
    ASSERT_TRUE(held);
    EXPECT_FALSE(claim_name(dir.path() / "plain-link" / "IMG_0001.JPG"));
    EXPECT_TRUE(claim_name(plain / "img_0001.jpg"));
}

// Streams renaming at once onto names the volume takes as one, each naming the folder its
// own way (other cases, a link, a bind mount of the volume's folder): exactly one takes it
// each round, the others are told it is taken, and no file is ever replaced; on exFAT (no
// hard links: the folder's lock) and on NTFS through lowntfs-3g with ignore_case (the name
// taken by a hard link).
TEST(VolumeNames, RenamesOntoOneFoldedNameNeverReplaceWhereTheFlagIsRefused) {
    base::testing::TempDir dir("tavo-names");
    os::testing::FoldingVolume volume(dir.path() / "exfat");
    if (!volume.root()) GTEST_SKIP() << "no exFAT volume: " << volume.why_not();
    os::testing::FoldingVolume ntfs(dir.path() / "ntfs",
                                    os::testing::FoldingVolume::Kind::NtfsIgnoringCase);
    ASSERT_TRUE(ntfs.root()) << "no NTFS volume: " << ntfs.why_not();
    const fs::path root = *volume.root();
    const std::vector<std::string> names{"IMG_0001.JPG", "img_0001.jpg", "Img_0001.Jpg",
                                         "IMG_0001.jpg", "img_0001.JPG", "iMG_0001.JPG"};
    struct Bound {
        fs::path at;
        ~Bound() {
            if (!at.empty()) (void)std::system(("umount '" + at.string() + "'").c_str());
        }
    };
    std::vector<std::unique_ptr<Bound>> bound;
    for (const fs::path& top : {root, *ntfs.root()}) {
        const fs::path link = dir.path() / ("link-" + std::to_string(bound.size()));
        fs::create_symlink(top, link);
        fs::create_directories(top / "Shared");
        const fs::path seen = dir.path() / ("bound-" + std::to_string(bound.size()));
        fs::create_directories(seen);
        const std::string bind =
            "mount --bind '" + (top / "Shared").string() + "' '" + seen.string() + "' 2>/dev/null";
        const bool bind_mounted = ::geteuid() == 0 && std::system(bind.c_str()) == 0;
        bound.push_back(std::make_unique<Bound>());
        if (bind_mounted) bound.back()->at = seen;
        if (::geteuid() == 0) ASSERT_TRUE(bind_mounted) << bind;
        for (int round = 0; round < 20; ++round) {
            const std::string label = fmt::format("Round-{}", round);
            fs::create_directories(top / "Shared" / label);
            std::string upper = label;
            for (auto& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::string lower = label;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::vector<fs::path> folders{
                top / "Shared" / label,
                top / "SHARED" / upper,
                top / "shared" / lower,
                link / "Shared" / label,
                bind_mounted ? seen / upper : link / "shared" / upper,
                bind_mounted ? seen / label : top / "Shared" / label};
            std::vector<fs::path> temps;
            for (std::size_t i = 0; i < names.size(); ++i) {
                temps.push_back(folders[i] / fmt::format(".tmp-{}", i));
                put_text(temps.back(), fmt::format("stream {}", i));
            }
            std::atomic<int> go{0};
            std::vector<int> results(names.size(), -1);
            std::vector<std::thread> streams;
            for (std::size_t i = 0; i < names.size(); ++i) {
                streams.emplace_back([&, i] {
                    go.fetch_add(1);
                    while (go.load() < static_cast<int>(names.size())) std::this_thread::yield();
                    results[i] = rename_noreplace(temps[i], folders[i] / names[i]);
                });
            }
            for (auto& t : streams) t.join();
            int renamed = 0;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (results[i] == 0) {
                    ++renamed;
                    EXPECT_EQ(text_of(folders[i] / names[i]), fmt::format("stream {}", i));
                    EXPECT_FALSE(fs::exists(temps[i])) << "the temporary goes once it is named";
                } else {
                    EXPECT_EQ(results[i], EEXIST) << names[i];
                    EXPECT_EQ(text_of(temps[i]), fmt::format("stream {}", i));
                }
            }
            EXPECT_EQ(renamed, 1) << top << " round " << round;
        }
    }

    // A copy onto a case twin is refused as a taken name, the twin kept.
    const fs::path folder = root / "copies";
    fs::create_directories(folder);
    put_text(folder / "IMG_0002.JPG", "the first photo");
    put_text(dir.path() / "other", "another photo");
    auto copied = copy_file_noreplace(dir.path() / "other", root / "COPIES" / "img_0002.jpg");
    ASSERT_FALSE(copied.ok());
    EXPECT_TRUE(is_destination_taken(copied.error())) << copied.error().chain();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"IMG_0002.JPG"});
    EXPECT_EQ(text_of(folder / "IMG_0002.JPG"), "the first photo");
}

}  // namespace
}  // namespace tavo::os
