/*
 * Checks that deleting a tree takes away the links inside it and leaves what they point to, and
 * that a missing path or a lone file also counts as success.
 */
#include "os/remove_tree.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"

namespace tavo::os {
namespace {

namespace fs = std::filesystem;
using ::tavo::base::testing::TempDir;

TEST(RemoveTree, RemovesLinksWithoutFollowingThem) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "keep");
    std::ofstream(outside / "keep" / "photo.jpg") << "jpeg";
    const fs::path root = dir.path() / "work";
    fs::create_directories(root / "a" / "b");
    std::ofstream(root / "a" / "b" / "package.db") << "db";
    fs::create_directory_symlink(outside, root / "mounted");
    fs::create_symlink(outside / "keep" / "photo.jpg", root / "a" / "photo.jpg");
    // The target never exists, so a plain existence check, which follows links, would report this
    // entry as absent.
    fs::create_symlink(root / "nowhere", root / "dangling");

    ASSERT_TRUE(remove_tree(root).ok());
    // Reading the link status makes the check see whatever still sits at that path, even a broken
    // link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_TRUE(fs::exists(outside / "keep" / "photo.jpg"));
}

TEST(RemoveTree, MissingFoldersAndSingleFiles) {
    TempDir dir;
    EXPECT_TRUE(remove_tree(dir.path() / "none").ok());
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_TRUE(remove_tree(dir.path() / "file").ok());
    EXPECT_FALSE(fs::exists(dir.path() / "file"));
}

}  // namespace
}  // namespace tavo::os
