#include "desktop/folders/project_watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/app/desktop_app.hpp"
#include "desktop/folders/project_covers.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

void watch_touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, std::string_view("x"));
}

TEST(WalkProjectFolder, ListsSubfoldersAndCountsPhotosByTheWalkRules) {
    const TempDir tmp;
    const fs::path r = tmp.path();
    for (const char* photo :
         {"a.jpg", "b.CR3", "c.HeIc", "Day1/1.jpg", "Day1/2.nef", "Day1/Sub/3.dng",
          "MarkerDir/4.jpg", "L1/l1.jpg", "L1/L2/l2.jpg", "L1/L2/L3/l3.jpg", "L1/L2/L3/L4/l4.jpg",
          "L1/L2/L3/L4/L5/l5.jpg", "L1/L2/L3/L4/L5/L6/l6.jpg"})
        watch_touch(r / photo);
    // Not photos, or not counted: other files, hidden entries, the logo, a link to a photo.
    for (const char* other : {"notes.txt", ".hidden.jpg", "Logo.PNG", "noext"})
        watch_touch(r / other);
    fs::create_symlink(r / "a.jpg", r / "alias.jpg");
    // Folders never listed: hidden, skipped names, an export output, one named like the logo.
    for (const char* skipped : {".tavo_cache/x.jpg", "_Loai_Bo/x.jpg", "node_modules/x.jpg",
                                "Cat.lrdata/x.jpg", "logo.png/x.jpg", "Export/x.jpg"})
        watch_touch(r / skipped);
    watch_touch(r / "Export/.tavo_export_output");
    // A folder named like the marker is no marker.
    fs::create_directories(r / "MarkerDir/.tavo_export_output");
    // A link to a folder is a folder; its photos are counted once more through it.
    fs::create_directory_symlink(r / "Day1/Sub", r / "SubLink");
    // Names that are not UTF-8, or not in form C, are listed readably and composed.
    fs::create_directories(r / "bad\xff");
    fs::create_directories(r / "Nga\xcc\x80y 2");

    const ProjectFolderWalk walk = walk_project_folder(r);
    std::vector<std::string> subdirs = walk.subdirs;
    std::sort(subdirs.begin(), subdirs.end());
    EXPECT_EQ(subdirs, (std::vector<std::string>{"Day1", "Day1/Sub", "L1", "L1/L2", "L1/L2/L3",
                                                 "L1/L2/L3/L4", "L1/L2/L3/L4/L5", "MarkerDir",
                                                 "Ngày 2", "SubLink", "bad\xef\xbf\xbd"}));
    // 3 in the folder, 3 in Day1, 1 in MarkerDir, l1 to l4 (l5 lies deeper than folders are
    // read), 1 through the link.
    EXPECT_EQ(walk.image_count, 3u + 3u + 1u + 4u + 1u);
}

TEST(WalkProjectFolder, StopsCountingAndReadingAt25000Photos) {
    const TempDir tmp;
    const fs::path r = tmp.path();
    fs::create_directories(r / "Z/Y");
    for (int i = 0; i < 25003; ++i) {
        const std::string name = (r / ("p" + std::to_string(i) + ".jpg")).string();
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const ProjectFolderWalk walk = walk_project_folder(r);
    EXPECT_EQ(walk.image_count, 25000u);
    // The folder itself was read, so Z is listed; Z is not read once the count is full.
    EXPECT_EQ(walk.subdirs, std::vector<std::string>{"Z"});
    EXPECT_EQ(walk_project_folder(r / "missing"), ProjectFolderWalk{});
}

TEST(WatchList, KeepsSixteenAllowedAbsoluteFoldersOnceEach) {
    std::vector<std::string> given = {"",      "relative/shoot", "/etc",    "/a/../b",
                                      "/s/00", "/s/00/",         " /s/00 ", "/s/01"};
    for (int i = 2; i < 20; ++i) given.push_back(fmt::format("/s/{:02}", i));
    const auto list = watch_list_of(given);
    ASSERT_EQ(list.size(), kMaxWatchedFolders);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], fmt::format("/s/{:02}", i));

    AppSharedState state;
    set_watched_project_folders(state, {"/s/b/", "/s/a"});
    set_watched_project_folders(state, {"/s/c", "/s/b"});
    EXPECT_EQ(*state.watched_project_folders.with([](auto& w) { return w; }),
              (std::vector<std::string>{"/s/c", "/s/b"}));
}

TEST(WatchList, DroppingAFoldersPhotoListsKeepsItsNeighbours) {
    PhotoListCache cache;
    (void)cache.with([](auto& lists) {
        for (const char* key : {"/s/a", "/s/a/Day1", "/s/a/Day1/x", "/s/ab", "/s", "/t/s/a"})
            lists[key] = {};
    });
    drop_cached_photo_lists(cache, "/s/a");
    std::vector<std::string> kept;
    (void)cache.with([&](auto& lists) {
        for (const auto& [key, list] : lists) kept.push_back(key);
    });
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"/s", "/s/ab", "/t/s/a"}));
}

// The watcher driven one pass at a time, with what it sends and settles recorded.
class Watcher : public ::testing::Test {
  protected:
    Watcher()
        : watcher(ProjectWatcherHooks{
              [this](const ProjectFolderChange& c) {
                  log.push_back(c.settled ? "settled" : "early");
                  events.push_back(c);
              },
              [this](const std::string& key) { log.push_back("recount " + key); }, nullptr}) {}

    // One pass; what it sent.
    std::vector<ProjectFolderChange> pass() {
        events.clear();
        log.clear();
        EXPECT_TRUE(watcher.pass({root()}));
        return events;
    }
    std::string root() const { return tmp.path().string(); }
    void photos(const std::string& folder, int from, int to) const {
        for (int i = from; i < to; ++i)
            watch_touch(tmp / folder / ("IMG_" + std::to_string(i) + ".JPG"));
    }

    TempDir tmp;
    std::vector<ProjectFolderChange> events;
    std::vector<std::string> log;
    ProjectFolderWatcher watcher;
};

TEST_F(Watcher, ACopyIntoAFolderSettlesOnceTwoPassesAgree) {
    photos("Day1", 0, 2);
    EXPECT_TRUE(pass().empty()) << "the first pass only learns the folder";
    EXPECT_TRUE(pass().empty());

    photos("Day1", 2, 5);
    EXPECT_TRUE(pass().empty()) << "a changed count waits";
    photos("Day1", 5, 7);
    EXPECT_TRUE(pass().empty()) << "still changing";
    const auto settled = pass();
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0], (ProjectFolderChange{root(), {"Day1"}, 7, false, true}));
    EXPECT_EQ(log, (std::vector<std::string>{"recount " + root(), "settled"}))
        << "the project is recounted before the front-end hears of it";
    EXPECT_TRUE(pass().empty());

    // Back where it was before the last pass but one: a change like any other.
    fs::remove(tmp / "Day1/IMG_0.JPG");
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(pass().size(), 1u);
}

TEST_F(Watcher, ANewSubfolderIsShownAtOnceAndSettlesWithItsPhotos) {
    photos("Day1", 0, 1);
    pass();
    photos("Day2", 0, 3);
    const auto early = pass();
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0], (ProjectFolderChange{root(), {"Day1", "Day2"}, 4, true, false}));
    EXPECT_EQ(log, std::vector<std::string>{"early"}) << "nothing recounted yet";

    const auto settled = pass();
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0], (ProjectFolderChange{root(), {"Day1", "Day2"}, 4, false, true}));
    EXPECT_TRUE(pass().empty());
}

TEST_F(Watcher, AnEmptyNewSubfolderGivesOnlyTheEarlyNotice) {
    photos("Day1", 0, 1);
    pass();
    fs::create_directories(tmp / "Empty");
    const auto early = pass();
    ASSERT_EQ(early.size(), 1u);
    EXPECT_TRUE(early[0].subdirs_changed);
    EXPECT_FALSE(early[0].settled);
    EXPECT_TRUE(pass().empty());
    EXPECT_TRUE(pass().empty());
    EXPECT_TRUE(log.empty());
}

TEST_F(Watcher, AMissingFolderIsSkippedAndAFolderWatchedAgainStartsSilent) {
    const TempDir other;
    photos("Day1", 0, 1);
    pass();
    // Unplugged and back with the same photos: nothing to tell.
    fs::rename(tmp / "Day1", other / "Day1");
    fs::remove_all(tmp.path());
    EXPECT_TRUE(pass().empty());
    fs::create_directories(tmp.path());
    fs::rename(other / "Day1", tmp / "Day1");
    EXPECT_TRUE(pass().empty());

    // Left out of one pass, the folder's state is forgotten: its changes are then news to
    // no one.
    EXPECT_TRUE(watcher.pass({}));
    photos("Day3", 0, 2);
    EXPECT_TRUE(pass().empty());
    EXPECT_TRUE(pass().empty());
}

TEST_F(Watcher, StopIsAskedBeforeEveryFolder) {
    int asked = 0;
    ProjectFolderWatcher stopping(ProjectWatcherHooks{nullptr, nullptr, [&] {
                                                          ++asked;
                                                          return asked > 1;
                                                      }});
    EXPECT_FALSE(stopping.pass({root(), root() + "/Day1", "/s/x"}));
    EXPECT_EQ(asked, 2);
}

// The application's watcher as it runs: the front-end names the folder, photos arrive, and
// once they stop arriving the saved project is recounted, the folder's cached photo lists
// are dropped and the front-end gets the settled event.
class RecordingApp : public testing::FakeApp {
  public:
    void emit(std::string_view event, const json& payload) override {
        std::lock_guard lock(m_mutex);
        m_sent.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, json>> sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, json>> m_sent;
};

TEST(ProjectWatcherThread, ASettledCopyRecountsTheProjectAndDropsCachedLists) {
    const TempDir tmp;
    const std::string root = (tmp / "Wedding").string();
    const auto jpeg = testing::jpeg_file(testing::ExifFacts{});
    testing::write_file(tmp / "Wedding/IMG_0.JPG", jpeg);
    StudioProject project;
    project.id = "p";
    project.name = project.client_name = project.shoot_type = "x";
    project.root_folder = root;
    project.created_at = project.updated_at = "2024-06-10 14:30:05";
    project.photo_count = 1;
    project.cover_photos = {root + "/IMG_0.JPG"};
    ASSERT_TRUE(save_projects({project}).ok());

    auto app = std::make_shared<RecordingApp>();
    auto state = register_desktop_states(app->states(), /*start_threads=*/false);
    (void)state->photo_list_cache.with([&](auto& lists) {
        lists[root] = {};
        lists[root + "/Day2"] = {};
        lists[root + " B"] = {};
    });
    const auto reply =
        testing::call(app, "set_watched_project_folders", {{"folders", {root + "/", "rel"}}});
    ASSERT_TRUE(reply && reply->outcome.ok());

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> asked{0};
    ProjectWatcherHooks hooks = project_watcher_hooks(app, state);
    hooks.stop = [&] {
        ++asked;
        return stop.load();
    };
    const std::size_t watched =
        state->watched_project_folders.with([](const auto& w) { return w.size(); }).value_or(0);
    std::thread thread(
        [&] { run_project_folder_watcher(*state, hooks, std::chrono::milliseconds(5), 4); });

    // Once the first pass has learnt the folder, the photos arrive. The watcher asks whether
    // to stop before its pass, before each folder, then before its first pause: that last
    // question says the pass is over, where a fixed pause could end before a loaded
    // machine's watcher had begun, and the photos would be learnt with the folder.
    const auto learnt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (asked < watched + 2 && std::chrono::steady_clock::now() < learnt)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (asked < watched + 2) {
        stop = true;
        thread.join();
        FAIL() << "the watcher's first pass never ended";
    }
    for (int i = 0; i < 3; ++i)
        testing::write_file(tmp / ("Wedding/Day2/IMG_" + std::to_string(i) + ".JPG"), jpeg);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto settled = [&] {
        for (const auto& [event, payload] : app->sent())
            if (payload.value("settled", false) && payload.value("image_count", 0) == 4)
                return true;
        return false;
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    thread.join();

    const auto sent = app->sent();
    ASSERT_FALSE(sent.empty());
    for (const auto& [event, payload] : sent) EXPECT_EQ(event, "project-folder-changed");
    const json& last = sent.back().second;
    EXPECT_EQ(last, json({{"root_folder", root},
                          {"subdirs", {"Day2"}},
                          {"image_count", 4},
                          {"subdirs_changed", false},
                          {"settled", true}}));
    const auto saved = read_json_state_file(projects_file_path(), false);
    ASSERT_TRUE(saved.ok() && saved->size() == 1u);
    EXPECT_EQ((*saved)[0].photo_count, 4u);
    std::vector<std::string> cached;
    (void)state->photo_list_cache.with([&](auto& lists) {
        for (const auto& [key, list] : lists) cached.push_back(key);
    });
    EXPECT_EQ(cached, std::vector<std::string>{root + " B"});

    std::error_code ec;
    fs::remove(projects_file_path(), ec);
    fs::remove_all(project_covers_dir(), ec);
}

}  // namespace
}  // namespace tavo::desktop
