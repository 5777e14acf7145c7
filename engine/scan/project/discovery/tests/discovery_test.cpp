/*
 * Runs discovery on real folders and a real database and checks the two lists it returns, the rows
 * it leaves, the lines it logs and the SQL it sends. The usual course is a first discover() that
 * fills the tables, mark_scanned() to make the photos count as finished, a change on disk or in
 * the rows, and a second discover() whose reaction is tested. A photo left at status 0 would be
 * handed to the scan again, so the marking step decides which list it lands in. Log captures and
 * statement traces show nothing from before they were made, so they are set up just ahead of the
 * run they observe.
 */
#include "engine/scan/project/discovery/discovery.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/scan/fs.hpp"
#include "engine/scan/project/discovery/persistence.hpp"
#include "engine/scan/project/discovery/tests/discovery_fixtures.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "os/quarantine.hpp"
#include "query/files.hpp"

namespace tavo::engine::scan::project::discovery {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using data::FileType;
using query::testing::lit;
using query::testing::parameter_count;
using query::testing::uid;
using scan::testing::HandleTrace;
using testing::DiscoveryHarness;
using ::testing::HasSubstr;

// An asset of a list as (path relative to the folder, status, files as "name:type").
struct Seen {
    std::string path;
    std::int64_t status;
    std::vector<std::string> files;
    // Lets a whole vector of expected assets be compared in one EXPECT_EQ.
    friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest prints a Seen through this operator when a comparison fails, for example as "A (0):
// A.CR2:1 A.JPG:2".
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << s.path << " (" << s.status << "):";
    for (const auto& f : s.files) os << " " << f;
    return os;
}

// Turns discovery's groups into values that can be written down in a test: ids and times are left
// out, and paths lose the temporary root, so <root>/day2/A becomes day2/A. lexically_relative
// works on the text alone, so a path need not exist on disk.
std::vector<Seen> seen(const fs::path& root, const std::vector<AssetGroup>& groups) {
    std::vector<Seen> out;
    for (const auto& g : groups) {
        Seen s{
            fs::path(g.asset.path).lexically_relative(root).string(), g.asset.status.to_i32(), {}};
        for (const auto& f : g.files)
            s.files.push_back(fmt::format(
                "{}:{}", fs::path(f.path).lexically_relative(root).string(), f.file_type.code()));
        // Files and assets are both sorted, so a test does not depend on the order in which the
        // folder was walked. The order is by bytes, which puts A.CR2 before A.cr2.
        std::sort(s.files.begin(), s.files.end());
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const Seen& a, const Seen& b) { return a.path < b.path; });
    return out;
}

// `path` is the asset's full path, which has no extension. The reference points into `groups`, so
// the list must outlive it; an absent asset throws, which fails the test at once.
const AssetGroup& find(const std::vector<AssetGroup>& groups, const std::string& path) {
    for (const auto& g : groups)
        if (g.asset.path == path) return g;
    throw std::runtime_error("no asset " + path);
}

// Builds the row of a styled render. The style id in the last field is what sets it apart from a
// source file or a preview, whose rows leave that field empty; uid(40) is just an arbitrary style.
data::File render(const base::Uuid& asset, const std::string& path) {
    return data::File{base::Uuid::new_v4(), asset,        path,   FileType::JPEG,
                      std::nullopt,         std::nullopt, uid(40)};
}

// The statement that opened the one transaction holding every statement that starts with
// one of `prefixes`; empty when they are not all inside one.
std::string transaction_of(const std::vector<std::string>& statements,
                           std::initializer_list<std::string_view> prefixes) {
    const auto matches = [&](const std::string& s) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](std::string_view prefix) { return s.starts_with(prefix); });
    };
    // `open` is the BEGIN text of the transaction now running, and `found` that of the transaction
    // in which a match was met. For BEGIN IMMEDIATE, DELETE FROM files, COMMIT the answer is
    // "BEGIN IMMEDIATE", which tells the caller the kind of transaction as well.
    std::string open;
    std::string found;
    bool seen_any = false;
    bool inside = false;
    for (const auto& s : statements) {
        if (s.starts_with("BEGIN")) {
            open = s;
            inside = false;
        } else if (s.starts_with("COMMIT") || s.starts_with("ROLLBACK")) {
            if (inside) return found;
            // Emptying `open` makes a match that follows, before another BEGIN, count as outside a
            // transaction.
            open.clear();
        } else if (matches(s)) {
            // With no BEGIN in force the statement was a commit of its own, which the empty answer
            // reports.
            if (open.empty() || (seen_any && !inside)) return "";
            seen_any = inside = true;
            found = open;
        }
    }
    // Also reached when nothing matched, so a wrong prefix fails the comparison in the test and
    // does not pass unseen.
    return "";
}

TEST(Discovery, GroupsTheWalkedFilesIntoNewAssets) {
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::vector<Seen> assets;
    };
    // The number after the colon is the file type's code: 1 for the RAW files here, 2 for JPEG, 3
    // for the sidecars and 4 for HEIC. notes.txt appears in no expected asset, since its type is
    // not one discovery takes. The case with A.cr2 and A.CR2 needs a file system that tells the
    // two names apart.
    const std::vector<Case> cases = {
        {"raw, jpeg and sidecar are one asset",
         {"A.CR2", "A.JPG", "A.XMP"},
         {{"A", 0, {"A.CR2:1", "A.JPG:2", "A.XMP:3"}}}},
        {"a sidecar of the full name is an asset of its own",
         {"A.CR3", "A.CR3.xmp"},
         {{"A", 0, {"A.CR3:1"}}, {"A.CR3", 0, {"A.CR3.xmp:3"}}}},
        {"extensions differing in case stay one asset",
         {"A.cr2", "A.CR2"},
         {{"A", 0, {"A.CR2:1", "A.cr2:1"}}}},
        {"the same name in two folders is two assets, hidden files count",
         {"A.HEIC", "day2/A.HEIC", "._A.JPG", "notes.txt"},
         {{"._A", 0, {"._A.JPG:2"}}, {"A", 0, {"A.HEIC:4"}}, {"day2/A", 0, {"day2/A.HEIC:4"}}}},
    };
    for (const auto& c : cases) {
        // A fresh database and folder for each case, so that rows of the case before cannot turn
        // new assets into known ones.
        DiscoveryHarness h;
        for (const auto& f : c.files) h.folder.add(f);
        auto lists = h.discover();
        ASSERT_TRUE(lists.ok()) << c.name << ": " << lists.error().chain();
        EXPECT_TRUE(lists->unchanged.empty()) << c.name;
        EXPECT_EQ(seen(h.folder.path(), lists->write), c.assets) << c.name;
        // Checks what Seen leaves out: the links between rows, and that discovery itself reads no
        // metadata and computes no hash.
        for (const auto& g : lists->write) {
            EXPECT_EQ(g.asset.project_id, uid(1));
            EXPECT_FALSE(g.asset.rotation || g.asset.capture_time || g.asset.rating) << c.name;
            for (const auto& f : g.files) {
                EXPECT_EQ(f.asset_id, g.asset.id);
                EXPECT_FALSE(f.style_id || f.hash);
            }
        }
        // Written back: one row per asset with status 0, one per file.
        EXPECT_EQ(h.asset_rows().size(), c.assets.size()) << c.name;
        // The file rows are counted over all assets of the case, so a file stored twice or dropped
        // would show even if the number of assets is right.
        std::size_t files = 0;
        for (const auto& a : c.assets) files += a.files.size();
        EXPECT_EQ(h.file_rows().size(), files) << c.name;
    }
}

// Discovery compares the modification time on disk with the stored one. A store that cut the
// nanoseconds off would make every file look changed on the second run and send the whole project
// back to the scan.
TEST(Discovery, RescanningAnUnchangedScannedFolderKeepsEveryAssetAsItWas) {
    DiscoveryHarness h;
    h.folder.add("IMG_0001.CR2");
    h.folder.add("IMG_0001.JPG");
    // One nanosecond past a full second is the hard case for the text form: the fraction must be
    // padded to nine digits, .000000001, to be read back as the same time.
    h.folder.add("IMG_0002.CR2", testing::kSeconds + 1, 1);
    ASSERT_TRUE(h.discover().ok());
    // The modification time is stored to the nanosecond.
    EXPECT_EQ(h.db.text(fmt::format("SELECT modified FROM files WHERE path = '{}'",
                                    h.folder.at("IMG_0001.CR2"))),
              "2023-11-14 22:13:20.123456789");
    EXPECT_EQ(h.db.text(fmt::format("SELECT modified FROM files WHERE path = '{}'",
                                    h.folder.at("IMG_0002.CR2"))),
              "2023-11-14 22:13:21.000000001");
    // Without this both photos would still have status 0, and the second run would return them in
    // the write list.
    h.mark_scanned();

    base::log::ScopedCapture capture;
    auto lists = h.discover();
    ASSERT_TRUE(lists.ok()) << lists.error().chain();
    EXPECT_TRUE(lists->write.empty());
    EXPECT_EQ(lists->unchanged.size(), 2u);
    for (const auto& g : lists->unchanged) EXPECT_EQ(g.asset.status, data::AssetStatus::COMPLETE);
    EXPECT_TRUE(capture->contains(
        Level::Info, "Got 0 new assets and 0 new files for project " + uid(1).to_simple()));
    EXPECT_TRUE(capture->contains(Level::Info, "found 0/2 assets"));
    EXPECT_TRUE(capture->contains(Level::Info, "Completed initial project discovery in "));
    EXPECT_TRUE(
        capture->contains(Level::Info, "batch deleting 0 files, here are the first 5 or less: []"));
    EXPECT_TRUE(capture->contains(Level::Info,
                                  "batch deleting 0 assets, here are the first 5 or less: []"));
    // Status 7 in the rows shows that the run did not reset finished work.
    EXPECT_EQ(h.asset_rows(), (std::vector<std::pair<std::string, std::int64_t>>{
                                  {h.folder.at("IMG_0001"), 7}, {h.folder.at("IMG_0002"), 7}}));
}

// Three photos take three ways through the second run: A has a newer file, B is untouched and C
// gains a file. A and C go back to the scan with status 0, while B keeps status 7. The styled
// renders of A were made from the old pixels, so their rows go; B's render stays.
TEST(Discovery, AChangedFileSendsItsAssetBackAndDropsItsStyledRenders) {
    DiscoveryHarness h;
    h.folder.add("A.CR2");
    h.folder.add("B.CR2");
    h.folder.add("C.CR2");
    ASSERT_TRUE(h.discover().ok());
    h.mark_scanned();
    // The stored groups are keyed by the full path without extension, which gives the ids needed
    // to attach renders to A and B.
    auto stored = assets_in_project(h.project, h.services.pool);
    ASSERT_TRUE(stored.ok());
    const auto a = stored->by_path.at(h.folder.at("A")).asset.id;
    const auto b = stored->by_path.at(h.folder.at("B")).asset.id;

    // Renders of A: one in the engine's render folder, one elsewhere; B keeps one render
    // and lost another by hand.
    db::testing::TempDir renders;
    // Discovery removes a render from disk only when it lies under one of these roots. The first
    // run had none set, which made no difference as no render existed yet.
    h.services.render_roots = {renders.path()};
    const std::string ours = renders.file("a-ours.jpg");
    // Beside the project folder, so it is neither walked as a photo nor inside the render root.
    const std::string foreign = (h.folder.path().parent_path() / "a-foreign.jpg").string();
    const std::string kept = renders.file("b-kept.jpg");
    // Three of the four renders get a file; b-gone.jpg will have a row and nothing on disk.
    for (const auto& p : {ours, foreign, kept}) std::ofstream(p) << "x";
    for (const auto& f : {render(a, ours), render(a, foreign), render(b, kept),
                          render(b, renders.file("b-gone.jpg"))})
        ASSERT_TRUE(query::files::insert_file_query(*h.db.conn(), f).ok());

    // The file is still empty and has the same name, so the modification time alone marks it as
    // changed.
    h.folder.touch("A.CR2", testing::kSeconds + 60, 0);
    h.folder.add("C.JPG");  // a new file joins C
    base::log::ScopedCapture capture;
    auto lists = h.discover();
    ASSERT_TRUE(lists.ok()) << lists.error().chain();
    // A comes back without its two renders, and C with both its old and its new file, so the scan
    // gets the complete photo and not just the addition.
    EXPECT_EQ(seen(h.folder.path(), lists->write),
              (std::vector<Seen>{{"A", 0, {"A.CR2:1"}}, {"C", 0, {"C.CR2:1", "C.JPG:2"}}}));
    ASSERT_EQ(lists->unchanged.size(), 1u);
    EXPECT_EQ(lists->unchanged[0].asset.status, data::AssetStatus::COMPLETE);
    ASSERT_EQ(lists->unchanged[0].files.size(), 2u);  // its source and the render still there

    EXPECT_TRUE(capture->contains(
        Level::Info,
        "Deleting 2 styled render(s) of changed sources for project " + uid(1).to_simple()));
    EXPECT_TRUE(capture->contains(Level::Debug, "Adding new file " + h.folder.at("C.JPG")));
    // Both rows of A's renders are deleted, but what happens on disk depends on the folder: the
    // engine's own file is removed, the other is left and named in a warning.
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(foreign));  // not the engine's file: only its row goes
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to remove stale styled render " + foreign));
    // A render that was removed by hand is an ordinary event: its row goes without a warning.
    EXPECT_FALSE(capture->contains(Level::Warn, "b-gone"));
    std::vector<std::string> files{h.folder.at("A.CR2"), h.folder.at("B.CR2"), h.folder.at("C.CR2"),
                                   h.folder.at("C.JPG"), kept};
    // `kept` lies in another temporary directory whose name is not known beforehand, so its place
    // among the sorted rows has to be worked out here.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(h.file_rows(), files);
    EXPECT_EQ(h.asset_rows(),
              (std::vector<std::pair<std::string, std::int64_t>>{
                  {h.folder.at("A"), 0}, {h.folder.at("B"), 7}, {h.folder.at("C"), 0}}));
}

// The previews the engine renders into its cache folder are never walked: they stay files
// of their photo while they are on disk, and one the cache let go of leaves without
// sending its photo's metadata to be read again.
TEST(Discovery, PreviewsInTheEnginesCacheStayFilesOfTheirPhoto) {
    DiscoveryHarness h;
    h.folder.add("A.CR2");
    h.folder.add("B.CR2");
    ASSERT_TRUE(h.discover().ok());
    h.mark_scanned();
    auto stored = assets_in_project(h.project, h.services.pool);
    ASSERT_TRUE(stored.ok());
    const auto a = stored->by_path.at(h.folder.at("A")).asset.id;
    const auto b = stored->by_path.at(h.folder.at("B")).asset.id;

    db::testing::TempDir cache;
    // Rows whose path lies under a preview root are judged by whether the file exists, because the
    // walk of the project folder can never meet them.
    h.services.preview_roots = {cache.path()};
    const std::string a_preview = cache.file(a.to_hyphenated() + ".jpg");
    const std::string b_preview = cache.file(b.to_hyphenated() + ".jpg");
    std::ofstream(a_preview) << "x";  // B's preview was evicted from the cache
    // Both photos get a preview row, though only A's preview has a file.
    for (const auto& [id, path] : {std::pair{a, a_preview}, std::pair{b, b_preview}}) {
        const data::File preview{base::Uuid::new_v4(), id,           path,
                                 data::FileType::JPEG, std::nullopt, std::nullopt,
                                 std::nullopt};
        ASSERT_TRUE(query::files::insert_file_query(*h.db.conn(), preview).ok());
    }

    // The first pass drops the row of B's evicted preview. The second starts from that result and
    // must change nothing more, which shows that the loss did not leave B marked for another scan.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        auto lists = h.discover();
        ASSERT_TRUE(lists.ok()) << lists.error().chain();
        EXPECT_TRUE(lists->write.empty());
        ASSERT_EQ(lists->unchanged.size(), 2u);
        std::vector<std::string> files{h.folder.at("A.CR2"), h.folder.at("B.CR2"), a_preview};
        std::sort(files.begin(), files.end());
        EXPECT_EQ(h.file_rows(), files);
        // Losing a preview leaves B at status 7, unlike losing a source JPEG, which clears the
        // metadata that was read.
        EXPECT_EQ(h.asset_rows(), (std::vector<std::pair<std::string, std::int64_t>>{
                                      {h.folder.at("A"), 7}, {h.folder.at("B"), 7}}));
    }

    // Outside the cache folder the same row is a file the walk must find.
    h.services.preview_roots.clear();
    // A's preview is still on disk, yet its row goes now: with no preview root set, a stored file
    // that the walk did not meet counts as gone.
    ASSERT_TRUE(h.discover().ok());
    EXPECT_EQ(h.file_rows(),
              (std::vector<std::string>{h.folder.at("A.CR2"), h.folder.at("B.CR2")}));
}

// Calls the deletion step directly, with a render whose row exists but whose file was never
// created. The goal of the step is already reached on disk, so the row is deleted and nothing is
// warned about.
TEST(Discovery, StaleRendersAlreadyGoneAreSkippedQuietly) {
    DiscoveryHarness h;
    h.folder.add("A.CR2");
    auto lists = h.discover();
    ASSERT_TRUE(lists.ok());
    // The folder holds one photo, so the first entry is that photo.
    const auto a = lists->write[0].asset.id;
    db::testing::TempDir renders;
    const std::vector<fs::path> roots{renders.path()};
    const auto gone = render(a, renders.file("gone.jpg"));
    ASSERT_TRUE(query::files::insert_file_query(*h.db.conn(), gone).ok());

    base::log::ScopedCapture capture;
    ASSERT_TRUE(delete_stale_styled_renders(h.project, h.services.pool, {gone}, roots).ok());
    EXPECT_EQ(capture->count(Level::Warn), 0u);
    EXPECT_EQ(h.file_rows(), std::vector<std::string>{h.folder.at("A.CR2")});
    // Nothing to delete: no statement, no log.
    capture->clear();
    ASSERT_TRUE(delete_stale_styled_renders(h.project, h.services.pool, {}, roots).ok());
    // No record at all, not even the informational line that reports how many renders are deleted.
    EXPECT_TRUE(capture->records().empty());
}

// A loses both its files and with them its reason to exist, so its row, its file rows and its
// duplicate group must all go. B survives but was in a group with A, and clients learn of the
// ended group through one event.
TEST(Discovery, AVanishedPhotoIsDeletedAndItsDuplicateGroupAnnounced) {
    DiscoveryHarness h;
    for (const auto& f : {"A.CR2", "A.JPG", "B.CR2", "C.CR2"}) h.folder.add(f);
    auto first = h.discover();
    ASSERT_TRUE(first.ok());
    // The ids are taken from the first run, because after the second A is in no list and no table.
    const auto a = find(first->write, h.folder.at("A")).asset.id;
    const auto b = find(first->write, h.folder.at("B")).asset.id;
    h.mark_scanned();
    // A and B form one group with A as its primary. The ids are stored as blobs, hence the x'...'
    // literals made from their hex form.
    h.db.exec(
        fmt::format("INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
                    "is_primary) VALUES ({0}, {1}, x'{2}', 1), ({0}, {1}, x'{3}', 0)",
                    lit(90), lit(1), a.to_simple(), b.to_simple()));
    (void)h.events();

    h.folder.remove("A.CR2");
    h.folder.remove("A.JPG");
    // Declared outside the block because the trace must last through the discovery, while the
    // borrowed connection has to return to the pool at the end of the block for discovery to
    // obtain it.
    std::optional<HandleTrace> trace;
    {
        // The one connection the test does not hold is the one discovery gets.
        auto conn = h.db.pool().get();
        ASSERT_TRUE(conn.ok());
        trace.emplace(conn->handle());
    }
    base::log::ScopedCapture capture;
    auto lists = h.discover();
    ASSERT_TRUE(lists.ok()) << lists.error().chain();
    // The photo and its files go in one commit: no listing finds it without them.
    EXPECT_EQ(
        transaction_of(trace->starting_with(""), {"DELETE FROM files", "DELETE FROM `assets`"}),
        "BEGIN IMMEDIATE");
    EXPECT_EQ(trace->starting_with("DELETE FROM `assets`").size(), 1u);
    EXPECT_TRUE(lists->write.empty());
    // B and C were not touched on disk. That B's group ended is no reason to scan it again.
    EXPECT_EQ(lists->unchanged.size(), 2u);
    EXPECT_EQ(h.asset_rows(), (std::vector<std::pair<std::string, std::int64_t>>{
                                  {h.folder.at("B"), 7}, {h.folder.at("C"), 7}}));
    EXPECT_EQ(h.file_rows(),
              (std::vector<std::string>{h.folder.at("B.CR2"), h.folder.at("C.CR2")}));
    // The group had two members, so the loss of A leaves no duplicate; B's membership row goes
    // too.
    EXPECT_EQ(h.db.integer("SELECT COUNT(*) FROM duplicate_group_assets"), 0);
    EXPECT_TRUE(capture->contains(Level::Info, "batch deleting 2 files"));
    EXPECT_TRUE(capture->contains(Level::Info, "batch deleting 1 assets"));

    const auto events = h.events();
    // The earlier events were drained before the removal, so this count covers the second run
    // alone. The document must name the project and both members, including the one that no longer
    // exists.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "duplicate_group_deleted");
    EXPECT_THAT(events[0].second, HasSubstr("\"type\":\"duplicate_group\""));
    EXPECT_THAT(events[0].second, HasSubstr(uid(1).to_simple()));
    EXPECT_THAT(events[0].second, HasSubstr(a.to_simple()));
    EXPECT_THAT(events[0].second, HasSubstr(b.to_simple()));
}

// The metadata read earlier may have come from the JPEG that is now gone, so it cannot be kept
// beside the RAW. Only the values and the mark of the metadata stage are cleared; the results of
// other stages remain.
TEST(Discovery, ALostJpegBesideAKeptRawClearsTheReadMetadata) {
    DiscoveryHarness h;
    h.folder.add("A.CR2");
    h.folder.add("A.JPG");
    ASSERT_TRUE(h.discover().ok());
    // Status 23 is binary 10111. Clearing its lowest bit, METADATAREAD, leaves 10110, which is 22
    // or 0x16, the value expected below.
    h.db.exec(
        "UPDATE assets SET status = 23, capture_time = '2024-06-01 10:00:00', color = 'red', "
        "rating = 4, rotation = 6, tagged = 1, hide = 0, model = 'R5', serial = '42', lens = "
        "'85', iso = 400, pseudo_index = 0");

    h.folder.remove("A.JPG");
    auto lists = h.discover();
    ASSERT_TRUE(lists.ok()) << lists.error().chain();
    // The remaining RAW did not change, so the photo is returned in the unchanged list even though
    // its metadata mark is cleared.
    ASSERT_EQ(lists->unchanged.size(), 1u);
    const data::Asset& asset = lists->unchanged[0].asset;
    // METADATAREAD goes, the other stages and the upload mark stay.
    EXPECT_EQ(asset.status.bits(), 0x16u);
    EXPECT_FALSE(asset.capture_time || asset.color || asset.rating || asset.rotation ||
                 asset.tagged || asset.hide || asset.model || asset.serial || asset.lens ||
                 asset.iso);
    EXPECT_EQ(h.file_rows(), std::vector<std::string>{h.folder.at("A.CR2")});
    // quote() turns a NULL into the text NULL, so a cleared column can be told from an empty
    // string. pseudo_index is not among the cleared values and stays 0.
    EXPECT_EQ(h.db.text("SELECT printf('%d|%s|%s|%s|%s|%s', status, quote(capture_time), "
                        "quote(rotation), quote(rating), quote(model), quote(pseudo_index)) "
                        "FROM assets"),
              "22|NULL|NULL|NULL|NULL|0");
}

// Discovery writes every photo back from the rows it read; what the user stored after that
// read (a rating given while a rescan runs) must not be written over. The user's write
// lands in the window itself: a trigger makes it when discovery deletes the file row of a
// lost JPEG, after the read and before the write-back.
TEST(Discovery, WhatTheUserSetWhileDiscoveryRanIsNotWrittenOver) {
    // The user columns as quote() gives them: color, rating, rotation, tagged, hide.
    const std::string stored = "'red'|3|6|1|0";
    struct Case {
        const char* name;
        const char* photo;
        bool loses_jpeg;   // discovery clears what it read from the files
        const char* user;  // the user's assignments, or none
        std::string after;
    };
    // The starting values are the same for all four photos. C and D both lose their JPEG and
    // differ just in the user's write, so the pair shows that clearing applies to a value only
    // while it is still the one discovery read.
    const std::vector<Case> cases = {
        {"a value the user changed is kept", "A", false,
         "color = 'blue', rating = 5, rotation = 8, tagged = 0, hide = 1", "'blue'|5|8|0|1"},
        {"a value the user cleared stays cleared", "B", false,
         "color = NULL, rating = NULL, rotation = NULL, tagged = NULL, hide = NULL",
         "NULL|NULL|NULL|NULL|NULL"},
        {"a value the user changed is kept when the photo lost its JPEG", "C", true,
         "color = 'blue', rating = 5, rotation = 8, tagged = 0, hide = 1", "'blue'|5|8|0|1"},
        {"an untouched photo that lost its JPEG is cleared", "D", true, nullptr,
         "NULL|NULL|NULL|NULL|NULL"},
    };
    // All four photos share one harness and one discovery, since a single trigger makes all of the
    // user's writes.
    DiscoveryHarness h;
    for (const auto& c : cases) {
        h.folder.add(std::string(c.photo) + ".CR2");
        h.folder.add(std::string(c.photo) + ".JPG");
    }
    ASSERT_TRUE(h.discover().ok());
    h.mark_scanned();
    h.db.exec("UPDATE assets SET color = 'red', rating = 3, rotation = 6, tagged = 1, hide = 0");
    const auto user_columns = [&](const Case& c) {
        return h.db.text(fmt::format(
            "SELECT printf('%s|%s|%s|%s|%s', quote(color), quote(rating), quote(rotation), "
            "quote(tagged), quote(hide)) FROM assets WHERE path = '{}'",
            h.folder.at(c.photo)));
    };
    // Confirms that the starting text has the form the cases are written in; otherwise a later
    // mismatch could be a matter of formatting.
    ASSERT_EQ(user_columns(cases[0]), stored);

    std::string user_writes;
    std::string first_lost;
    for (const auto& c : cases) {
        // D has no assignments and adds no statement. Each statement ends in a semicolon because
        // the trigger's body is made of them.
        if (c.user != nullptr)
            user_writes += fmt::format("UPDATE assets SET {} WHERE path = '{}'; ", c.user,
                                       h.folder.at(c.photo));
        if (c.loses_jpeg) {
            const std::string jpeg = std::string(c.photo) + ".JPG";
            // The trigger needs one delete that is certain to happen. The first case that loses
            // its JPEG is C, so the deletion of C.JPG sets it off.
            if (first_lost.empty()) first_lost = h.folder.at(jpeg);
            h.folder.remove(jpeg);
        }
    }
    // The WHEN clause ties the trigger to that one path, so it fires a single time, even though
    // D.JPG is deleted as well. It changes A and B too, which lose no file themselves, so their
    // write-back meets newer values than were read.
    h.db.exec(
        fmt::format("CREATE TRIGGER user_rates AFTER DELETE ON files WHEN OLD.path = '{}' "
                    "BEGIN {}END",
                    first_lost, user_writes));

    auto lists = h.discover();
    ASSERT_TRUE(lists.ok()) << lists.error().chain();
    // Losing a JPEG or having a rating changed sends none of the four back to the scan.
    EXPECT_EQ(lists->unchanged.size(), cases.size());
    for (const auto& c : cases) EXPECT_EQ(user_columns(c), c.after) << c.name;
}

// The write-back as statements: the outdated files 200 to a DELETE, the assets upserted in
// one immediate transaction with the full statement, the files replaced in another.
TEST(Discovery, WritesInBatchesAndSingleTransactions) {
    // Two real photos give two upserts, and 450 file rows without files behind them give more
    // deletes than one batch can take.
    DiscoveryHarness h;
    h.folder.add("A.CR2");
    h.folder.add("B.CR2");
    ASSERT_TRUE(h.discover().ok());
    auto stored = assets_in_project(h.project, h.services.pool);
    ASSERT_TRUE(stored.ok());
    const auto a = stored->by_path.at(h.folder.at("A")).asset.id;
    std::vector<data::File> gone;
    // All of them belong to A and are never created on disk, so the next walk cannot find them and
    // they count as outdated.
    for (int i = 0; i < 450; ++i)
        gone.push_back({base::Uuid::new_v4(), a, h.folder.at(fmt::format("A-{}.JPG", i)),
                        FileType::JPEG, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(query::files::insert_files(*h.db.conn(), gone).ok());

    // Started after the first discovery and the bulk insert, so the statements counted below come
    // from the second run alone.
    std::optional<HandleTrace> trace;
    {
        // The one connection the test does not hold is the one discovery gets.
        auto conn = h.db.pool().get();
        ASSERT_TRUE(conn.ok());
        trace.emplace(conn->handle());
    }
    auto lists = h.discover();
    ASSERT_TRUE(lists.ok()) << lists.error().chain();
    const auto deletes = trace->starting_with("DELETE FROM files");
    // 450 files at 200 to a statement make 200, 200 and 50. Counting the bound parameters shows
    // the batch size, as each file in a batch has one.
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_EQ(parameter_count(deletes[0]), 200u);
    EXPECT_EQ(parameter_count(deletes[1]), 200u);
    EXPECT_EQ(parameter_count(deletes[2]), 50u);
    EXPECT_TRUE(trace->starting_with("DELETE FROM assets").empty());

    // Both photos were read: their user columns are written only where unchanged since, and
    // their status keeps the upload bits set since.
    const std::string upsert =
        "INSERT INTO assets (id, project_id, status, path, capture_time, color, rating, "
        "rotation, tagged, hide, model, serial, lens, pseudo_index) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET `status` = ? | (`status` & ?), "
        "`path` = ?, `capture_time` = ?, `color` = CASE WHEN `color` IS ? THEN ? ELSE `color` END, "
        "`rating` = CASE WHEN `rating` IS ? THEN ? ELSE `rating` END, `rotation` = CASE WHEN "
        "`rotation` IS ? THEN ? ELSE `rotation` END, `tagged` = CASE WHEN `tagged` IS ? THEN ? "
        "ELSE `tagged` END, `hide` = CASE WHEN `hide` IS ? THEN ? ELSE `hide` END, `model` = ?, "
        "`serial` = ?, `lens` = ?, `pseudo_index` = ?";
    // The same text for both photos. A user column is compared by IS, not =, because NULL = NULL
    // is not true in SQL: with =, a colour that was empty at the read and is still empty would
    // never take its new value.
    EXPECT_EQ(trace->starting_with("INSERT INTO assets"),
              (std::vector<std::string>{upsert, upsert}));
    EXPECT_EQ(trace->starting_with("REPLACE INTO").size(), 2u);
    // A photo's row and its files' rows are one commit, as are the deletes of the files that
    // went: no listing in between finds a photo without its files.
    const auto statements = trace->starting_with("");
    // Both prefixes are asked for together, so the answer is non-empty only if the asset rows and
    // the file rows meet in the same transaction.
    EXPECT_EQ(transaction_of(statements, {"INSERT INTO assets", "REPLACE INTO"}),
              "BEGIN IMMEDIATE");
    EXPECT_EQ(transaction_of(statements, {"DELETE FROM files"}), "BEGIN IMMEDIATE");
    EXPECT_EQ(h.file_rows(),
              (std::vector<std::string>{h.folder.at("A.CR2"), h.folder.at("B.CR2")}));
}

// A photo whose file changed loses every cached model output; one sent back only because its
// scan is to be redone (a forced rescan resets its status) loses all but its foreground
// mask, which its unchanged pixels still give; an unchanged scanned photo keeps everything.
TEST(Discovery, WriteListAssetsLoseTheirCachedModelOutputs) {
    // A will have a changed file, B stays as it is, and C keeps its file but has its status reset,
    // as a forced rescan does.
    DiscoveryHarness h;
    h.folder.add("A.CR2");
    h.folder.add("B.CR2");
    h.folder.add("C.CR2");
    auto first = h.discover();
    ASSERT_TRUE(first.ok());
    h.mark_scanned();
    // Every photo starts with one row in each of the three tables, so a count of 0 afterwards
    // means that discovery deleted it.
    for (const auto& g : first->write) {
        const auto hex = g.asset.id.to_simple();
        h.db.exec(
            fmt::format("INSERT INTO asset_pose (asset_id, pose_angles_blob, model_version) "
                        "VALUES (x'{}', x'00', 1)",
                        hex));
        h.db.exec(
            fmt::format("INSERT INTO asset_foreground_mask (asset_id, width, height, mask_rle, "
                        "model_version) VALUES (x'{}', 1, 1, x'00', 2)",
                        hex));
        h.db.exec(
            fmt::format("INSERT INTO asset_foreground_sharpness (asset_id, lapm_masked, "
                        "teng_masked) VALUES (x'{}', 1, 1)",
                        hex));
    }
    // The reset is written straight into the row. C's modification time still matches, which is
    // the one difference from A that discovery can see.
    const auto c = find(first->write, h.folder.at("C")).asset.id;
    h.db.exec(fmt::format("UPDATE assets SET status = 0 WHERE id = x'{}'", c.to_simple()));
    h.folder.touch("A.CR2", testing::kSeconds + 5, 5);
    ASSERT_TRUE(h.discover().ok());
    // Looks the id up in the first run's list, which works for all three photos whatever list they
    // ended in.
    const auto rows = [&](const char* table, const char* photo) {
        const auto id = find(first->write, h.folder.at(photo)).asset.id;
        return h.db.integer(
            fmt::format("SELECT COUNT(*) FROM {} WHERE asset_id = x'{}'", table, id.to_simple()));
    };
    struct Case {
        const char* photo;
        std::int64_t pose;
        std::int64_t mask;
    };
    // A loses both kinds, B keeps both, and C loses the pose but keeps the mask. The sharpness
    // measured within the mask is expected to go or stay with it.
    for (const Case& want : {Case{"A", 0, 0}, Case{"B", 1, 1}, Case{"C", 0, 1}}) {
        SCOPED_TRACE(want.photo);
        EXPECT_EQ(rows("asset_pose", want.photo), want.pose);
        EXPECT_EQ(rows("asset_foreground_mask", want.photo), want.mask);
        EXPECT_EQ(rows("asset_foreground_sharpness", want.photo), want.mask);
    }
}

// A removable drive that is not connected looks like a missing folder. If discovery went on from
// there, it would take every stored photo for deleted, so it must stop with an error first.
TEST(Discovery, UnavailableSourcesAreRefusedBeforeAnyWork) {
    struct Case {
        std::string name;
        data::ProjectType type;
        bool missing;
    };
    // A package project is expected to be a file, so an existing folder at its path does not count
    // as available.
    const std::vector<Case> cases = {
        {"a missing folder", data::ProjectType::Local, true},
        {"a package whose path is a folder", data::ProjectType::Package, false},
    };
    for (const auto& c : cases) {
        DiscoveryHarness h;
        // Gives the package case a photo that could be found, so the check for zero rows would
        // fail if discovery walked the folder after all.
        h.folder.add("A.CR2");
        h.project.project_type = c.type;
        if (c.missing) h.project.path = h.folder.at("gone");
        base::log::ScopedCapture capture;
        auto lists = h.discover();
        ASSERT_FALSE(lists.ok()) << c.name;
        EXPECT_EQ(lists.error().message(),
                  "Project " + uid(1).to_simple() + " is not available on the filesystem")
            << c.name;
        EXPECT_TRUE(capture->contains(Level::Warn, "Source directory not available for project " +
                                                       uid(1).to_simple() + ", aborting scan"))
            << c.name;
        EXPECT_TRUE(h.asset_rows().empty()) << c.name;
    }
}

// A failed walk and an empty folder must not wipe a project: nothing is deleted.
TEST(Discovery, AFailedWalkOrAnEmptyFolderDeletesNothing) {
    DiscoveryHarness h;
    h.folder.add("A.CR2");
    ASSERT_TRUE(h.discover().ok());
    const auto before = h.asset_rows();

    h.folder.remove("A.CR2");
    // The folder exists and is not empty, but a film is no photo, so the walk yields nothing to
    // reconcile. A.CR2 is really gone here, and its row must stay all the same.
    h.folder.add("clip.MOV");
    auto empty = h.discover();
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(),
              "No assets were found in discovery; empty directory or faulty media");
    EXPECT_EQ(h.asset_rows(), before);
    EXPECT_EQ(h.file_rows().size(), 1u);

    // Replaces the walk with one that fails. The folder still lacks A.CR2, so treating this
    // failure as an empty result would delete the stored photo.
    h.services.walk = [](const fs::path&) -> base::Result<scan::ProjectWalk> {
        return base::Error("failed to open folder: Input/output error");
    };
    base::log::ScopedCapture capture;
    auto failed = h.discover();
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().chain(), HasSubstr("Input/output error"));
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Failed to find files for project " + uid(1).to_simple() + " at path "));
    // A walk that throws must come back as an error result too. If the exception left discovery's
    // coroutine, discover() itself would throw and not reach the check below.
    h.services.walk = [](const fs::path&) -> base::Result<scan::ProjectWalk> {
        throw std::runtime_error("walker broke");
    };
    auto thrown = h.discover();
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(h.asset_rows(), before);
    EXPECT_EQ(h.file_rows().size(), 1u);
}

// The project walk as an unprivileged user sees it: a folder without read permission stays
// closed even when the tests run as root. The walk runs in a child that drops to nobody;
// what the child saw (its files, its unreadable folders, its count of bad names) selects
// from the same walk done here.
base::Result<scan::ProjectWalk> walk_as_nobody(const fs::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    // The child walks, reports through the pipe and leaves by _exit, which runs no destructors or
    // exit handlers; an ordinary exit could remove the parent's temporary files or end the test
    // run twice.
    if (pid == 0) {
        ::close(fds[0]);
        constexpr uid_t kNobody = 65534;
        // The user id is dropped last, because without root the process may no longer change its
        // groups. When the tests do not run as root nothing is dropped, as permissions already
        // apply to that user.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(3);
        auto walked = scan::walk_project_dir(root);
        // The report is one line per fact, with the kind first and tabs between the fields: E for
        // an error, F for a file, U for an unreadable folder and its reason, N for the count of
        // bad names and the first of them.
        std::ostringstream out;
        if (!walked.ok()) {
            out << "E\t" << walked.error().chain() << "\n";
        } else {
            for (const auto& f : walked->files) out << "F\t" << f.path << "\n";
            for (const auto& [path, why] : walked->unreadable)
                out << "U\t" << path << "\t" << why << "\n";
            out << "N\t" << walked->non_utf8_names << "\t" << walked->first_non_utf8 << "\n";
        }
        const std::string text = out.str();
        // A short or failed write gives exit code 4, so the parent never works with half a report.
        const bool written =
            ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(fds[1]);
    // The read ends once no write end is open, which is why the parent closed its own first. It
    // reads before it waits: a child blocked on a full pipe could not exit, and waiting first
    // would hang both.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Covers a failed drop of privileges (3), an incomplete report (4) and a child ended by a
    // signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the unprivileged walk failed");

    // The pipe carries just the paths, so the complete file entries come from a second walk made
    // here with the parent's own rights. The folder must not change between the two walks.
    auto all = scan::walk_project_dir(root);
    if (!all.ok()) return all.error();
    scan::ProjectWalk walk;
    std::set<std::string> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The first tab ends the kind; U and N lines are then split once more at their next tab.
        const auto tab = line.find('\t');
        const std::string kind = line.substr(0, tab);
        const std::string rest = line.substr(tab + 1);
        // An error of the child's walk is the result of the whole function, as it would be had
        // discovery walked as that user.
        if (kind == "E") return base::Error(rest);
        if (kind == "F") seen.insert(rest);
        if (kind == "U") {
            const auto t = rest.find('\t');
            walk.unreadable.emplace_back(rest.substr(0, t), rest.substr(t + 1));
        }
        if (kind == "N") {
            const auto t = rest.find('\t');
            walk.non_utf8_names = std::stoul(rest.substr(0, t));
            walk.first_non_utf8 = rest.substr(t + 1);
        }
    }
    // Keeps the entries that the child also saw, so files in a folder closed to it drop out even
    // if the parent could read them.
    for (auto& f : all->files)
        if (seen.contains(f.path)) walk.files.push_back(std::move(f));
    return walk;
}

// A sub-folder that cannot be read at rescan (permissions, a card reader that drops a
// folder) hides photos, it does not delete them: they stay as they were, with one warning
// naming the folder, while the readable folders are reconciled as usual. Names that are
// not UTF-8 are counted in one warning.
TEST(Discovery, AnUnreadableSubFolderKeepsItsPhotos) {
    DiscoveryHarness h;
    h.folder.add("A.CR2");
    h.folder.add("B.CR2");
    h.folder.add("day2/C.CR2");
    h.folder.add("day2/D.JPG");
    h.folder.add("day2/deeper/E.CR2");
    ::chmod(h.folder.path().parent_path().c_str(), 0755);
    // Other users must be able to enter the temporary directory, which is why its mode was widened
    // first. All discoveries of this harness use the unprivileged walk from here on, including the
    // first, so the runs differ only in the folder's state.
    h.services.walk = walk_as_nobody;
    ASSERT_TRUE(h.discover().ok());
    h.mark_scanned();
    ASSERT_EQ(h.asset_rows().size(), 5u);
    const auto files_before = h.file_rows();

    const std::string day2 = h.folder.at("day2");
    // Mode 0 closes day2 to listing and to passing through, so day2/deeper is out of reach as
    // well, though its own mode is unchanged.
    ASSERT_EQ(::chmod(day2.c_str(), 0), 0);
    // One photo goes and one comes in the readable part, to show that the closed folder does not
    // stop the rest from being reconciled.
    h.folder.remove("B.CR2");
    h.folder.add("F.CR2");
    // The bytes ff and fe occur in no valid UTF-8 text. The file has a photo's extension, so its
    // name is the only reason to skip it.
    const std::string bad_name = h.folder.at("G\xff\xfe.CR2");
    std::ofstream(bad_name).flush();
    base::log::ScopedCapture capture;
    auto lists = h.discover();
    ::chmod(day2.c_str(), 0755);
    // The mode was restored before this check, so a failure here still leaves a folder that can be
    // cleaned up.
    ASSERT_TRUE(lists.ok()) << lists.error().chain();

    std::vector<std::string> paths;
    for (const auto& [path, status] : h.asset_rows())
        paths.push_back(fs::path(path).lexically_relative(h.folder.path()).string());
    // B was deleted and F added, while the three photos under day2 remain, the nested one
    // included.
    EXPECT_EQ(paths, (std::vector<std::string>{"A", "F", "day2/C", "day2/D", "day2/deeper/E"}));
    for (const auto& [path, status] : h.asset_rows()) {
        if (path.find("/day2/") != std::string::npos) {
            EXPECT_EQ(status, 7) << path;
        }
    }
    std::size_t kept_files = 0;
    // Each comparison adds 0 or 1, which gives the number of kept file rows: C.CR2, D.JPG and
    // E.CR2.
    for (const auto& f : h.file_rows()) kept_files += f.find("/day2/") != std::string::npos;
    EXPECT_EQ(kept_files, 3u);
    // Nothing under the closed folder is handed to the scan.
    EXPECT_EQ(seen(h.folder.path(), lists->write).size(), 1u);
    // The write list holds F and the unchanged list A. The three hidden photos are in neither, so
    // no later stage tries to open them.
    EXPECT_EQ(seen(h.folder.path(), lists->unchanged).size(), 1u);

    // The blank after the path keeps a message about day2/deeper from being counted as one about
    // day2 itself.
    std::size_t folder_warnings = 0;
    for (const auto& record : capture->records())
        folder_warnings +=
            record.message.find("Could not read folder " + day2 + " ") != std::string::npos;
    EXPECT_EQ(folder_warnings, 1u);
    EXPECT_TRUE(capture->contains(Level::Warn, "its 3 stored photo(s) are kept as they are"));
    EXPECT_TRUE(capture->contains(Level::Warn, "Skipped 1 file(s) of project"));
    EXPECT_TRUE(capture->contains(Level::Warn, "whose name is not valid UTF-8"));

    // Once readable again, the folder is reconciled as before.
    fs::remove(bad_name);
    // The deletion of a file in day2 takes effect only now that the folder can be read: of A, F,
    // C, D and E, four remain.
    h.folder.remove("day2/D.JPG");
    ASSERT_TRUE(h.discover().ok());
    EXPECT_EQ(h.asset_rows().size(), 4u);
}

// A folder the desktop exported into carries its marker: its copies are never the
// project's photos, and copies a project took in before are dropped at the next rescan,
// with one line naming the folder. A marker that is a folder marks nothing.
TEST(Discovery, ExportFoldersAreLeftOutAndTheirStoredCopiesDropped) {
    // The first run takes the copies in, because 01_Anh_Chon has no marker yet. This builds the
    // state of a project that absorbed an export earlier.
    DiscoveryHarness h;
    h.folder.add("A.CR2");
    h.folder.add("B.JPG");
    h.folder.add("01_Anh_Chon/A.JPG");
    h.folder.add("01_Anh_Chon/more/B.JPG");
    h.folder.add("keep/C.JPG");
    // Here the marker's name belongs to a folder. fake/E.JPG must therefore stay a photo, while
    // D.JPG lies inside the dot folder and is not walked.
    h.folder.add("fake/.tavo_export_output/D.JPG");
    h.folder.add("fake/E.JPG");
    ASSERT_TRUE(h.discover().ok());
    h.mark_scanned();
    ASSERT_EQ(h.asset_rows().size(), 6u);  // the marker folder's D.JPG is hidden

    // An empty file is enough as a marker, and it covers the sub-folder `more` too.
    h.folder.add("01_Anh_Chon/.tavo_export_output");
    base::log::ScopedCapture capture;
    auto lists = h.discover();
    ASSERT_TRUE(lists.ok()) << lists.error().chain();
    std::vector<std::string> paths;
    for (const auto& [path, status] : h.asset_rows())
        paths.push_back(fs::path(path).lexically_relative(h.folder.path()).string());
    EXPECT_EQ(paths, (std::vector<std::string>{"A", "B", "fake/E", "keep/C"}));
    // The file rows must go along with their assets; a leftover row would still list a copy.
    for (const auto& f : h.file_rows()) EXPECT_EQ(f.find("01_Anh_Chon"), std::string::npos) << f;
    EXPECT_TRUE(lists->write.empty());
    EXPECT_EQ(lists->unchanged.size(), 4u);
    // The folder `more` lies under the marked one and gets no line of its own. The comparison with
    // 0 asks for messages that start with this text.
    const std::string line = "Leaving out folder " + h.folder.at("01_Anh_Chon") + " of project";
    std::size_t lines = 0;
    for (const auto& record : capture->records()) lines += record.message.find(line) == 0;
    EXPECT_EQ(lines, 1u);
    // The two are A.JPG and more/B.JPG.
    EXPECT_TRUE(capture->contains(Level::Info, "its 2 stored photo(s) are dropped"));

    // A new export beside them is never taken in; the others stay as they were.
    h.folder.add("01_Anh_Chon/F.JPG");
    lists = h.discover();
    ASSERT_TRUE(lists.ok());
    EXPECT_EQ(h.asset_rows().size(), 4u);
    EXPECT_TRUE(lists->write.empty());

    // A project holding nothing but an export: nothing is deleted.
    for (const char* name : {"A.CR2", "B.JPG", "keep/C.JPG", "fake/E.JPG"}) h.folder.remove(name);
    fs::remove_all(h.folder.at("fake"));
    EXPECT_FALSE(h.discover().ok());
    EXPECT_EQ(h.asset_rows().size(), 4u);
}

// Assets are matched to files by path, so two rows with one path cannot both own A.CR2. The test
// does not fix which of them survives, only that one does.
TEST(Discovery, AssetsSharingAPathAreReducedToOne) {
    DiscoveryHarness h;
    h.folder.add("A.CR2");
    const std::string key = h.folder.at("A");
    // Both rows are written directly, with different ids and no file rows, since discovery itself
    // would have joined the file to a single asset.
    h.db.exec(
        fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES ({}, {}, 7, "
                    "'{}'), ({}, {}, 7, '{}')",
                    lit(50), lit(1), key, lit(51), lit(1), key));
    base::log::ScopedCapture capture;
    auto lists = h.discover();
    ASSERT_TRUE(lists.ok()) << lists.error().chain();
    EXPECT_EQ(h.db.integer("SELECT COUNT(*) FROM assets"), 1);
    EXPECT_TRUE(capture->contains(Level::Warn, "shares its path " + key));
    EXPECT_TRUE(capture->contains(Level::Info, "batch deleting 1 assets"));
}

TEST(Discovery, ThePseudoIndexIsStoredAndAFailureKeepsTheOldOne) {
    DiscoveryHarness h;
    // Added in reverse order, so that indices 0 and 1 must come from the file numbers and not from
    // the order of creation.
    h.folder.add("IMG_0002.JPG");
    h.folder.add("IMG_0001.JPG");
    ASSERT_TRUE(h.discover().ok());
    // The indices in path order as one text. quote() matters here because group_concat skips a
    // NULL, and the photo without an index would vanish from the text.
    auto indices = [&] {
        return h.db.text(
            "SELECT group_concat(quote(pseudo_index), ',') FROM (SELECT "
            "pseudo_index FROM assets ORDER BY path)");
    };
    EXPECT_EQ(indices(), "0,1");

    // A RAW file beside two JPEGs makes the file types mixed, for which no index is generated.
    h.folder.add("IMG_0003.CR2");
    base::log::ScopedCapture capture;
    // The refusal is just a warning: the new photo is still stored and discovery succeeds.
    ASSERT_TRUE(h.discover().ok());
    EXPECT_TRUE(capture->contains(
        Level::Warn,
        "Failed to generate pseudo capture time: `Project contains more than one image filetype`"));
    // The old positions stay and the new photo has none, since generation changes no asset when it
    // fails.
    EXPECT_EQ(indices(), "0,1,NULL");
}

// One file carries the mark and the other does not, so a file without it must pass without
// complaint too.
TEST(Discovery, TheQuarantineMarkIsClearedFromDiscoveredFiles) {
    DiscoveryHarness h;
    const std::string marked = h.folder.add("A.CR2");
    h.folder.add("B.CR2");
    // Fails here if the temporary directory's file system has no extended attributes. The 5 is the
    // length of the value without its terminating zero.
    ASSERT_EQ(::setxattr(marked.c_str(), os::kQuarantineAttribute, "0083;", 5, 0), 0);
    base::log::ScopedCapture capture;
    ASSERT_TRUE(h.discover().ok());
    // A size of 0 only asks how long the value is; a negative answer means the attribute can no
    // longer be read.
    EXPECT_LT(::getxattr(marked.c_str(), os::kQuarantineAttribute, nullptr, 0), 0);
    EXPECT_FALSE(capture->contains("quarantine"));
}

}  // namespace
}  // namespace tavo::engine::scan::project::discovery
