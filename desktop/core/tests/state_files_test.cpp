/*
 * Exercises the state-file layer against real files in a temporary folder: where the app-level
 * folder lands, how a write replaces its target, what a failed write reports, and how damaged
 * files are read or set aside. The tests compare returned messages word for word and also look at
 * what is left on disk, because a stray temporary file or a lost original counts as a failure too.
 * The expected messages are in Vietnamese, and no test here sets a language.
 */
#include "desktop/core/state_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/core/path_policy.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/test_home.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::TempDir;

TEST(AppHome, FollowsHomeThenTheUserDatabaseThenTheTemporaryFolder) {
    const TempDir tmp;
    {
        const testing::ScopedEnv home("HOME", (tmp / "h").string());
        EXPECT_EQ(app_home_dir(), tmp / "h/.tavo_raw");
        // Nothing else in this test makes `h` or the folder inside it, so asking for the path must
        // have created both.
        EXPECT_TRUE(fs::is_directory(tmp / "h/.tavo_raw"));
    }
    {
        // Without HOME (or with it empty) the user database answers.
        const testing::ScopedEnv home("HOME", std::nullopt);
        // Kept to compare with the empty HOME below: an empty value must count as unset, not give
        // an empty path.
        const auto from_database = user_home_folder();
        ASSERT_TRUE(from_database);
        EXPECT_TRUE(fs::path(*from_database).is_absolute());
        const testing::ScopedEnv empty("HOME", "");
        EXPECT_EQ(user_home_folder(), from_database);
    }
    // A home that cannot hold the folder: the path is still returned, nothing fails.
    testing::write_file(tmp / "file", std::string_view("x"));
    // HOME now names a regular file, so no folder can be made beneath it.
    const testing::ScopedEnv home("HOME", (tmp / "file").string());
    EXPECT_EQ(app_home_dir(), tmp / "file/.tavo_raw");
}

TEST(StateFiles, WritesReplaceTheFileWholeAndLeaveNoTemporaryFile) {
    const TempDir tmp;
    const fs::path target = tmp / "deep/er/state.json";
    // Neither `deep` nor `er` exists yet, so the write has to make the parent folders itself.
    ASSERT_TRUE(write_state_file(target, "first", false).ok());
    ASSERT_TRUE(write_state_file(target, "second", true).ok());
    EXPECT_EQ(testing::read_file(target), "second");
    // The whole listing is compared, so a temporary file under any name would fail here.
    EXPECT_EQ(testing::list_names(target.parent_path()), std::vector<std::string>{"state.json"});

    // Writers on many threads: the file is always one whole version.
    std::vector<std::thread> writers;
    // Eight threads write 20 times each, and each thread has its own letter, 'a' to 'h', repeated
    // 1000 times, so a mixture of two writes can be recognised.
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs;
        // `target` can be a reference since the threads are joined before it goes away.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                ASSERT_TRUE(write_state_file(target, std::string(1000, 'a' + t), false).ok());
        });
    }
    // Joined before the file is read, so what follows looks at the final state; destroying a
    // thread that was not joined would end the process.
    for (auto& w : writers) w.join();
    const std::string last = testing::read_file(target);
    // The first byte tells which writer came last. A file cut short, or holding bytes of two
    // writers, differs from 1000 copies of that byte.
    EXPECT_EQ(last, std::string(1000, last.front()));
    EXPECT_EQ(testing::list_names(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(StateFiles, WriteFailuresNameTheirCauseAndKeepTheOldFile) {
    const TempDir tmp;
    testing::write_file(tmp / "blocker", std::string_view("a file where a folder should be"));
    const fs::path target = tmp / "good.json";
    testing::write_file(target, std::string_view("old"));
    fs::create_directories(tmp / "target-is-folder.json/inside");

    // The first three paths are refused as paths, so their messages carry no system error: the
    // root, a path ending in `..`, and a relative one. The last two reach the file system and end
    // in its error text and number, 20 for a file used as a folder and 21 for a folder where the
    // file should go.
    struct Case {
        fs::path path;
        std::string message;
    } cases[] = {
        {"/", "Đường dẫn không hợp lệ: /"},
        {tmp / "x/..", "Đường dẫn không hợp lệ: " + (tmp / "x/..").string()},
        {"relative.json", "Đường dẫn không hợp lệ: relative.json"},
        {tmp / "blocker/sub/x.json", "Không tạo được thư mục " + (tmp / "blocker/sub").string() +
                                         ": Not a directory (os error 20)"},
        {tmp / "target-is-folder.json", "Không ghi được " +
                                            (tmp / "target-is-folder.json").string() +
                                            ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto r = write_state_file(c.path, "new", true);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // No case names good.json, so this and the listing check that failed writes leave their
    // neighbours alone. The listing also shows that `x` was not created and that no temporary file
    // stayed behind.
    EXPECT_EQ(testing::read_file(target), "old");
    EXPECT_EQ(testing::list_names(tmp.path()),
              (std::vector<std::string>{"blocker", "good.json", "target-is-folder.json"}));
}

TEST(StateFiles, TemporaryNamesAreNewFilesAndNothingPlantedBesideTheTargetIsWritten) {
    const TempDir tmp;
    const fs::path target = tmp / "cull_state.json";
    testing::write_file(target, std::string_view("old"));
    testing::write_file(tmp / "victim", std::string_view("victim"));

    // The next two names this thread will take: a link to another file, and a stale
    // leftover. The write moves past both and writes neither.
    const std::uint64_t next = next_state_file_temporary_counter();
    // The name depends on the counter passed in, which lets the test occupy names before the write
    // asks for them.
    const std::string linked = state_file_temporary_name("cull_state.json", next);
    const std::string stale = state_file_temporary_name("cull_state.json", next + 1);
    EXPECT_THAT(linked, MatchesRegex("cull_state\\.json\\.tmp-[0-9]+-[0-9]+-[0-9]+"));
    fs::create_symlink(tmp / "victim", tmp / linked);
    testing::write_file(tmp / stale, std::string_view("stale"));
    // With the names for `next` and `next + 1` taken, the first one that can be free is `next +
    // 2`.
    ASSERT_TRUE(write_state_file(target, "new", false).ok());
    EXPECT_EQ(testing::read_file(target), "new");
    EXPECT_EQ(testing::read_file(tmp / "victim"), "victim");
    EXPECT_EQ(testing::read_file(tmp / stale), "stale");
    // The link must still be a link: following it would have changed the victim, and replacing it
    // would have removed the entry.
    EXPECT_TRUE(fs::is_symlink(tmp / linked));
    // Target, victim, link and stale file: the temporary file that was really used is gone.
    EXPECT_EQ(testing::list_names(tmp.path()).size(), 4u);

    // Every name it would try is taken: the write fails, and changes nothing.
    const std::uint64_t from = next_state_file_temporary_counter();
    // The 64 names must cover every attempt of one write. If the write tried a 65th name it would
    // find it free and succeed, so this number has to follow the retry limit.
    for (std::uint64_t n = from; n < from + 64; ++n) {
        fs::create_symlink(tmp / "victim", tmp / state_file_temporary_name("cull_state.json", n));
    }
    auto refused = write_state_file(target, "newer", true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "Không ghi được " + target.string() + ": File exists (os error 17)");
    EXPECT_EQ(testing::read_file(target), "new");
    EXPECT_EQ(testing::read_file(tmp / "victim"), "victim");
    // The four earlier entries and the 64 links, 68 in all.
    EXPECT_EQ(testing::list_names(tmp.path()).size(), 4u + 64u);
}

TEST(StateFiles, ReadingFollowsTheDiscipline) {
    const TempDir tmp;
    // Missing: empty, and nothing is created.
    auto missing = read_state_file_text(tmp / "none/state.json", true);
    ASSERT_TRUE(missing.ok());
    // A missing file is a success holding no text, which callers can tell from a file that failed
    // to read.
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(fs::exists(tmp / "none"));

    // Unreadable: an error, the entry stays.
    fs::create_directories(tmp / "folder.json");
    // Renaming is allowed here, yet the folder must stay: an entry that cannot be read is not
    // treated as damaged.
    auto unreadable = read_state_file_text(tmp / "folder.json", true);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "Không đọc được " + (tmp / "folder.json").string() +
                                                ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(tmp / "folder.json"));

    // Not UTF-8: damaged, moved aside only when asked.
    testing::write_file(tmp / "bad.json", std::string_view("{\"a\xFF\": 1}"));
    // The byte FF never occurs in UTF-8, so the text is refused before its JSON matters.
    auto kept = read_state_file_text(tmp / "bad.json", false);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().message(), "File " + (tmp / "bad.json").string() +
                                          " bị hỏng: stream did not contain valid UTF-8");
    EXPECT_TRUE(fs::exists(tmp / "bad.json"));
    auto moved = read_state_file_text(tmp / "bad.json", true);
    ASSERT_FALSE(moved.ok());
    // The same fault as before, followed by the new name. The digits end the name, as no earlier
    // file had taken it.
    EXPECT_THAT(moved.error().message(),
                MatchesRegex(".* bị hỏng: stream did not contain valid UTF-8\\. Đã đổi tên file "
                             "hỏng thành .*/bad\\.json\\.corrupt-[0-9]+ để giữ lại dữ liệu"));
    EXPECT_FALSE(fs::exists(tmp / "bad.json"));
}

TEST(StateFiles, DamagedFilesMovedAsideWithinOneSecondGetNumberedNames) {
    const TempDir tmp;
    const fs::path path = tmp / "projects.json";
    std::vector<fs::path> moved;
    for (int i = 0; i < 3; ++i) {
        // Written anew each round, since the previous rename took the file away.
        testing::write_file(path, std::string_view("damaged"));
        auto r = rename_corrupt_file_aside(path);
        ASSERT_TRUE(r.ok()) << r.error().message();
        moved.push_back(*r);
    }
    // The three moves may straddle a second; within one second the names are numbered.
    for (std::size_t i = 0; i < moved.size(); ++i) {
        EXPECT_THAT(moved[i].filename().string(),
                    MatchesRegex("projects\\.json\\.corrupt-[0-9]+(-[0-9]+)?"));
        // Each moved file still has its content, so no move replaced an earlier one.
        EXPECT_EQ(testing::read_file(moved[i]), "damaged");
    }
    const std::string first = moved[0].filename().string();
    // If the first name ends in `corrupt-100`, a second move in the same second gives
    // `corrupt-100-1` and a third `corrupt-100-2`. When the clock has moved on, the prefix differs
    // and only the pattern above is checked.
    if (moved[1].filename().string().starts_with(first)) {
        EXPECT_EQ(moved[1].filename().string(), first + "-1");
    }
    if (moved[2].filename().string().starts_with(first)) {
        EXPECT_EQ(moved[2].filename().string(), first + "-2");
    }
    EXPECT_FALSE(fs::exists(path));

    // A rename that fails keeps the file and adds its own message.
    auto missing = rename_corrupt_file_aside(tmp / "gone.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Không đổi tên được file hỏng " +
                                             (tmp / "gone.json").string() +
                                             ": No such file or directory (os error 2)");
    // Without permission to rename, the caller's message comes back untouched; with it, a failed
    // rename is added after the original fault, which stays first.
    EXPECT_EQ(quarantine_corrupt_file(false, tmp / "gone.json", "M"), "M");
    EXPECT_EQ(quarantine_corrupt_file(true, tmp / "gone.json", "M"),
              "M; " + missing.error().message());
}

}  // namespace
}  // namespace tavo::desktop
