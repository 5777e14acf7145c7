// Which folders an import uses for the picked folder: the facts read from real temporary
// folders (what counts as content, and a folder made just now), and the rule that turns the
// facts of the folder and its parent into the project and ingest folders, on fixed dates.

#include "engine/ingest/destinations.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "db/tests/test_support.hpp"

namespace tavo::engine::ingest::destinations_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

bool has_content(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << folder;
    return folder_has_content(fd);
}

// The birth time the file system gives a folder, if it keeps one.
std::optional<base::Timestamp> born(const fs::path& path) {
    struct statx st{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0) return std::nullopt;
    if ((st.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return base::Timestamp(seconds(st.stx_btime.tv_sec) +
                           std::chrono::nanoseconds(st.stx_btime.tv_nsec));
}

struct DestinationsTest : ::testing::Test {
    ::tavo::db::testing::TempDir dir;
    fs::path root = dir.path();
};

TEST_F(DestinationsTest, WhatCountsAsContent) {
    struct Case {
        std::string name;
        void (*make)(const fs::path&);
        bool content;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, false},
        {"an empty folder", [](const fs::path& f) { fs::create_directory(f / "sub"); }, false},
        {"two empty folders",
         [](const fs::path& f) {
             fs::create_directory(f / "a");
             fs::create_directory(f / "b");
         },
         false},
        // Only the first level of a subfolder is read.
        {"a folder holding an empty folder",
         [](const fs::path& f) { fs::create_directories(f / "sub" / "deeper"); }, true},
        {"a folder holding a file",
         [](const fs::path& f) {
             fs::create_directory(f / "sub");
             touch(f / "sub" / "a.jpg");
         },
         true},
        {"a hidden file", [](const fs::path& f) { touch(f / ".DS_Store"); }, true},
        {"a link to a folder",
         [](const fs::path& f) {
             fs::create_directory(f.parent_path() / (f.filename().string() + "-target"));
             fs::create_directory_symlink(f.parent_path() / (f.filename().string() + "-target"),
                                          f / "link");
         },
         true},
        {"a fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0); },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = root / ("case" + std::to_string(n++));
        fs::create_directory(folder);
        c.make(folder);
        EXPECT_EQ(has_content(folder), c.content) << c.name;
    }
}

TEST_F(DestinationsTest, FactsOfRealFolders) {
    const auto now = base::now_utc();
    // What cannot be read is not new and counts as empty.
    for (const std::string& path :
         {(root / "missing").string(), std::string(""), (root / "a").string() + '\0' + "b"}) {
        EXPECT_EQ(check_destinations_blocking(path, now), (DestinationFacts{false, true})) << path;
    }
    touch(root / "file.jpg");
    EXPECT_TRUE(check_destinations_blocking((root / "file.jpg").string(), now).is_empty);

    // A folder made just now: new for a minute where the file system keeps birth times
    // (where it does not, no folder is ever new).
    fs::create_directory(root / "Smith");
    touch(root / "Smith" / "notes.txt");
    const auto birth = born(root / "Smith");
    const std::string smith = (root / "Smith").string();
    if (birth) {
        EXPECT_TRUE(check_destinations_blocking(smith, *birth).is_new);
        EXPECT_TRUE(check_destinations_blocking(smith, *birth + seconds(59)).is_new);
        EXPECT_FALSE(check_destinations_blocking(smith, *birth + seconds(60)).is_new);
        EXPECT_FALSE(check_destinations_blocking(smith, *birth - seconds(1)).is_new);
    } else {
        EXPECT_FALSE(check_destinations_blocking(smith, now).is_new);
    }
    EXPECT_FALSE(check_destinations_blocking(smith, now).is_empty);

    // The asynchronous check on the system's clock.
    base::BlockingPool blocking("destinations-test", 1);
    boost::asio::io_context ioc;
    std::optional<DestinationFacts> got;
    auto body = [&]() -> boost::asio::awaitable<void> {
        got = co_await check_destinations(blocking, *base::parse_request_path("_path", smith));
    };
    boost::asio::co_spawn(ioc, body(), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
    ioc.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->is_new, birth.has_value());
    EXPECT_FALSE(got->is_empty);
}

TEST(ParentFolder, StripsTheLastComponent) {
    EXPECT_EQ(parent_folder("/a/b"), "/a");
    EXPECT_EQ(parent_folder("/a/b/"), "/a");
    EXPECT_EQ(parent_folder("/a//b"), "/a");
    EXPECT_EQ(parent_folder("/a"), "/");
    EXPECT_EQ(parent_folder("a"), "");
    EXPECT_EQ(parent_folder("a/b"), "a");
    EXPECT_EQ(parent_folder("/"), std::nullopt);
    EXPECT_EQ(parent_folder("//"), std::nullopt);
    EXPECT_EQ(parent_folder(""), std::nullopt);
}

TEST(ResolveDestinations, ThePickedFolderOrItsFreshParent) {
    const LocalDate march_2026{2026, 3};
    const DestinationFacts fresh{true, true};
    const DestinationFacts fresh_full{true, false};
    const DestinationFacts old{false, true};
    const std::string chosen = "/Photos/Smith/Card1";
    struct Case {
        std::string parent;
        DestinationFacts chosen_facts;
        DestinationFacts parent_facts;
        bool split;  // project = parent, ingest = chosen
    };
    const std::vector<Case> cases = {
        {"/Photos/Smith", fresh, fresh, true},
        // The chosen folder's own emptiness plays no part.
        {"/Photos/Smith", fresh_full, fresh, true},
        {"/Photos/Smith", old, fresh, false},
        {"/Photos/Smith", fresh, old, false},
        {"/Photos/Smith", fresh, fresh_full, false},
        // Named after today: a date folder, not a project.
        {"/Photos/2026", fresh, fresh, false},
        {"/Photos/26", fresh, fresh, false},
        {"/Photos/03", fresh, fresh, false},
        {"/Photos/Mar", fresh, fresh, false},
        {"/Photos/MARCH", fresh, fresh, false},
        {"/Photos/march", fresh, fresh, false},
        {"/Photos/2025", fresh, fresh, true},
        {"/Photos/3", fresh, fresh, true},
        {"/Photos/April", fresh, fresh, true},
        {"/Photos/Marc", fresh, fresh, true},
        // No plain name: the parent is taken as it is.
        {"/", fresh, fresh, true},
        {"/Photos/..", fresh, fresh, true},
        {"/Photos/bad\xff", fresh, fresh, true},
    };
    for (const auto& c : cases) {
        const auto got = resolve_destinations(chosen, c.chosen_facts,
                                              std::make_pair(c.parent, c.parent_facts), march_2026);
        const DestinationsReply want =
            c.split ? DestinationsReply{c.parent, chosen} : DestinationsReply{chosen, chosen};
        EXPECT_EQ(got, want) << c.parent;
    }
    // Without a parent the chosen folder is both.
    EXPECT_EQ(resolve_destinations("/", fresh, std::nullopt, march_2026),
              (DestinationsReply{"/", "/"}));
    EXPECT_EQ(resolve_destinations("", fresh, std::nullopt, march_2026),
              (DestinationsReply{"", ""}));
    // September's short name is "Sep".
    EXPECT_EQ(resolve_destinations(chosen, fresh, std::make_pair(std::string("/P/sep"), fresh),
                                   LocalDate{2026, 9}),
              (DestinationsReply{chosen, chosen}));
}

TEST(DestinationsReply, JsonForm) {
    EXPECT_EQ(*DestinationsReply({"/P/Smith", "/P/Smith/Card1"}).to_json_text(),
              R"({"project":"/P/Smith","ingest":"/P/Smith/Card1"})");
    EXPECT_FALSE(DestinationsReply({"/P/\xff", "/P"}).to_json_text().ok());
}

}  // namespace
}  // namespace tavo::engine::ingest::destinations_test
