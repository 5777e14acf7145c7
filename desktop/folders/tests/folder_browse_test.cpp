/*
 * Exercises folder browsing against real temporary directories: photo counts for one folder, the
 * folder tree, child-folder listings, recursive image counts and the volume list, and then the
 * same features through the app's named commands. Small helpers lay out filler files on disk and
 * look results up by path or name, so a test typically builds a layout, calls the function and
 * compares. The order in which a directory is read is not fixed, so tests of unsorted results look
 * entries up or accept a range. The volume tests feed in mount table text and a size callback
 * instead of the machine's own, apart from one that reads the real system.
 */
#include "desktop/folders/folder_browse.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "desktop/app/desktop_app.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;

// Creates missing parent folders first, since an ofstream does not. With the default of 0 bytes
// nothing is written, but opening the stream still leaves an empty file. An existing file is
// truncated.
void touch(const fs::path& path, std::size_t bytes = 0) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'x');
}

// Numbers the files from zero with four digits, so n = 2 and "jpg" give IMG_0000.jpg and
// IMG_0001.jpg. The files are empty and therefore add nothing to size totals. The folder is
// created even when n is 0. Calling again with another extension adds files beside the first ones,
// while repeating both stem and extension rewrites the same names.
void photos(const fs::path& folder, std::string_view ext, int n, std::string_view stem = "IMG") {
    fs::create_directories(folder);
    for (int i = 0; i < n; ++i) touch(folder / fmt::format("{}_{:04}.{}", stem, i, ext));
}

StudioProject browse_project(std::string name, std::string root) {
    StudioProject p;
    // Must run before the next statement, which moves name away.
    p.id = "id-" + name;
    p.name = std::move(name);
    p.root_folder = std::move(root);
    return p;
}

// Compares paths as exact text, so a trailing slash or a different spelling of the same folder
// does not match. The pointer refers into the vector and lasts only as long as its elements stay
// in place.
const FolderTreeNode* node_at(const std::vector<FolderTreeNode>& nodes, const fs::path& path) {
    const auto it = std::find_if(nodes.begin(), nodes.end(),
                                 [&](const FolderTreeNode& n) { return n.path == path.string(); });
    return it == nodes.end() ? nullptr : &*it;
}

// Answers false both when no folder texts are available and when the folder is not among them.
bool granted_folder(const GrantedFolders& granted, const fs::path& path) {
    const auto texts = granted.folder_texts();
    return texts && std::find(texts->begin(), texts->end(), path.string()) != texts->end();
}

// Counted are a.CR3, b.jpg, c.heic, logo.png and link.dng. Every counted file that is not RAW goes
// into jpeg_count, HEIC and PNG included, which gives 2 RAW plus 3 others.
TEST(FolderPhotoStats, CountsClassesAndRoundsTheSizeToOneDecimalMiB) {
    const TempDir dir;
    touch(dir.path() / "a.CR3", 1 << 20);
    touch(dir.path() / "b.jpg", 3 << 19);            // 1.5 MiB
    touch(dir.path() / "c.heic", 272630);            // 0.26 MiB
    touch(dir.path() / ".hidden.jpg", 5 << 20);      // hidden: not counted
    touch(dir.path() / "notes.txt", 5 << 20);        // not a photo
    touch(dir.path() / "logo.png", 10);              // counted here, unlike in the walks
    fs::create_directories(dir.path() / "sub.jpg");  // a folder named like a photo
    fs::create_symlink(dir.path() / "a.CR3", dir.path() / "link.dng");
    const FolderPhotoStats stats = folder_photo_stats(dir.path().string());
    EXPECT_EQ(stats.photo_count, 5U);
    EXPECT_EQ(stats.raw_count, 2U);  // a.CR3 and the link, whose own size is counted
    EXPECT_EQ(stats.jpeg_count, 3U);
    // 1 + 1.5 + 0.26 = 2.76 MiB, rounded to 2.8. Following the link would add another 1 MiB and
    // give 3.8.
    EXPECT_FLOAT_EQ(stats.total_mb, 2.8F);
    // Guards the float to double step: 2.8F widened directly would print as 2.799999952316284, so
    // the JSON value has to be rounded again as a double.
    EXPECT_EQ(folder_tree_to_json({{"x", "/x", "root", stats}})[0]["total_mb"].dump(), "2.8");

    EXPECT_EQ(folder_photo_stats((dir.path() / "missing").string()).photo_count, 0U);
}

// Every entry is a photo, so the number counted equals the number of entries examined, whatever
// order the directory is read in.
TEST(FolderPhotoStats, ExaminesOnlyTheFirstThousandEntries) {
    const TempDir dir;
    photos(dir.path(), "jpg", 1500);
    EXPECT_EQ(folder_photo_stats(dir.path().string()).photo_count, kStatsEntryLimit);
}

// One layout covers the different reasons for listing or dropping a folder. Hidden, skipped and
// export-marked folders disappear below the root, whereas a neighbour has to hold photos to
// appear.
TEST(FolderTree, ListsRootSubfoldersNeighboursAndProjectsInThatOrder) {
    const TempDir top;
    const fs::path root = top.path() / "Wedding";
    photos(root / "Day1", "CR3", 20);
    // Upper-case extensions count as well: 20 CR3 and 20 JPG make the 40 photos expected of Day1.
    photos(root / "Day1", "JPG", 20);
    fs::create_directories(root / "Day2");
    photos(root / ".cache", "jpg", 2);
    photos(root / "_Loai_Bo", "jpg", 2);
    photos(root / "Export", "jpg", 2);
    touch(root / "Export" / ".tavo_export_output");
    photos(top.path() / "Sibling", "jpg", 3);
    fs::create_directories(top.path() / "EmptySibling");
    photos(top.path() / "ExportedSibling", "jpg", 1);  // a marker does not hide a neighbour
    touch(top.path() / "ExportedSibling" / ".tavo_export_output");
    photos(top.path() / "Elsewhere", "jpg", 1);
    // Lies two levels below the root's parent, so it is not a neighbour itself and can enter the
    // tree only as a project.
    const fs::path other = top.path() / "Other" / "Shoot";
    photos(other, "nef", 2);

    const std::vector<StudioProject> projects = {
        browse_project("Same", root.string()),
        browse_project("Gone", (top.path() / "missing").string()),
        browse_project("Client Shoot", other.string()),
        browse_project("Again", (top.path() / "Sibling").string())};
    GrantedFolders granted;
    const auto nodes = build_folder_tree(root.string(), projects, granted);

    ASSERT_GE(nodes.size(), 1U);
    EXPECT_EQ(nodes[0].kind, "root");
    EXPECT_EQ(nodes[0].name, "Wedding");
    EXPECT_EQ(nodes[0].path, root.string());

    const FolderTreeNode* day1 = node_at(nodes, root / "Day1");
    ASSERT_NE(day1, nullptr);
    EXPECT_EQ(day1->kind, "subfolder");
    EXPECT_EQ(day1->stats.photo_count, 40U);
    EXPECT_EQ(day1->stats.raw_count, 20U);
    EXPECT_EQ(day1->stats.jpeg_count, 20U);
    const FolderTreeNode* day2 = node_at(nodes, root / "Day2");
    ASSERT_NE(day2, nullptr);
    // An empty subfolder is still listed, with zero counts, unlike an empty neighbour.
    EXPECT_EQ(day2->stats.photo_count, 0U);
    EXPECT_EQ(node_at(nodes, root / ".cache"), nullptr);
    EXPECT_EQ(node_at(nodes, root / "_Loai_Bo"), nullptr);
    EXPECT_EQ(node_at(nodes, root / "Export"), nullptr);

    EXPECT_NE(node_at(nodes, top.path() / "Sibling"), nullptr);
    EXPECT_EQ(node_at(nodes, top.path() / "EmptySibling"), nullptr);
    EXPECT_NE(node_at(nodes, top.path() / "ExportedSibling"), nullptr);

    // The root's project is not listed again, nor one whose folder is gone, nor one already
    // listed as a neighbour.
    std::vector<std::string> project_names;
    for (const auto& n : nodes)
        if (n.kind == "project") project_names.push_back(n.name);
    EXPECT_THAT(project_names, ElementsAre("Client Shoot"));
    EXPECT_EQ(nodes.back().path, other.string());
    EXPECT_EQ(std::count_if(nodes.begin(), nodes.end(),
                            [&](const auto& n) { return n.path == root.string(); }),
              1);

    // Order: root, subfolders, neighbours, projects.
    std::vector<std::string> kinds;
    for (const auto& n : nodes) kinds.push_back(n.kind);
    EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) {
        // Subfolders and neighbours share the kind "subfolder" and so the same rank, which means
        // this check cannot tell them apart. The position comparison of Day2 and Sibling further
        // down covers that part of the order.
        const auto rank = [](const std::string& k) {
            return k == "root" ? 0 : k == "project" ? 2 : 1;
        };
        return rank(a) < rank(b);
    }));
    const auto pos = [&](const fs::path& p) {
        return std::find_if(nodes.begin(), nodes.end(),
                            [&](const auto& n) { return n.path == p.string(); }) -
               nodes.begin();
    };
    EXPECT_LT(pos(root / "Day2"), pos(top.path() / "Sibling"));

    // Only what lies inside the root is opened to photo reads.
    EXPECT_TRUE(granted_folder(granted, root));
    EXPECT_TRUE(granted_folder(granted, root / "Day1"));
    EXPECT_FALSE(granted_folder(granted, top.path() / "Sibling"));
    EXPECT_FALSE(granted_folder(granted, other));
}

// With the root gone there is no "root" node, yet its parent is still read for neighbours.
TEST(FolderTree, AMissingRootStillListsNeighboursAndProjects) {
    const TempDir top;
    const TempDir other;
    photos(top.path() / "Sibling", "jpg", 1);
    photos(top.path() / "Near", "jpg", 1);
    const fs::path elsewhere = other.path() / "P";
    photos(elsewhere, "jpg", 1);
    GrantedFolders granted;
    const auto nodes = build_folder_tree((top.path() / "gone").string(),
                                         {browse_project("P", elsewhere.string()),
                                          browse_project("Near", (top.path() / "Near").string())},
                                         granted);
    std::vector<std::string> kinds;
    for (const auto& n : nodes) kinds.push_back(n.kind);
    // A project folder that is also a photo-holding neighbour is listed once, as such.
    EXPECT_THAT(kinds, ElementsAre("subfolder", "subfolder", "project"));
    EXPECT_EQ(nodes.back().name, "P");
    // A root that does not exist must grant nothing; both an absent list and an empty one satisfy
    // this.
    EXPECT_FALSE(granted.folder_texts() && !granted.folder_texts()->empty());
}

// The range allows for reading order. If S00 is among the 24 entries read, the result is the root
// plus 23 neighbours, 24 nodes; if it is not, the root plus 24 neighbours, 25 nodes.
TEST(FolderTree, ReadsAtMostTwentyFourEntriesOfTheParent) {
    const TempDir top;
    for (int i = 0; i < 40; ++i) photos(top.path() / fmt::format("S{:02}", i), "jpg", 1);
    const fs::path root = top.path() / "S00";
    GrantedFolders granted;
    const auto nodes = build_folder_tree(root.string(), {}, granted);
    // Root plus the other photo folders among the first 24 entries read.
    EXPECT_GE(nodes.size(), 24U);
    EXPECT_LE(nodes.size(), 25U);
}

TEST(FolderTree, TheRootWithATrailingSlashIsNotItsOwnNeighbour) {
    const TempDir top;
    photos(top.path() / "Shoot", "jpg", 2);
    GrantedFolders granted;
    // A std::filesystem path ending in a slash has an empty filename(), so the name expected below
    // is the whole text as passed in, slash included.
    const auto nodes = build_folder_tree((top.path() / "Shoot").string() + "/", {}, granted);
    ASSERT_EQ(nodes.size(), 1U);
    EXPECT_EQ(nodes[0].name, (top.path() / "Shoot").string() + "/");
}

// ---------------------------------------------------------------- child folders

std::optional<ChildFolder> child_named(const std::vector<ChildFolder>& list, std::string_view n) {
    for (const auto& c : list)
        if (c.name == n) return c;
    return std::nullopt;
}

// image_count is optional: unset means the quick count gave up, while 0 means the folder was fully
// looked at and holds no photos. Callers must keep the two apart.
TEST(ChildFolders, QuickCountCoversTheChildAndUpToEightSubfoldersOrGivesUp) {
    const TempDir dir;
    const fs::path d = dir.path();
    // 10 photos and two subfolders of five: 20.
    photos(d / "Twenty", "jpg", 10);
    // 10 + 5 + 5 = 20. The PNG logo, the hidden file and the text file added next must not raise
    // that number.
    photos(d / "Twenty" / "A", "cr3", 5);
    photos(d / "Twenty" / "B", "nef", 5);
    touch(d / "Twenty" / "LOGO.PNG");
    touch(d / "Twenty" / ".x.jpg");
    touch(d / "Twenty" / "notes.txt");
    // Nine subfolders: gives up.
    for (int i = 0; i < 9; ++i) fs::create_directories(d / "Nine" / fmt::format("s{}", i));
    // A folder two levels down: gives up.
    fs::create_directories(d / "Deep" / "A" / "B");
    // Skipped and hidden folders below do not count as subfolders.
    fs::create_directories(d / "Quiet" / "_Thung_Rac" / "x");
    fs::create_directories(d / "Quiet" / ".git" / "x");
    // 250 photos is still counted, 251 is not.
    photos(d / "Full", "jpg", 250);
    photos(d / "Over", "jpg", 251);
    // The limit of 250 applies to the sum over the folder and its subfolders: Spread has 200 + 51
    // = 251 and gives up, Edge has 200 + 50 = 250 and is counted.
    photos(d / "Spread", "jpg", 200);
    photos(d / "Spread" / "A", "jpg", 51);
    photos(d / "Edge", "jpg", 200);
    photos(d / "Edge" / "A", "jpg", 50);

    const auto list = list_child_folders(d.string());
    const auto twenty = child_named(list, "Twenty");
    ASSERT_TRUE(twenty);
    EXPECT_TRUE(twenty->has_subfolders);
    EXPECT_EQ(twenty->image_count, 20U);
    EXPECT_EQ(twenty->path, (d / "Twenty").string());

    const auto nine = child_named(list, "Nine");
    ASSERT_TRUE(nine);
    EXPECT_TRUE(nine->has_subfolders);
    // Giving up on the count does not affect has_subfolders, which is still reported as true.
    EXPECT_FALSE(nine->image_count);
    EXPECT_FALSE(child_named(list, "Deep")->image_count);
    const auto quiet = child_named(list, "Quiet");
    EXPECT_FALSE(quiet->has_subfolders);
    // An unset optional never equals 0U, so this also proves that the count was completed.
    EXPECT_EQ(quiet->image_count, 0U);
    EXPECT_EQ(child_named(list, "Full")->image_count, 250U);
    EXPECT_FALSE(child_named(list, "Over")->image_count);
    EXPECT_FALSE(child_named(list, "Spread")->image_count);
    EXPECT_EQ(child_named(list, "Edge")->image_count, 250U);

    const auto json = child_folders_to_json(list);
    for (const auto& item : json) {
        std::vector<std::string> keys;
        // Keys are compared in output order, and that order is not alphabetical, so the JSON has
        // to keep insertion order. An unset image_count is left out altogether rather than written
        // as null or 0.
        for (const auto& [k, v] : item.items()) keys.push_back(k);
        if (item["name"] == "Nine")
            EXPECT_THAT(keys, ElementsAre("name", "path", "has_subfolders"));
        if (item["name"] == "Full")
            EXPECT_THAT(keys, ElementsAre("name", "path", "has_subfolders", "image_count"));
    }
}

TEST(ChildFolders, HidesSystemAndExportFoldersFollowsFolderLinksAndSortsByLowerCase) {
    const TempDir dir;
    const fs::path d = dir.path();
    for (const char* name :
         {"b", "A", "c", "$RECYCLE.BIN", ".Trash", "node_modules", "x.lrdata", "_Loai_Bo", "Out"})
        fs::create_directories(d / name);
    touch(d / "Out" / ".tavo_export_output");
    touch(d / "file.jpg");
    photos(dir.path() / "target_dir", "jpg", 1);
    fs::create_directories(d / "real");
    fs::create_symlink(d / "target_dir", d / "Linked");
    // A link to a file is not a folder and must stay out of the list, unlike the link to
    // target_dir above.
    fs::create_symlink(d / "file.jpg", d / "FileLink");
    // A decomposed name comes back composed.
    fs::create_directories(d / "Thu\xCC\x9B");

    // The blanks and the tab around the path are trimmed before the folder is opened.
    const auto list = list_child_folders("  " + d.string() + "\t");
    std::vector<std::string> names;
    for (const auto& c : list) names.push_back(c.name);
    // Plain byte order would put "Linked" before "b", because upper-case letters come first in
    // ASCII. Comparing lower-cased names gives b, c, Linked.
    EXPECT_THAT(names, ElementsAre("A", "b", "c", "Linked", "real", "target_dir", "Th\xC6\xB0"));
    // The photo is counted through the link, in target_dir.
    EXPECT_EQ(child_named(list, "Linked")->image_count, 1U);
    // The path keeps the name as the disk has it.
    EXPECT_EQ(child_named(list, "Th\xC6\xB0")->path, (d / "Thu\xCC\x9B").string());

    EXPECT_TRUE(list_child_folders((d / "missing").string()).empty());
}

// 3 photos at the top and 4 two levels down make 7; the skipped folder and logo.png add nothing.
// Unlike the quick count, this walk does not give up on deeper folders. A missing folder counts as
// 0.
TEST(CountFolderImages, CountsRecursivelyByTheWalkRules) {
    const TempDir dir;
    photos(dir.path(), "jpg", 3);
    photos(dir.path() / "a" / "b", "cr3", 4);
    photos(dir.path() / "_Thung_Rac", "jpg", 5);
    touch(dir.path() / "logo.png");
    EXPECT_EQ(count_folder_images(dir.path().string()), 7U);
    EXPECT_EQ(count_folder_images((dir.path() / "missing").string()), 0U);
}

// ---------------------------------------------------------------- volumes

TEST(VolumeUsageLabel, ShowsGigabytesBelowNineHundredElseTerabytes) {
    // From a total of 900 the total is shown in TB, and the used part joins it from 1000. The
    // divisor is 1000, not 1024: 1500 becomes 1.5 and rounds to 2 TB, while 1499 becomes 1 TB.
    // Used TB keep one decimal unless it is zero, so 1049 gives 1.049, then 1.0, shown as "1".
    // Halves round up, as 2500 gives 3 TB. A total of 0 gives an empty label.
    const struct {
        std::uint64_t used, total;
        const char* label;
    } cases[] = {
        {120, 465, "120/465 GB"},   {12, 465, "12/465 GB"},
        {512, 1863, "512 GB/2 TB"}, {1500, 1863, "1.5/2 TB"},
        {12, 899, "12/899 GB"},     {12, 931, "12 GB/1 TB"},
        {2000, 3725, "2/4 TB"},     {0, 0, ""},
        {5, 900, "5 GB/1 TB"},      {999, 1499, "999 GB/1 TB"},
        {1000, 1500, "1/2 TB"},     {1049, 2500, "1/3 TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(volume_usage_label(c.used, c.total), c.label) << c.used << "/" << c.total;
}

// Builds one line in the format of /proc/self/mountinfo, where the file system type and the source
// follow the lone "-".
std::string mount_line(int id, const std::string& point, const std::string& type,
                       const std::string& source) {
    std::string escaped;
    // Fields are separated by spaces, so the kernel writes a space inside a mount point as the
    // octal escape \040. The parser has to undo this to match the folder name on disk.
    for (char c : point) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    return fmt::format("{} 1 8:{} / {} rw,relatime shared:1 - {} {} rw\n", id, id, escaped, type,
                       source);
}

// Entries of volume_folders are listed even without a mount, as Stale shows, but entries of
// mount_folders need one, so "empty" is missing from the result. The network share, the hidden
// folder and "BACKUP TimeMachine" are left out too, the last although it is mounted from a local
// device.
TEST(SystemVolumes, ListsLocalMediaFirstThenTheSystemVolumeAtHome) {
    const TempDir dir;
    const fs::path media = dir.path() / "media" / "anna";
    const fs::path mnt = dir.path() / "mnt";
    for (const char* name : {"CARD", "BACKUP TimeMachine", "NAS", ".hidden", "Stale", "Alpha"})
        fs::create_directories(media / name);
    fs::create_directories(mnt / "data");
    fs::create_directories(mnt / "empty");
    constexpr std::uint64_t GiB = 1ULL << 30;

    VolumeSources sources;
    sources.mountinfo = mount_line(1, "/", "ext4", "/dev/sda1") +
                        mount_line(2, (media / "CARD").string(), "vfat", "/dev/sdb1") +
                        mount_line(3, (media / "NAS").string(), "nfs4", "nas:/x") +
                        mount_line(4, (media / "Alpha").string(), "exfat", "/dev/sdc1") +
                        mount_line(5, (mnt / "data").string(), "ext4", "/dev/sdd1") +
                        mount_line(6, (media / "BACKUP TimeMachine").string(), "ext4", "/dev/x");
    std::vector<std::string> asked;
    // Stands in for the system's size query and records each mount point asked about. MountSpace
    // takes the total first and the free space second, so "/" has 465 - 345 = 120 GiB used. An
    // empty answer, as for data, does not remove the volume from the list.
    sources.space = [&](const std::string& point) -> std::optional<MountSpace> {
        asked.push_back(point);
        if (point == "/") return MountSpace{465 * GiB, 345 * GiB};
        if (point == (media / "CARD").string()) return MountSpace{64 * GiB, 63 * GiB};
        if (point == (media / "Alpha").string()) return MountSpace{1863 * GiB, 363 * GiB};
        return std::nullopt;
    };
    sources.volume_folders = {media.string()};
    sources.mount_folders = {mnt.string()};
    sources.system_name = "host";
    sources.home = "/home/anna";

    const auto volumes = list_system_volumes(sources);
    std::vector<std::string> names;
    for (const auto& v : volumes) names.push_back(v.name);
    // Names are sorted within the media folder, the mount folder's entries follow, and the system
    // volume comes last.
    EXPECT_THAT(names, ElementsAre("Alpha", "CARD", "Stale", "data", "host"));
    EXPECT_EQ(volumes[0].usage_label, "1.5/2 TB");
    EXPECT_EQ(volumes[1].path, (media / "CARD").string());
    EXPECT_EQ(volumes[1].used_gb, 1U);
    EXPECT_EQ(volumes[1].total_gb, 64U);
    EXPECT_EQ(volumes[1].usage_label, "1/64 GB");
    EXPECT_TRUE(volumes[1].is_removable);
    // A folder without a mount is still offered, with nothing known of its size.
    EXPECT_EQ(volumes[2].total_gb, 0U);
    EXPECT_EQ(volumes[2].usage_label, "");
    const auto& system = volumes.back();
    // The system volume opens at the home folder, but its size is the one reported for "/".
    EXPECT_EQ(system.path, "/home/anna");
    EXPECT_FALSE(system.is_removable);
    EXPECT_EQ(system.usage_label, "120/465 GB");
    // The network share is never asked for its size (a dead server would hang the call).
    EXPECT_EQ(std::count(asked.begin(), asked.end(), (media / "NAS").string()), 0);

    const auto json = volumes_to_json(volumes);
    std::vector<std::string> keys;
    for (const auto& [k, v] : json[0].items()) keys.push_back(k);
    EXPECT_THAT(keys,
                ElementsAre("name", "path", "used_gb", "total_gb", "usage_label", "is_removable"));
}

// With no mount table text the entries of volume_folders still appear. The missing folder
// contributes nothing, which leaves CARD and the system volume.
TEST(SystemVolumes, WithoutAMountTableEveryEntryIsListedWithZeros) {
    const TempDir dir;
    fs::create_directories(dir.path() / "CARD");
    VolumeSources sources;
    sources.volume_folders = {dir.path().string(), (dir.path() / "missing").string()};
    sources.system_name = "host";
    sources.home = "/root";
    const auto volumes = list_system_volumes(sources);
    ASSERT_EQ(volumes.size(), 2U);
    EXPECT_EQ(volumes[0].name, "CARD");
    EXPECT_EQ(volumes[0].total_gb, 0U);
    EXPECT_EQ(volumes[1].name, "host");
}

// Reads the real machine, so it checks only what does not depend on attached media: the last entry
// is the system volume, not removable and with a size above zero.
TEST(SystemVolumes, TheMachinesOwnSourcesGiveASystemVolume) {
    const auto volumes = list_system_volumes(system_volume_sources());
    ASSERT_FALSE(volumes.empty());
    EXPECT_FALSE(volumes.back().is_removable);
    EXPECT_GT(volumes.back().total_gb, 0U);
}

// ---------------------------------------------------------------- through the commands

TEST(BrowsingCommands, AnswerThePagesShapesAndOpenTheTreesRootToPreviews) {
    auto app = std::make_shared<testing::FakeApp>();
    const auto state = register_desktop_states(app->states(), /*start_threads=*/false);
    const TempDir dir;
    const fs::path root = dir.path() / "Shoot";
    photos(root / "Day1", "jpg", 2);
    photos(root / "Day1" / "Sub", "cr3", 1);

    // Each command has its own argument key: rootPath here, dirPath for the children and
    // folderPath for the count.
    const auto tree =
        testing::call(app, "get_folder_tree", nlohmann::json{{"rootPath", root.string()}});
    ASSERT_TRUE(tree->outcome.ok()) << tree->text();
    // Comparing dumped text also fixes the key order and the number format: total_mb must stay a
    // floating-point value, because an integer zero would print as 0 instead of 0.0. Counts cover
    // only a folder's direct files, so the root shows 0 and Day1 shows 2, without the RAW file in
    // Sub.
    EXPECT_EQ(tree->outcome->dump(),
              nlohmann::ordered_json::array({{{"name", "Shoot"},
                                              {"path", root.string()},
                                              {"kind", "root"},
                                              {"photo_count", 0},
                                              {"raw_count", 0},
                                              {"jpeg_count", 0},
                                              {"total_mb", 0.0}},
                                             {{"name", "Day1"},
                                              {"path", (root / "Day1").string()},
                                              {"kind", "subfolder"},
                                              {"photo_count", 2},
                                              {"raw_count", 0},
                                              {"jpeg_count", 2},
                                              {"total_mb", 0.0}}})
                  .dump());
    // The tree command granted the root, and that covers files deeper inside it. Nothing else in
    // this test grants the folder.
    EXPECT_TRUE(resolve_allowed_photo_path(state->granted_folders, root / "Day1" / "IMG_0000.jpg"));

    const auto children =
        testing::call(app, "list_directory_children", nlohmann::json{{"dirPath", root.string()}});
    // Here the count includes the subfolder: 2 photos in Day1 and 1 in Sub give 3, where the tree
    // reported 2 for the same folder.
    EXPECT_EQ(children->outcome->dump(),
              nlohmann::ordered_json::array({{{"name", "Day1"},
                                              {"path", (root / "Day1").string()},
                                              {"has_subfolders", true},
                                              {"image_count", 3}}})
                  .dump());
    const auto count =
        testing::call(app, "count_folder_images", nlohmann::json{{"folderPath", root.string()}});
    EXPECT_EQ(count->outcome->dump(), "3");
    const auto volumes = testing::call(app, "list_system_volumes");
    ASSERT_TRUE(volumes->outcome.ok());
    EXPECT_TRUE(volumes->outcome->is_array());
    EXPECT_FALSE(volumes->outcome->empty());

    // Leaving out a required argument must produce an error text that names the missing key, not
    // an empty list.
    const auto missing = testing::call(app, "list_directory_children", nlohmann::json::object());
    EXPECT_THAT(missing->text(), ::testing::HasSubstr("missing required key dirPath"));
}

}  // namespace
}  // namespace tavo::desktop
