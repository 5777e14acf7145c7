// The application-support folder and the per-path lock registry.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_support.hpp"

namespace tavo::config {
namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class ScopedEnv {
  public:
    // Only the first call for a name records the old value, so setting a variable twice still
    // restores what was there before the test. The old text is copied before setenv runs, because
    // setenv may invalidate the pointer getenv returned.
    void set(const char* name, std::optional<std::string> value) {
        if (saved_.count(name) == 0) {
            const char* old = std::getenv(name);
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was absent is removed again rather than left empty, since the two are
    // different states to code that calls getenv.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ApplicationSupport, FolderFromXdgDataHomeOrHome) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;  // empty: the home-directory error
    };
    // An unset, empty or relative XDG_DATA_HOME falls back to HOME, while an absolute one is
    // enough even without HOME. A relative HOME counts as no home at all.
    const std::vector<Case> cases = {
        {std::nullopt, "/home/x", "/home/x/.local/share/com.tavo_core.select"},
        {"", "/home/x", "/home/x/.local/share/com.tavo_core.select"},
        {"relative/data", "/home/x", "/home/x/.local/share/com.tavo_core.select"},
        {"/data/share", "/home/x", "/data/share/com.tavo_core.select"},
        {"/data/share", std::nullopt, "/data/share/com.tavo_core.select"},
        {std::nullopt, std::nullopt, ""},
        {std::nullopt, "", ""},
        {std::nullopt, "home/x", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // Built inside the loop so that each case starts from the real environment; the destructor
        // also runs when an ASSERT leaves the test early.
        ScopedEnv env;
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        const auto dir = application_support_dir();
        const auto config = config_yml_path();
        if (c.expected.empty()) {
            ASSERT_FALSE(dir.ok()) << c.home.value_or("(unset)");
            EXPECT_EQ(dir.error().message(), "Couldn't get user home directory to create database");
            ASSERT_FALSE(config.ok());
            EXPECT_EQ(config.error().message(),
                      "Couldn't get user home directory to create database");
        } else {
            ASSERT_TRUE(dir.ok()) << c.home.value_or("(unset)");
            EXPECT_EQ(dir->string(), c.expected);
            EXPECT_EQ(config->string(), c.expected + "/config.yml");
        }
    }
}

// Whichever code makes the per-user folders first makes them the owner's own, under an open
// umask too; the folder asked for is tightened when an older run left it open, and the
// parents already there are never changed.
TEST(PrivateFolders, MissingFoldersAreMadeForTheOwnerOnly) {
    namespace fs = std::filesystem;
    const fs::path root =
        fs::temp_directory_path() / ("tavo-private-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(reinterpret_cast<std::uintptr_t>(&root)));
    fs::create_directories(root);
    // Mode 0750 differs from the 0700 given to new folders, so the last check can tell an
    // untouched parent from a tightened one.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::ofstream(root / "a-file") << "x";
    fs::create_directories(root / "older-run");
    fs::permissions(root / "older-run", fs::perms::all);
    // With no umask, a folder made without an explicit mode would come out as 0777, so the checks
    // below see what the function itself sets rather than what the umask hides.
    const auto old_mask = ::umask(0);

    struct Case {
        const char* name;
        fs::path folder;
        bool ok;
    };
    // The cases run in order and build on each other: the first creates `share`, which the second
    // then finds in place.
    const std::vector<Case> cases{
        {"a folder and its missing parents", root / "share" / "app" / "crash-dumps", true},
        {"a folder already there", root / "share", true},
        {"a folder an older run left open", root / "older-run", true},
        {"below a file", root / "a-file" / "inside", false},
        {"a file", root / "a-file", false},
    };
    // EXPECT, not ASSERT, keeps the loop going after a failure, so the process umask is put back
    // in any event.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(create_private_folders(c.folder).ok(), c.ok);
    }
    ::umask(old_mask);
    // The parents created on the way must be 0700 as well, not just the last folder.
    for (const auto& made : {root / "share", root / "share" / "app",
                             root / "share" / "app" / "crash-dumps", root / "older-run"}) {
        SCOPED_TRACE(made.string());
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // The folder that was there keeps its mode.
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::remove_all(root);
}

// Identity is compared by address. Repeated slashes, inner "." parts and a trailing slash do not
// matter, but ".." is not resolved, letter case counts, and a relative path never shares the lock
// of an absolute one.
TEST(PathLocks, SamePathComponentsShareOneLock) {
    std::mutex& a = lock_for_path("/a/b/config.yml");
    EXPECT_EQ(&a, &lock_for_path("/a//b/./config.yml"));
    EXPECT_EQ(&a, &lock_for_path("/a/b/config.yml/"));
    EXPECT_EQ(&a, &lock_for_path("//a/b//config.yml"));
    EXPECT_NE(&a, &lock_for_path("/a/c/../b/config.yml"));
    EXPECT_NE(&a, &lock_for_path("/a/B/config.yml"));
    EXPECT_NE(&a, &lock_for_path("a/b/config.yml"));

    EXPECT_EQ(path_lock_key("a/./b/"), "a/b");
    EXPECT_EQ(path_lock_key("./a/./b"), "./a/b");  // a leading "." of a relative path stays
    EXPECT_EQ(path_lock_key("/./a"), "/a");
    EXPECT_EQ(path_lock_key("/a/../b"), "/a/../b");
}

TEST(PathLocks, ConcurrentFirstUseGivesOneLock) {
    // Sized up front so that each thread writes its own slot and nothing is reallocated while they
    // run.
    std::vector<std::mutex*> got(8, nullptr);
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop goes on changing it while the threads run. If two
    // first calls each made a lock, the set below would hold more than one address.
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = &lock_for_path("/concurrent/first/use.yml"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::mutex*>(got.begin(), got.end()).size(), 1u);
}

}  // namespace
}  // namespace tavo::config
