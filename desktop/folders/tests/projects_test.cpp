/*
 * Checks how project lists travel between memory and a JSON file on disk. Records built in memory
 * go out through write_projects_file and come back through read_json_state_file, whose second
 * argument decides whether a damaged file is renamed or left in place. Hand-written JSON covers
 * the faults, defaults and unknown members. Tests with a TempDir pass their path explicitly, while
 * the last one calls read_projects_or_empty, which takes no path and finds its list under the test
 * home.
 */
#include "desktop/folders/projects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/core/state_files.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/test_home.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::TempDir;

// Most optional members get values unlike their defaults, such as a set cover path, filled lists
// and a true folder_exists, so losing one on the round trip can be noticed in a comparison. Only
// id and root_folder vary, because those two decide whether an entry counts as a sample.
StudioProject project(std::string id, std::string root) {
    StudioProject p;
    p.id = std::move(id);
    p.name = "Cưới Lan & Minh";
    p.client_name = "Khách Hàng";
    p.shoot_type = "Ảnh Cưới";
    p.root_folder = std::move(root);
    p.created_at = "2024-06-10 14:30:05";
    p.updated_at = "2024-06-11 09:00:00";
    p.photo_count = 5000;
    p.picked_count = 420;
    p.cover_photo_path = "/Shoots/Lan/IMG_1.JPG";
    p.cover_photos = {"/Shoots/Lan/IMG_1.JPG", "/Shoots/Lan/IMG_2.CR3"};
    p.extra_folders = {"/Volumes/Card/DCIM"};
    p.archived = false;
    p.folder_exists = true;
    return p;
}

TEST(ProjectList, RoundTripsAndDropsTheSampleProjects) {
    const TempDir tmp;
    const fs::path path = tmp / "projects.json";
    // Two of the five entries are dropped: proj-sample-01 for its id and p-2 for the
    // fixtures/sample-photos part of its root. The near misses must survive: proj-sample has
    // nothing after the word, and p-3's root differs in letter case. That leaves three records,
    // still in their original order.
    const std::vector<StudioProject> projects = {
        project("p-1", "/Shoots/Lan"),
        project("proj-sample-01", "/Shoots/Demo"),
        project("p-2", "/opt/app/fixtures/sample-photos/wedding"),
        project("proj-sample", "/Shoots/Kept"),
        project("p-3", "/Shoots/fixtures/Sample-Photos"),
    };
    ASSERT_TRUE(write_projects_file(path, projects).ok());
    const std::string text = testing::read_file(path);
    // Pins the two-space layout and the member order. The id opens the record, a place that
    // sorting by key would give to archived.
    EXPECT_THAT(text, StartsWith("[\n  {\n    \"id\": \"p-1\",\n    \"name\": "));
    EXPECT_LT(text.find("\"archived\""), text.find("\"folder_exists\""));

    auto read = read_json_state_file(path, true);
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ((*read)[0], projects[0]);
    EXPECT_EQ((*read)[1].id, "proj-sample");
    EXPECT_EQ((*read)[2].id, "p-3");
}

// The nine members a project cannot do without, then `more` (a JSON member text or
// nothing), as one list of one record; `drop` leaves one of the nine out.
std::string one_record(std::string_view more, std::string_view drop = "") {
    // Values are raw JSON text, so strings bring their own quotes and numbers have none.
    const std::pair<const char*, const char*> members[] = {
        {"id", "\"p\""},         {"name", "\"n\""},         {"client_name", "\"c\""},
        {"shoot_type", "\"s\""}, {"root_folder", "\"/r\""}, {"created_at", "\"t\""},
        {"updated_at", "\"t\""}, {"photo_count", "1"},      {"picked_count", "0"},
    };
    std::string text = "[{";
    for (const auto& [key, value] : members) {
        if (key == drop) continue;
        // The opening "[{" is already two characters long, so a comma appears only once a member
        // has been written, even when `drop` removes the first one.
        if (text.size() > 2) text += ", ";
        text += fmt::format("\"{}\": {}", key, value);
    }
    // Coming last, a member in `more` that repeats one of the nine is met as the second
    // occurrence.
    if (!more.empty()) text += fmt::format(", {}", more);
    return text + "}]";
}

TEST(ProjectList, DamagedListsAreReportedAndMovedAsideOnlyWhenAsked) {
    const TempDir tmp;
    const fs::path path = tmp / "projects.json";
    struct Case {
        std::string text;
        const char* fault;  // part of the JSON reader's description
    } damaged[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n\t", "line 2"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"{}", "expected a sequence of records at line 1 column 1"},
        {"[1]", "invalid type: integer `1`, expected a record at line 1 column 3"},
        {"[{\"id\": \"p\"", "EOF while parsing an object at line 1 column 11"},
        {one_record(R"("id": "q")"), "duplicate field `id`"},
        {"[{\"id\": \"p\",\n \"name\": \"n\"}]", "missing field `client_name` at line 2 column 13"},
        {one_record("", "photo_count"), "missing field `photo_count`"},
        {one_record("", "updated_at"), "missing field `updated_at`"},
        {one_record("", "client_name"), "missing field `client_name`"},
        {one_record(R"("picked_count": -1)"), "duplicate field `picked_count`"},
        {R"([{"id": "p", "name": "n", "client_name": "c", "shoot_type": "s", "root_folder": "/r",
             "created_at": "t", "updated_at": "t", "photo_count": -1, "picked_count": 0}])",
         "invalid value: integer `-1`"},
        {R"([{"id": "p", "name": "n", "client_name": "c", "shoot_type": "s", "root_folder": "/r",
             "created_at": "t", "updated_at": "t", "photo_count": 2.5, "picked_count": 0}])",
         "expected an integer from 0 to"},
        {one_record(R"("archived": 1)"), "expected a boolean for `archived`"},
        {one_record(R"("archived": null)"), "expected a boolean for `archived`"},
        {one_record(R"("cover_photos": null)"), "expected a sequence of strings"},
        {one_record(R"("cover_photo_path": 7)"), "expected a string for `cover_photo_path`"},
        {one_record(R"("folder_exists": "yes")"), "expected a boolean for `folder_exists`"},
    };
    for (const auto& c : damaged) {
        testing::write_file(path, c.text);
        // With renaming off the file must still be there after the error, and the next case
        // overwrites it.
        auto kept = read_json_state_file(path, false);
        ASSERT_FALSE(kept.ok()) << c.text;
        EXPECT_THAT(kept.error().message(), StartsWith("File " + path.string() + " bị hỏng: "));
        EXPECT_THAT(kept.error().message(), HasSubstr(c.fault)) << c.text;
        EXPECT_TRUE(fs::exists(path));
    }

    // A zero-byte list read with renaming on is moved aside, and the message says where.
    testing::write_file(path, std::string_view(""));
    auto moved = read_json_state_file(path, true);
    ASSERT_FALSE(moved.ok());
    EXPECT_THAT(moved.error().message(),
                MatchesRegex("File .*/projects\\.json bị hỏng: .*line 1.*\\. Đã đổi tên file hỏng "
                             "thành .*/projects\\.json\\.corrupt-[0-9]+ để giữ lại dữ liệu"));
    EXPECT_FALSE(fs::exists(path));

    // An empty array followed by white space is the empty list; a missing file too.
    testing::write_file(path, std::string_view("[] \n\t\r\n"));
    auto empty = read_json_state_file(path, true);
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    // Not even the parent folder exists here. Reading must not create it, which the last check of
    // this test confirms.
    auto none = read_json_state_file(tmp / "no/projects.json", true);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(tmp / "no"));
}

TEST(ProjectList, OptionalMembersTakeTheirDefaultsAndANullCoverRoundTrips) {
    const TempDir tmp;
    const fs::path path = tmp / "projects.json";
    // The unknown member holds a nested object and array, so the reader has to skip a whole value,
    // not just one token.
    testing::write_file(path, one_record(R"("unknown": {"a": [1, 2]})"));
    auto read = read_json_state_file(path, true);
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_EQ(read->size(), 1u);
    const StudioProject& p = (*read)[0];
    EXPECT_EQ(p.photo_count, 1u);
    EXPECT_FALSE(p.cover_photo_path);
    EXPECT_TRUE(p.cover_photos.empty());
    EXPECT_TRUE(p.extra_folders.empty());
    EXPECT_FALSE(p.archived);
    EXPECT_FALSE(p.folder_exists);

    // Written back, the unknown member is gone and the missing cover is an explicit null.
    ASSERT_TRUE(write_projects_file(path, *read).ok());
    const std::string text = testing::read_file(path);
    // The trailing comma shows that the null cover is followed by further members rather than
    // being left out or moved to the end.
    EXPECT_THAT(text, HasSubstr("\n    \"cover_photo_path\": null,\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("unknown")));
    EXPECT_THAT(text, ::testing::EndsWith("}\n]"));
    auto again = read_json_state_file(path, true);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *read);

    ASSERT_TRUE(write_projects_file(path, {}).ok());
    // An empty list is written as two bare characters, without the line breaks that a filled list
    // has.
    EXPECT_EQ(testing::read_file(path), "[]");
}

TEST(ProjectList, AConsultedListFailsQuietlyToEmpty) {
    // This is the place read_projects_or_empty looks in, so the file has to be put exactly here.
    const fs::path path = testing::test_home() / ".tavo_raw/projects.json";
    testing::write_file(path, std::string_view("[oops"));
    ::testing::internal::CaptureStderr();
    const auto projects = read_projects_or_empty();
    // Taking the captured text also ends the capture, so it comes before the assertions and their
    // own output.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(projects.empty());
    EXPECT_THAT(err, StartsWith("[tavo] File " + path.string() + " bị hỏng: "));
    EXPECT_TRUE(fs::exists(path)) << "a consulted list is never moved";

    // A good list at the same path is then returned, which shows that the empty result above came
    // from the damage and not from a wrong path.
    ASSERT_TRUE(write_projects_file(path, {project("p-1", "/Shoots/Lan")}).ok());
    ASSERT_EQ(read_projects_or_empty().size(), 1u);
    // The test home is not a TempDir owned by this test, so the list is removed by hand to keep it
    // from other readers of that path.
    fs::remove(path);
}

}  // namespace
}  // namespace tavo::desktop
