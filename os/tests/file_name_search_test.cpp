// File names found under a temporary home folder: the pattern on names only, hidden
// folders and links left out, the walk's order, and what an unreadable root gives.

#include "os/file_name_search.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"

namespace tavo::os {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Makes any missing parent folders first, so a fixture path can be several levels deep. The one
// byte written has no meaning, since the tests look at names alone.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

class FileNameSearchTest : public ::testing::Test {
  protected:
    // Almost every name here contains "lrcat", so a file missing from a result was dropped by the
    // rule under test and not by its name. The two files in `outside` match *.lrcat and can be
    // reached only through links.
    FileNameSearchTest() {
        touch(home / "Pictures" / "Lightroom" / "Wedding.lrcat");
        touch(home / "Pictures" / "Lightroom" / "Wedding.lrcat-wal");
        touch(home / "Pictures" / "Lightroom" / "Wedding Previews.lrdata" / "previews.db");
        touch(home / "Pictures" / "b.lrcat");
        touch(home / "a.lrcat");
        touch(home / ".cache" / "hidden.lrcat");
        touch(home / "Pictures" / ".trash" / "old.lrcat");
        touch(home / ".dot.lrcat");
        touch(home / "notes" / "lrcat.txt");
        touch(outside.path() / "linked.lrcat");
        touch(outside.path() / "deep" / "through-link.lrcat");
        fs::create_symlink(outside.path() / "linked.lrcat", home / "link.lrcat");
        fs::create_directory_symlink(outside.path() / "deep", home / "Pictures" / "deep-link");
    }
    base::testing::TempDir dir;
    base::testing::TempDir outside;
    // Built from `dir`, so it must stay declared after it: members are initialised in declaration
    // order, before the constructor body fills the tree.
    fs::path home = dir.path() / "home";
};

TEST_F(FileNameSearchTest, NamesMatchUnderTheHomeWithHiddenFoldersAndLinksLeftOut) {
    auto found = FileNameSearch(home).find("*.lrcat");
    ASSERT_TRUE(found.ok()) << found.error().chain();
    // A hidden file is a match (only hidden folders are skipped); each folder's own matches
    // come before its subfolders' ones, by name.
    const std::string h = home.string();
    // The vectors are compared in order. '.' sorts before 'a', so .dot.lrcat leads, and
    // Pictures/b.lrcat comes before the match one folder deeper. Neither link.lrcat nor
    // deep-link/through-link.lrcat may appear.
    EXPECT_EQ(*found,
              (std::vector<std::string>{h + "/.dot.lrcat", h + "/a.lrcat", h + "/Pictures/b.lrcat",
                                        h + "/Pictures/Lightroom/Wedding.lrcat"}));
}

TEST_F(FileNameSearchTest, ThePatternIsAShellPatternOnTheWholeName) {
    const struct {
        const char* pattern;
        // For "*" the count is 4 directly in the home (Pictures, notes, a.lrcat, .dot.lrcat), 2 in
        // Pictures, 3 in Lightroom, previews.db and lrcat.txt: 11. Hidden folders and links are
        // not counted themselves either, so a file added to the fixture changes this number.
        std::size_t count;
    } cases[] = {
        {"*.lrcat", 4},
        {"*.LRCAT", 0},  // case counts
        {"Wedding.lrcat*", 2},
        {"Wedding Previews.lrdata", 1},  // a folder's name is a match as well
        {"previews.db", 1},
        {"lrcat", 0},
        {"*", 11},
    };
    for (const auto& c : cases) {
        auto found = FileNameSearch(home).find(c.pattern);
        ASSERT_TRUE(found.ok()) << c.pattern;
        EXPECT_EQ(found->size(), c.count) << c.pattern;
    }
}

TEST_F(FileNameSearchTest, ARootThatCannotBeOpenedFailsWithTheSystemError) {
    auto missing = FileNameSearch(dir.path() / "nobody").find("*.lrcat");
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));
    // An existing file as root must be an error too, not an empty list of matches.
    auto file = FileNameSearch(home / "a.lrcat").find("*.lrcat");
    ASSERT_FALSE(file.ok());
    EXPECT_THAT(file.error().message(), HasSubstr("Not a directory"));
    // A root given through a link is searched.
    fs::create_directory_symlink(home, dir.path() / "home-link");
    auto linked = FileNameSearch(dir.path() / "home-link").find("a.lrcat");
    ASSERT_TRUE(linked.ok());
    EXPECT_EQ(linked->size(), 1u);
}

TEST_F(FileNameSearchTest, TheUserHomeComesFromHome) {
    const char* saved = std::getenv("HOME");
    // Copied before setenv runs, because the string getenv points to may be changed or freed by
    // it.
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("HOME", home.c_str(), 1);
    auto search = FileNameSearch::user_home();
    ASSERT_TRUE(search.ok());
    EXPECT_EQ(search->root(), home);
    ::unsetenv("HOME");
    // With HOME unset a root must still be found. Its value depends on the machine, so the test
    // asks just that it is not empty.
    auto account = FileNameSearch::user_home();
    ASSERT_TRUE(account.ok()) << account.error().chain();
    EXPECT_FALSE(account->root().empty());
    // The environment is shared by the whole process, so later tests need the old value back. If
    // HOME was unset at the start, it stays unset.
    if (saved != nullptr) ::setenv("HOME", before.c_str(), 1);
}

}  // namespace
}  // namespace tavo::os
