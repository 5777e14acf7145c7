/*
 * Checks the saved list of projects: creating, archiving, deleting and recounting them, first by
 * direct calls and then through the command bridge. Each change reads the list from one file,
 * alters it and writes it back, and the tests compare both the returned project and the file.
 * Covers lie in a folder of their own beside that list, and a granted folder is recorded in the
 * GrantedFolders passed in. The list and the covers are shared by every test in the process, so
 * the fixture clears them before and after each one. The last test makes writing fail, which it
 * can do only in a child process.
 */
#include "desktop/folders/project_commands.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/app/desktop_app.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/folders/project_covers.hpp"
#include "desktop/folders/project_refresh.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/test_home.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// Passed wherever a call takes a cover tool. Covers of the small JPEGs are still rendered with it,
// as the create test finds one on disk.
const CoverTool kNoTool;

// A clean project list and cover cache in the test home for every test, and a shoot
// folder with photos.
class Projects : public ::testing::Test {
  protected:
    // Clears before as well as after, so a test does not depend on what ran earlier in the same
    // home, and leaves nothing for what runs later.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Passing an error_code keeps a failed removal from throwing, and a file that is not there is
    // no error at all. Static and callable in the middle of a test, which the test with several
    // root folders needs.
    static void clear() {
        std::error_code ec;
        fs::remove(projects_file_path(), ec);
        fs::remove_all(project_covers_dir(), ec);
    }

    // `count` small JPEGs in `folder` below the temporary folder; its path.
    std::string shoot(const std::string& folder, int count) const {
        // The bytes are made once and reused by later calls. Calling shoot again for the same
        // folder rewrites the first photos and adds the rest: 1 and then 3 leaves three photos. A
        // count of 0 makes just the folder.
        static const auto jpeg = testing::jpeg_file(testing::ExifFacts{});
        fs::create_directories(m_tmp / folder);
        for (int i = 0; i < count; ++i)
            testing::write_file(m_tmp / folder / ("IMG_" + std::to_string(i) + ".JPG"), jpeg);
        return (m_tmp / folder).string();
    }
    // Reads the list from disk, so a check on it proves what was written and not just what was
    // returned. EXPECT is used because ASSERT works only in functions returning void; after a
    // failure the result is an empty list.
    static std::vector<StudioProject> saved() {
        auto list = read_json_state_file(projects_file_path(), false);
        EXPECT_TRUE(list.ok()) << list.error().message();
        return list.ok() ? *list : std::vector<StudioProject>{};
    }
    static std::string file_text() { return testing::read_file(projects_file_path()); }

    TempDir m_tmp;
    // A new fixture object is made for each test, so grants start empty every time, unlike the
    // files in the shared home.
    GrantedFolders m_granted;
};

// A project with fixed times in the past, so a test can tell whether updated_at was touched. The
// photo count and covers are left at their defaults.
StudioProject record(std::string id, std::string root) {
    StudioProject p;
    p.id = std::move(id);
    p.name = "Cưới Lan";
    p.client_name = "Lan";
    p.shoot_type = "Ảnh Cưới";
    p.root_folder = std::move(root);
    p.created_at = p.updated_at = "2024-06-10 14:30:05";
    return p;
}

// Two folders are the same when their normalised keys are equal, or when both exist and resolve to
// the same place. Equal keys are enough without a disk, so projects on a card that is not plugged
// in can still be matched. A blank path equals nothing, not even another blank one.
TEST_F(Projects, SameFolderComparesKeysThenRealPaths) {
    const std::string real = shoot("Shoot", 0);
    fs::create_directory_symlink(real, m_tmp / "Link");
    const std::string link = (m_tmp / "Link").string();
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {real, real + "/", true},
        {" " + real, real, true},
        {real, link, true},
        {link + "/", real, true},
        {real, (m_tmp / "Other").string(), false},  // one of the two does not exist
        {"/no/such/a", "/no/such/a/", true},        // equal keys need no disk
        {"", "", false},
        {"   ", real, false},
        {real, (m_tmp / "Shoo").string(), false},
    };
    // The link cases are tried in both orders, so neither argument may be the only one that is
    // resolved.
    for (const auto& c : cases) EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST_F(Projects, CreateFillsBlankFieldsAndTheListKeepsTheNewestFirst) {
    const std::string lan = shoot("Cưới Lan", 2);
    // Spaces and a tab count as blank. The name then comes from the folder, the client and shoot
    // type get default texts, and the trailing slash is dropped before the folder is stored.
    auto first = create_project(m_granted, "  ", "\t", " ", lan + "/", kNoTool);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_THAT(first->id, StartsWith("proj-"));
    EXPECT_EQ(first->name, "Cưới Lan");
    EXPECT_EQ(first->client_name, "Khách Hàng");
    EXPECT_EQ(first->shoot_type, "Ảnh Cưới");
    EXPECT_EQ(first->root_folder, lan);
    EXPECT_EQ(first->photo_count, 2u);
    // The size is asserted before index 0 is read. cover_photo_path repeats the first of
    // cover_photos, and the two must stay in step.
    ASSERT_EQ(first->cover_photos.size(), 2u);
    EXPECT_EQ(first->cover_photo_path, first->cover_photos[0]);
    EXPECT_TRUE(first->folder_exists);
    EXPECT_EQ(first->created_at, first->updated_at);
    EXPECT_THAT(first->created_at,
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    // The covers are rendered once the project is saved, and the folder is granted.
    EXPECT_TRUE(fs::is_regular_file(project_cover_path(lan, 0)));
    // The grant is recorded under the folder without its trailing slash, the same text that
    // root_folder holds.
    ASSERT_EQ(m_granted.pairs().size(), 1u);
    EXPECT_EQ(m_granted.pairs()[0].first, lan);

    // The fields that are given are trimmed and kept as they are. The folder has no photos, so
    // there is no cover path at all.
    auto second =
        create_project(m_granted, " Minh ", " Nhà Minh ", "Kỷ yếu", shoot("Minh", 0), kNoTool);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->name, "Minh");
    EXPECT_EQ(second->client_name, "Nhà Minh");
    EXPECT_EQ(second->shoot_type, "Kỷ yếu");
    EXPECT_FALSE(second->cover_photo_path);

    // The project created last comes first. Creation times have a resolution of one second and may
    // well be equal here, so they alone could not give this order.
    auto listed = list_projects(m_granted, kNoTool);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, second->id);
    EXPECT_EQ((*listed)[1].id, first->id);
    EXPECT_NE(first->id, second->id);
}

// The last part of the path is the name unless it is one of the dot entries, which name no folder
// of their own. A dot inside a name is kept, so a.b is not cut like a file extension.
TEST(ProjectName, IsTheFoldersOwnNameWhenItHasOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "Dự Án Mới"},           {"", "Dự Án Mới"},
        {"/a/..", "Dự Án Mới"},       {"/a/.", "Dự Án Mới"},
        {"/Shoots/Ngày 1", "Ngày 1"}, {"relative", "relative"},
        {"/Shoots/a.b", "a.b"},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(default_project_name(key), name) << key;
}

// A project may be made for a folder that is not there, such as one on an unplugged drive. It is
// saved with no photos and a null cover, and the folder's name still comes from its path, trailing
// slashes ignored.
TEST_F(Projects, CreateForAMissingOrEmptyFolderWritesANullCover) {
    for (const std::string& root :
         {(m_tmp / "gone/Ngày 1").string() + "//", std::string(" "), std::string()}) {
        // Each round starts from an empty list, because the check below expects exactly one saved
        // project.
        clear();
        auto p = create_project(m_granted, "", "", "", root, kNoTool);
        ASSERT_TRUE(p.ok()) << p.error().message();
        EXPECT_EQ(p->name, root.empty() || root == " " ? "Dự Án Mới" : "Ngày 1") << root;
        EXPECT_EQ(p->root_folder, normalize_folder_path(root));
        EXPECT_FALSE(p->folder_exists);
        EXPECT_EQ(p->photo_count, 0u);
        EXPECT_TRUE(p->cover_photos.empty());
        EXPECT_THAT(file_text(), HasSubstr("\"cover_photo_path\": null"));
        // What was written reads back, null cover included.
        ASSERT_EQ(saved().size(), 1u);
        // Compares whole records, so a field that is written but not read back, or changed on the
        // way, shows up here.
        EXPECT_EQ(saved()[0], *p);
    }
}

// A folder has one project. Creating it again finds the saved one, leaves its name alone and
// ignores the new name, but counts the photos afresh: 1 becomes 3, both in the answer and in the
// file.
TEST_F(Projects, CreatingTheSameFolderAgainReturnsTheSavedProjectRecounted) {
    const std::string day = shoot("Day1", 1);
    auto first = create_project(m_granted, "Lễ", "", "", day, kNoTool);
    ASSERT_TRUE(first.ok());
    shoot("Day1", 3);
    auto again = create_project(m_granted, "Other name", "", "", day + "/", kNoTool);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->name, "Lễ");
    EXPECT_EQ(again->photo_count, 3u);
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0].photo_count, 3u);
}

// Creating is a read, a change and a write of one file. If two threads could do that at the same
// time, the later write would drop the other's project and fewer than eight would be left.
TEST_F(Projects, ProjectsCreatedAtOnceAreAllKeptWithTheirOwnIds) {
    std::vector<std::string> roots;
    for (int i = 0; i < 8; ++i) roots.push_back(shoot("S" + std::to_string(i), 1));
    std::vector<std::thread> threads;
    for (const std::string& root : roots) {
        // Each thread copies its own root and has its own GrantedFolders, so the project list is
        // what they compete for. The folders were made beforehand on the main thread.
        threads.emplace_back([&, root] {
            GrantedFolders granted;
            EXPECT_TRUE(create_project(granted, "", "", "", root, kNoTool).ok());
        });
    }
    for (auto& t : threads) t.join();
    const auto list = saved();
    ASSERT_EQ(list.size(), roots.size());
    std::set<std::string> ids;
    std::set<std::string> listed_roots;
    for (const auto& p : list) {
        ids.insert(p.id);
        listed_roots.insert(p.root_folder);
    }
    // Ids are built from the time in milliseconds, and eight threads can easily share one.
    // Checking the size of the list alone would not notice two projects with the same id.
    EXPECT_EQ(ids.size(), roots.size()) << "two projects share an id";
    EXPECT_EQ(listed_roots, std::set<std::string>(roots.begin(), roots.end()));
}

TEST_F(Projects, ANewIdNeverRepeatsOneTheListHolds) {
    // Ids for the coming second are taken, as by projects made in the same millisecond.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::vector<StudioProject> list;
    std::set<std::string> taken;
    for (int i = 0; i < 1000; ++i) {
        // Takes the ids for now, now + 1 and so on up to now + 999, each with a folder of its own,
        // so the new project cannot be mistaken for an existing one by its folder.
        list.push_back(record(fmt::format("proj-{}", now + i), "/s/" + std::to_string(i)));
        taken.insert(list.back().id);
    }
    ASSERT_TRUE(save_projects(list).ok());
    auto p = create_project(m_granted, "", "", "", shoot("New", 0), kNoTool);
    ASSERT_TRUE(p.ok()) << p.error().message();
    // The plain id for the current millisecond is in the taken set while that second lasts, so the
    // create call has to look further. The count of 1001 shows that it added a project and
    // replaced none.
    EXPECT_FALSE(taken.contains(p->id)) << p->id;
    EXPECT_EQ(saved().size(), 1001u);
}

// A project matches by its id or by its folder, and the first in the list that matches either way
// is changed. So the id of p-b together with the folder of p-a changes p-a, which stands first.
TEST_F(Projects, ArchivingFindsTheProjectByIdOrByFolder) {
    const std::string a = shoot("A", 0);
    const std::string b = shoot("B", 0);
    ASSERT_TRUE(save_projects({record("p-a", a), record("p-b", b)}).ok());

    const struct {
        std::string id;
        std::optional<std::string> root;
        const char* changed;  // none: "Không tìm thấy dự án"
    } cases[] = {
        {"", std::nullopt, nullptr},
        {"", "", nullptr},
        {"p-x", (m_tmp / "C").string(), nullptr},
        {"p-b", std::nullopt, "p-b"},
        {"p-x", b + "/", "p-b"},
        {"", a, "p-a"},
        {"p-b", a, "p-a"},  // the first in list order that matches either way
    };
    for (const auto& c : cases) {
        // The text is taken anew in each round, since the rounds before have changed the file.
        // When nothing matches, the file must not be written at all.
        const std::string before = file_text();
        auto p = set_project_archived(c.id, c.root, true);
        if (c.changed == nullptr) {
            ASSERT_FALSE(p.ok()) << c.id;
            EXPECT_EQ(p.error().message(), "Không tìm thấy dự án");
            EXPECT_EQ(file_text(), before);
            continue;
        }
        ASSERT_TRUE(p.ok()) << p.error().message();
        EXPECT_EQ(p->id, c.changed);
        EXPECT_TRUE(p->archived);
        EXPECT_NE(p->updated_at, "2024-06-10 14:30:05");
        for (const auto& s : saved()) {
            if (s.id == c.changed) {
                EXPECT_TRUE(s.archived);
            }
        }
        // Takes the project out of the archive again, so the next case starts with it live and its
        // archived check proves something.
        ASSERT_TRUE(set_project_archived(c.changed, std::nullopt, false).ok());
    }
}

// Unlike archiving, deleting takes every project that matches. Its covers go as well, both the
// images and the record named after the folder key, while the photos in the shoot folder are never
// touched.
TEST_F(Projects, DeletingRemovesEveryMatchAndTheCoversButNoPhotos) {
    const std::string a = shoot("A", 1);
    const std::string b = shoot("B", 1);
    const std::string c = shoot("C", 1);
    // Makes covers for all three folders before any project exists, so each delete below can be
    // seen to remove those of its own folder and leave the rest.
    for (const auto& root : {a, b, c}) refresh_project_covers(root, {root + "/IMG_0.JPG"}, kNoTool);
    // A record whose id starts with proj-sample is dropped from the list, which is why four are
    // written and three come back from the first delete.
    StudioProject sample = record("proj-sample-1", "/Demo");
    ASSERT_TRUE(write_projects_file(projects_file_path(), {record("twin", a), sample,
                                                           record("p-b", b), record("twin", c)})
                    .ok());

    // No match: the list stays and the file is still rewritten, so the sample goes.
    auto nothing = delete_project("nobody", std::nullopt);
    ASSERT_TRUE(nothing.ok()) << nothing.error().message();
    EXPECT_EQ(nothing->size(), 3u);
    EXPECT_THAT(file_text(), ::testing::Not(HasSubstr("proj-sample")));

    // A wrong id with the folder of a project removes that one project.
    auto by_folder = delete_project("p-x", b + "/");
    ASSERT_TRUE(by_folder.ok());
    ASSERT_EQ(by_folder->size(), 2u);
    // The order of the remaining projects is kept: the twins for a and c are left, so index 1 is
    // c.
    EXPECT_EQ((*by_folder)[1].root_folder, c);
    EXPECT_FALSE(fs::exists(project_cover_path(b, 0)));
    EXPECT_TRUE(fs::exists(project_cover_path(a, 0)));

    auto twins = delete_project("twin", std::nullopt);
    ASSERT_TRUE(twins.ok());
    EXPECT_TRUE(twins->empty());
    // Deleting the last projects writes an empty list rather than removing the file.
    EXPECT_EQ(file_text(), "[]");
    for (const auto& root : {a, c}) {
        EXPECT_FALSE(fs::exists(project_cover_path(root, 0)));
        EXPECT_FALSE(fs::exists(project_covers_dir() / (folder_key(root) + ".json")));
        EXPECT_TRUE(fs::exists(root + "/IMG_0.JPG"));
    }

    // A folder given without any project still loses its covers.
    refresh_project_covers(c, {c + "/IMG_0.JPG"}, kNoTool);
    // The answer is a success although no project matched. The folder alone is enough to find the
    // covers, so covers without a project can still be cleared away.
    ASSERT_TRUE(delete_project("", c).ok());
    EXPECT_FALSE(fs::exists(project_cover_path(c, 0)));
}

// The result has two levels: ok says the refresh ran without failure, and the optional inside says
// whether a project for the folder was found. A folder without a project is therefore no error.
TEST_F(Projects, RefreshByRootWritesOnlyWhatChanged) {
    const std::string day = shoot("Day", 2);
    auto created = create_project(m_granted, "", "", "", day, kNoTool);
    ASSERT_TRUE(created.ok());

    // A folder no project has, a file and a missing folder: nothing, nothing written.
    const std::string before = file_text();
    for (const std::string& other :
         {shoot("Other", 1), day + "/IMG_0.JPG", (m_tmp / "gone").string(), std::string()}) {
        auto r = refresh_project_by_root(other, kNoTool);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(*r) << other;
    }
    // Compares the file byte for byte after the four roots, so even a rewrite with changed times
    // or spacing would be noticed.
    EXPECT_EQ(file_text(), before);

    // Nothing changed: the file and `updated_at` stay.
    ASSERT_TRUE(write_projects_file(projects_file_path(),
                                    [&] {
                                        auto list = saved();
                                        // An old time and a false folder_exists are put into the
                                        // file by hand. If the refresh wrote anything, at least
                                        // one of them would change on disk.
                                        list[0].updated_at = "2020-01-01 00:00:00";
                                        list[0].folder_exists = false;
                                        return list;
                                    }())
                    .ok());
    const std::string stale = file_text();
    auto same = refresh_project_by_root(day + "/", kNoTool);
    ASSERT_TRUE(same.ok());
    ASSERT_TRUE(*same);
    // folder_exists is worked out for the answer and is no reason to write: the caller sees true
    // while the file still says false.
    EXPECT_TRUE((*same)->folder_exists);
    EXPECT_EQ((*same)->updated_at, "2020-01-01 00:00:00");
    EXPECT_EQ(file_text(), stale);

    // A cover photo deleted: every cover is replaced by the current samples.
    fs::remove(day + "/IMG_0.JPG");
    // One photo is gone and one is added, so the count is 2 as before. The refresh has to notice
    // that a cover photo no longer exists, not just that the number changed.
    shoot("Day/Sub", 1);
    auto renewed = refresh_project_by_root(day, kNoTool);
    ASSERT_TRUE(renewed.ok() && *renewed);
    EXPECT_EQ((*renewed)->photo_count, 2u);
    EXPECT_EQ((*renewed)->cover_photos,
              (std::vector<std::string>{day + "/IMG_1.JPG", day + "/Sub/IMG_0.JPG"}));
    EXPECT_EQ((*renewed)->cover_photo_path, day + "/IMG_1.JPG");
    EXPECT_NE((*renewed)->updated_at, "2020-01-01 00:00:00");
    // This time the change is saved, and the saved record equals the returned one, new time
    // included.
    EXPECT_EQ(saved()[0], **renewed);
}

// Both projects claim one photo while their folders hold four, so a recounted project shows 4 and
// one that was passed over still shows 1.
TEST_F(Projects, DiskCountsSkipArchivedProjectsUnlessNamed) {
    const std::string live = shoot("Live", 1);
    const std::string shelf = shoot("Shelf", 1);
    StudioProject archived = record("p-shelf", shelf);
    archived.archived = true;
    archived.photo_count = 1;
    archived.cover_photos = {shelf + "/IMG_0.JPG"};
    StudioProject current = record("p-live", live);
    current.photo_count = 1;
    current.cover_photos = {live + "/IMG_0.JPG"};
    ASSERT_TRUE(save_projects({current, archived}).ok());
    shoot("Live", 4);
    shoot("Shelf", 4);

    // No list of roots and an empty list mean the same: recount the projects that are not
    // archived.
    for (const auto& roots :
         {std::optional<std::vector<std::string>>(), std::optional(std::vector<std::string>{})}) {
        auto list = refresh_project_disk_counts(m_granted, roots, kNoTool);
        ASSERT_TRUE(list.ok()) << list.error().message();
        EXPECT_EQ((*list)[0].photo_count, 4u);
        EXPECT_EQ((*list)[1].photo_count, 1u);
    }
    GrantedFolders granted;
    // Naming a folder recounts its project even when it is archived. Roots that belong to no
    // project are passed over without an error, and the answer is still the whole list, so the
    // shelf project keeps index 1.
    auto named = refresh_project_disk_counts(
        granted, std::vector<std::string>{shelf, "/no/such", ""}, kNoTool);
    ASSERT_TRUE(named.ok());
    EXPECT_EQ((*named)[1].photo_count, 4u);
    EXPECT_EQ(saved()[1].photo_count, 4u);
    EXPECT_EQ(granted.pairs().size(), 2u);
}

// The dashboard as the front-end meets it: through the command bridge.
class ProjectCommands : public Projects {
  protected:
    // The base SetUp has to be called explicitly, since this one overrides it and the list would
    // otherwise not be cleared. Threads are not started, so the commands run without background
    // work beside them.
    void SetUp() override {
        Projects::SetUp();
        shared = register_desktop_states(app->states(), /*start_threads=*/false);
    }
    // Runs a command that is expected to succeed and returns its JSON. On failure it reports the
    // reply text and returns a null value, so tests that index into the result check its shape or
    // size first.
    json ok(const char* command, json args = json::object()) {
        const auto reply = testing::call(app, command, std::move(args));
        EXPECT_TRUE(reply && reply->outcome.ok())
            << command << ": " << (reply ? reply->text() : "");
        return reply && reply->outcome.ok() ? json(*reply->outcome) : json();
    }
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    // The state the commands work on, kept so that a test can look at the grants a command made.
    std::shared_ptr<AppSharedState> shared;
};

// The first call reports the damage and names the file it was moved to. The second finds no list
// in the usual place and starts with an empty one, so the message appears once and the dashboard
// is usable again.
TEST_F(ProjectCommands, ADamagedListIsSetAsideOnceAndTheDashboardStartsAfresh) {
    testing::write_file(projects_file_path(), std::string_view("[{\"id\": \"p\""));
    const auto damaged = testing::call(app, "get_projects");
    ASSERT_TRUE(damaged);
    EXPECT_THAT(damaged->text(),
                StartsWith("File " + projects_file_path().string() + " bị hỏng: "));
    EXPECT_THAT(damaged->text(), HasSubstr(". Đã đổi tên file hỏng thành " +
                                           projects_file_path().string() + ".corrupt-"));
    EXPECT_EQ(ok("get_projects"), json::array());
    // The damaged bytes are kept beside it.
    std::vector<std::string> aside;
    // The copies set aside are removed here because clear deletes just the list itself, and a copy
    // left behind would be found by a later run of this search.
    for (const auto& e : fs::directory_iterator(projects_file_path().parent_path())) {
        if (e.path().filename().string().starts_with("projects.json.corrupt-")) {
            aside.push_back(testing::read_file(e.path()));
            fs::remove(e.path());
        }
    }
    // Exactly one copy with exactly the damaged bytes, so nothing was repaired or cut on the way
    // and the second call set nothing aside.
    EXPECT_EQ(aside, std::vector<std::string>{"[{\"id\": \"p\""});
}

TEST_F(ProjectCommands, CreateArchiveListAndDeleteRoundTrip) {
    const std::string root = shoot("Wedding", 2);
    // Arguments arrive in camel case and answers go out in snake case. The extra root_folder holds
    // a number, and the command ignores it instead of failing on its type.
    const json created = ok("create_project", {{"name", "Cưới"},
                                               {"clientName", "An"},
                                               {"shootType", ""},
                                               {"rootFolder", root},
                                               {"root_folder", 5}});
    ASSERT_TRUE(created.is_object());
    ASSERT_EQ(created["cover_photos"].size(), 2u);
    EXPECT_EQ(created["cover_photo_path"], created["cover_photos"][0]);
    EXPECT_EQ(created["shoot_type"], "Ảnh Cưới");
    // Fixes the number of fields the front-end receives, so a field added to or dropped from the
    // project record has to be reflected here.
    EXPECT_EQ(created.size(), 14u);
    const std::string id = created["id"];

    const json archived = ok("set_project_archived",
                             {{"projectId", id}, {"rootFolder", nullptr}, {"archived", true}});
    EXPECT_EQ(archived["archived"], true);
    const json listed = ok("get_projects");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["archived"], true);
    EXPECT_EQ(listed[0]["photo_count"], 2);

    const json counted = ok("refresh_project_disk_counts", {{"rootFolders", nullptr}});
    EXPECT_EQ(counted.size(), 1u);

    // rootFolder is left out altogether here and was null in the call above; both mean that no
    // folder is given.
    const auto missing =
        testing::call(app, "set_project_archived", {{"projectId", ""}, {"archived", false}});
    EXPECT_EQ(missing->text(), "Không tìm thấy dự án");

    // Answers with the list that remains, so the front-end needs no second call to redraw the
    // dashboard.
    EXPECT_EQ(ok("delete_project", {{"projectId", id}}), json::array());
    EXPECT_EQ(ok("get_projects"), json::array());
    EXPECT_TRUE(fs::exists(root + "/IMG_1.JPG"));
}

// Listing must grant the extra folders of a project too, after its root folder. The grants are
// read from the shared state, since the reply does not show them.
TEST_F(ProjectCommands, ListingGrantsEveryProjectFolder) {
    const std::string root = shoot("Root", 1);
    const std::string extra = shoot("Card", 1);
    StudioProject p = record("p", root);
    p.extra_folders = {extra};
    ASSERT_TRUE(save_projects({p}).ok());
    ok("get_projects");
    const auto pairs = shared->granted_folders.pairs();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, root);
    EXPECT_EQ(pairs[1].first, extra);
}

// A list that cannot be written leaves the old one whole: the write is made to fail by a
// file size limit, which holds even for root. Run in a child process of its own, so the
// limit never reaches another test.
bool failed_saves_keep_the_list() {
    std::error_code ec;
    fs::remove(projects_file_path(), ec);
    const TempDir tmp;
    std::vector<StudioProject> list;
    for (int i = 0; i < 3; ++i)
        list.push_back(record("p-" + std::to_string(i), (tmp / "Shoot").string()));
    if (!save_projects(list).ok()) return false;
    const std::string before = testing::read_file(projects_file_path());
    ::signal(SIGXFSZ, SIG_IGN);
    // Half the size of three records is too small for each of the writes that follow. Creating
    // would write four records and archiving three; even deleting leaves two, about two thirds of
    // the size. The signal for exceeding the limit is ignored just before, since by default it
    // ends the process instead of letting the write fail.
    const rlim_t limit = before.size() / 2;
    const rlimit small{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return false;

    GrantedFolders granted;
    auto created = create_project(granted, "", "", "", (tmp / "New").string(), kNoTool);
    auto archived = set_project_archived("p-1", std::nullopt, true);
    auto deleted = delete_project("p-2", std::nullopt);
    const std::string prefix =
        "Không lưu được danh sách dự án: Không ghi được " + projects_file_path().string() + ": ";
    for (const base::Error* e :
         {created.ok() ? nullptr : &created.error(), archived.ok() ? nullptr : &archived.error(),
          deleted.ok() ? nullptr : &deleted.error()}) {
        // A null pointer means the call succeeded, which is wrong here. The message must begin
        // with the reason for the user followed by the path of the list.
        if (e == nullptr || !e->message().starts_with(prefix)) return false;
    }
    if (testing::read_file(projects_file_path()) != before) return false;
    // A temporary file left beside the list would mean that a failed save does not tidy up after
    // itself.
    for (const auto& e : fs::directory_iterator(projects_file_path().parent_path()))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) return false;
    // Covers are rendered once a project is saved, so after a create that failed there must be no
    // cover folder either.
    return !fs::exists(project_covers_dir());
}

TEST(ProjectsDeathTest, AFailedSaveKeepsThePreviousListByteForByte) {
    // In this style the child starts the test program again and runs this test from its beginning,
    // instead of going on from a fork of a process that may have other threads. _Exit then runs no
    // destructors or exit handlers, so the test home is removed by hand before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child has a home of its own, which _Exit would leave behind.
    EXPECT_EXIT(
        {
            const bool kept = failed_saves_keep_the_list();
            testing::remove_test_home();
            std::_Exit(kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavo::desktop
