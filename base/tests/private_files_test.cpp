#include "base/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"

namespace tavo::base {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Tightening takes group's and others' bits away and leaves the owner's as they were: a
// file kept read-only stays read-only, an executable stays executable, and what a link
// points to is never changed through it.
TEST(PrivateFiles, TighteningKeepsTheOwnersBits) {
    base::testing::TempDir dir;
    struct Case {
        const char* name;
        mode_t before;
        mode_t after;
    };
    const Case cases[] = {
        {"open file", 0644, 0600},
        {"read-only file", 0444, 0400},
        {"program", 0755, 0700},
        {"private already", 0600, 0600},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / c.name;
        std::ofstream(file) << "x";
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        make_private(file);
        EXPECT_EQ(mode_of(file), c.after) << c.name;
    }
    const fs::path target = dir.path() / "target";
    std::ofstream(target) << "x";
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    fs::create_symlink(target, dir.path() / "link");
    make_private(dir.path() / "link");
    EXPECT_EQ(mode_of(target), 0644u);
    make_private(dir.path() / "missing");  // nothing there: nothing happens
}

// Folders made under an open umask are 0700 with every missing parent; the folder asked for
// is tightened when it is there, its parents that are there are not.
TEST(PrivateFiles, FoldersAreMadeAndTightened) {
    base::testing::TempDir dir;
    const mode_t old_mask = ::umask(0);
    const fs::path made = dir.path() / "a" / "b" / "c";
    const auto ec = make_private_folder(made);
    fs::create_directories(dir.path() / "open" / "leaf");
    ::umask(old_mask);
    ASSERT_FALSE(ec) << ec.message();
    for (const auto& folder : {dir.path() / "a", dir.path() / "a" / "b", made})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_FALSE(make_private_folder(dir.path() / "open" / "leaf"));
    EXPECT_EQ(mode_of(dir.path() / "open" / "leaf"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "open"), 0777u);
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_EQ(make_private_folder(dir.path() / "file"), std::errc::not_a_directory);
    EXPECT_EQ(make_private_folder(dir.path() / "file" / "below"), std::errc::not_a_directory);
    // A shared folder (sticky, as /tmp is) named as one of the programs' folders stays open.
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    EXPECT_FALSE(make_private_folder(shared));
    EXPECT_EQ(mode_of(shared), 01777u);
}

}  // namespace
}  // namespace tavo::base
