// Where paths lie inside a project folder, spelled out and through links, on a temporary
// project folder with a link into it and a link out of it.

#include "engine/ingest/project_paths.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/tests/test_support.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;

TEST(RelativeToProject, SpelledOutPaths) {
    const struct {
        const char* path;
        const char* folder;
        std::optional<const char*> want;
    } cases[] = {
        {"/p/Wedding/a.cr3", "/p/Wedding", "a.cr3"},
        {"/p/Wedding", "/p/Wedding", ""},
        {"/p/Wedding/", "/p/Wedding", ""},
        {"/p/Wedding2/a.cr3", "/p/Wedding", std::nullopt},
        {"/a/bc/x", "/a/b", std::nullopt},
        {"/p//Wedding///day1/a.cr3", "/p/Wedding/", "day1/a.cr3"},
        {"/p/./Wedding/a.cr3", "/p/Wedding", "a.cr3"},
        // Not there yet, but spelled inside: an import's new folder.
        {"/p/Wedding/new/x", "/p/Wedding", "new/x"},
        {"/p", "/p/Wedding", std::nullopt},
        // A ".." is never followed on paper, and these do not exist to be resolved.
        {"/p/Wedding/../../etc/passwd", "/p/Wedding", std::nullopt},
        {"/p/Wedding/day1/../a.cr3", "/p/Wedding", std::nullopt},
        {"relative/a.cr3", "/p/Wedding", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = relative_to_project(c.path, c.folder);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path << " in " << c.folder;
        if (got) EXPECT_EQ(got->string(), *c.want) << c.path << " in " << c.folder;
    }
}

TEST(RelativeToProject, ResolvedPathsOnDisk) {
    db::testing::TempDir dir;
    const fs::path project = dir.path() / "Wedding";
    fs::create_directories(project / "day1");
    fs::create_directories(dir.path() / "Other");
    std::ofstream(project / "day1" / "a.cr3") << "x";
    std::ofstream(dir.path() / "Other" / "b.cr3") << "x";
    // A card folder linked into the project, and a link in the project that leads out.
    fs::create_directory_symlink(project / "day1", dir.path() / "card");
    fs::create_directory_symlink(dir.path() / "Other", project / "out");
    fs::create_directory_symlink(project, dir.path() / "project-link");

    const struct {
        fs::path path;
        fs::path folder;
        std::optional<std::string> want;
    } cases[] = {
        {dir.path() / "card" / "a.cr3", project, "day1/a.cr3"},
        {project / "day1" / "a.cr3", dir.path() / "project-link", "day1/a.cr3"},
        // Resolved by the file system, a ".." lands where the kernel says it does.
        {project / "day1" / ".." / "day1" / "a.cr3", project, "day1/a.cr3"},
        {project / "out" / ".." / "day1" / "a.cr3", project, std::nullopt},
        {project / ".." / "Other" / "b.cr3", project, std::nullopt},
        // Spelled inside, the link out still counts as inside (the rule is lexical first).
        {project / "out" / "b.cr3", project, "out/b.cr3"},
        {dir.path() / "card" / "missing.cr3", project, std::nullopt},
        {dir.path() / "Other" / "b.cr3", project, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = relative_to_project(c.path, c.folder);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path << " in " << c.folder;
        if (got) EXPECT_EQ(got->string(), *c.want) << c.path << " in " << c.folder;
    }
}

}  // namespace
}  // namespace tavo::engine::ingest
