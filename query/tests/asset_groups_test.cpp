/*
 * Tests loading photos together with their files: for a whole project, for a list of ids and for
 * one photo. The cases insert rows through helpers or SQL, load the groups and compare photos,
 * files and order. Some also open a StatementLog around a load and count its SELECT statements,
 * which fixes how the reads are split into runs. Ids are mostly made from small numbers with uid,
 * so that a file row can name its photo.
 */
#include "query/asset_groups.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/assets.hpp"
#include "query/files.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::asset_groups {
namespace {

using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;

// Takes plain numbers for the file and its photo; the last three members are left
// value-initialized.
data::File file(int id, int asset, std::string path, data::FileType type) {
    return data::File{uid(id), uid(asset), std::move(path), type, {}, {}, {}};
}

// The photos go in as B, A, C and are expected as A, B, C, so the listing follows the path and not
// the order of insertion or id. A photo without files must still appear, with an empty list.
TEST(AssetGroupsTest, ProjectGroupsCarryTheirOwnFilesOnly) {
    TestDb db;
    db.project(1);
    db.project(2);
    db.asset(10, 1, "/p/B");
    db.asset(11, 1, "/p/A");
    db.asset(12, 1, "/p/C");  // no files
    db.asset(20, 2, "/q/A");
    for (const auto& f : {file(100, 10, "/p/B.CR3", data::FileType::RAW),
                          file(101, 10, "/p/B.JPG", data::FileType::JPEG),
                          file(102, 11, "/p/A.NEF", data::FileType::RAW),
                          file(200, 20, "/q/A.NEF", data::FileType::RAW)})
        ASSERT_TRUE(files::insert_file_query(*db.conn(), f).ok());

    auto groups = load_project_asset_groups(*db.conn(), uid(1));
    ASSERT_TRUE(groups.ok()) << groups.error().chain();
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ((*groups)[0].asset.path, "/p/A");
    ASSERT_EQ((*groups)[0].files.size(), 1u);
    EXPECT_EQ((*groups)[0].files[0].path, "/p/A.NEF");
    EXPECT_EQ((*groups)[1].asset.path, "/p/B");
    ASSERT_EQ((*groups)[1].files.size(), 2u);
    EXPECT_EQ((*groups)[1].files[1].file_type, data::FileType::JPEG);
    EXPECT_TRUE((*groups)[2].files.empty());

    // A project id that has no row gives an empty list rather than an error.
    auto none = load_project_asset_groups(*db.conn(), uid(3));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// Ids fall by 7 with each insert while the photos take turns: photo 11 gets 190, 169 and 148 for
// rounds 0, 1 and 2. Within a photo the order by id is therefore the reverse of the order by path,
// so a load that sorts differently from the single read is noticed.
TEST(AssetGroupsTest, EachPhotosFilesComeInTheOrderOfAReadOfThatPhoto) {
    TestDb db;
    db.project(1);
    for (const int n : {12, 10, 11}) db.asset(n, 1, "/p/" + std::to_string(n));
    // Files of the three photos inserted interleaved and out of id order.
    int id = 190;
    for (int round = 0; round < 3; ++round) {
        for (const int asset : {11, 12, 10}) {
            ASSERT_TRUE(files::insert_file_query(
                            *db.conn(), file(id, asset, fmt::format("/p/{}.{}", asset, round),
                                             data::FileType::RAW))
                            .ok());
            id -= 7;
        }
    }
    auto groups = load_project_asset_groups(*db.conn(), uid(1));
    ASSERT_TRUE(groups.ok()) << groups.error().chain();
    ASSERT_EQ(groups->size(), 3u);
    for (const auto& group : *groups) {
        // The read of one photo is the reference, so this case holds whichever order that read
        // uses, as long as both agree.
        auto alone = files::files_for_asset(*db.conn(), group.asset.id);
        ASSERT_TRUE(alone.ok());
        EXPECT_EQ(group.files, *alone) << group.asset.path;
        EXPECT_EQ(group.files.size(), 3u);
    }
}

TEST(AssetGroupsTest, AProjectIsReadInTwoStatementsAndListedIdsTwoHundredToAStatement) {
    TestDb db;
    db.project(1);
    db.project(2);
    // 450 photos fill two runs of 200 and leave 50 for a third. The number in the path is padded
    // to four digits so that text order equals number order.
    for (int n = 0; n < 450; ++n) {
        db.exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES "
                        "(randomblob(16), {}, 0, '/p/{:04}')",
                        query::testing::lit(1), n));
    }
    // A photo of another project, whose file must not join the listing.
    db.asset(7, 2, "/other/IMG_7");
    // Gives every photo in the table one file whose path is the photo's path plus an extension. It
    // must run after the last photo is inserted, or the other project's photo would have no file
    // to keep out.
    db.exec(
        "INSERT INTO files (id, asset_id, path, type) SELECT randomblob(16), id, path || "
        "'.CR3', 1 FROM assets");
    // Finds the table by its name in backquotes, so it depends on how the queries quote their
    // tables.
    const auto file_reads = [](const StatementLog& log) {
        std::size_t n = 0;
        for (const auto& s : log.starting_with("SELECT"))
            if (s.find("`files`") != std::string::npos) ++n;
        return n;
    };
    // Filled from the project load and then used as the id list of the second load, so both cover
    // the same photos.
    std::vector<Uuid> ids;
    {
        // The inner block ends this log before another is opened on the same connection.
        StatementLog log(*db.conn());
        auto groups = load_project_asset_groups(*db.conn(), uid(1));
        ASSERT_TRUE(groups.ok()) << groups.error().chain();
        ASSERT_EQ(groups->size(), 450u);
        for (const auto& g : *groups) {
            ASSERT_EQ(g.files.size(), 1u);
            EXPECT_EQ(g.files[0].path, g.asset.path + ".CR3");
            ids.push_back(g.asset.id);
        }
        // The files of the whole project in one statement, however many photos it holds.
        EXPECT_EQ(file_reads(log), 1u);
    }
    StatementLog log(*db.conn());
    auto listed = load_asset_groups(*db.conn(), ids);
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    ASSERT_EQ(listed->size(), 450u);
    // 450 ids at 200 to a statement: 200, 200 and 50.
    EXPECT_EQ(file_reads(log), 3u);
}

TEST(AssetGroupsTest, OneGroupAndItsMissingCase) {
    TestDb db;
    db.project(1);
    db.asset(10, 1, "/p/B");
    ASSERT_TRUE(
        files::insert_file_query(*db.conn(), file(100, 10, "/p/B.CR3", data::FileType::RAW)).ok());
    auto group = load_asset_group(*db.conn(), uid(10));
    ASSERT_TRUE(group.ok()) << group.error().chain();
    EXPECT_EQ(group->asset.id, uid(10));
    ASSERT_EQ(group->files.size(), 1u);

    // For a single photo a missing row is an error that is_not_found recognizes, unlike the list
    // loads, where it is not a failure.
    auto missing = load_asset_group(*db.conn(), uid(11));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(assets::is_not_found(missing.error()));
}

TEST(AssetGroupsTest, ListedPhotosComeWithTheirOwnFiles) {
    TestDb db;
    db.project(1);
    db.asset(10, 1, "/p/B");
    db.asset(11, 1, "/p/A");  // no files
    db.asset(12, 1, "/p/C");  // not asked for
    for (const auto& f : {file(100, 10, "/p/B.CR3", data::FileType::RAW),
                          file(101, 10, "/p/B.JPG", data::FileType::JPEG),
                          file(120, 12, "/p/C.JPG", data::FileType::JPEG)})
        ASSERT_TRUE(files::insert_file_query(*db.conn(), f).ok());

    // The unknown id in the middle must be skipped without failing the load or shifting files to
    // the wrong photo.
    const std::vector<base::Uuid> ids{uid(11), uid(99), uid(10)};  // 99 has no row
    auto groups = load_asset_groups(*db.conn(), ids);
    ASSERT_TRUE(groups.ok()) << groups.error().chain();
    ASSERT_EQ(groups->size(), 2u);
    // Groups are matched by id, as this case does not fix the order in which listed photos come
    // back.
    for (const auto& g : *groups) {
        if (g.asset.id == uid(10)) {
            ASSERT_EQ(g.files.size(), 2u);
            EXPECT_EQ(g.files[0].path, "/p/B.CR3");
            EXPECT_EQ(g.files[1].path, "/p/B.JPG");
        } else {
            EXPECT_EQ(g.asset.id, uid(11));
            EXPECT_TRUE(g.files.empty());
        }
    }

    // Opened after the loads above, so it records only the call with the empty list, which must
    // return without running a statement.
    StatementLog log(*db.conn());
    auto none = load_asset_groups(*db.conn(), {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(log.statements().empty());
}

TEST(AssetGroupsTest, ListedPhotosAreReadTwoHundredAtATime) {
    TestDb db;
    db.project(1);
    std::vector<base::Uuid> ids;
    for (int n = 0; n < 450; ++n) {
        // The ids are made here rather than by randomblob, so they are known without reading the
        // table first.
        ids.push_back(base::Uuid::new_v4());
        db.exec(fmt::format(
            "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, 0, '/p/{:04}')",
            ids.back().to_simple(), query::testing::lit(1), n));
    }
    db.exec(
        "INSERT INTO files (id, asset_id, path, type) SELECT randomblob(16), id, path || "
        "'.JPG', 2 FROM assets");
    // Opened after the inserts, so that only the statements of the load are recorded.
    StatementLog log(*db.conn());
    auto groups = load_asset_groups(*db.conn(), ids);
    ASSERT_TRUE(groups.ok()) << groups.error().chain();
    ASSERT_EQ(groups->size(), 450u);
    for (const auto& g : *groups) {
        ASSERT_EQ(g.files.size(), 1u);
        EXPECT_EQ(g.files[0].path, g.asset.path + ".JPG");
    }
    // Each run reads its photos, then their files: 200, 200 and 50 ids.
    std::vector<std::string> reads;
    // Reduces each SELECT to its table and number of bound parameters, such as "files:200".
    for (const auto& s : log.starting_with("SELECT")) {
        const bool files_read = s.find("FROM `files`") != std::string::npos;
        reads.push_back(fmt::format("{}:{}", files_read ? "files" : "assets",
                                    query::testing::parameter_count(s)));
    }
    // Comparing the whole list checks the sequence as well as the sizes: the files of a run are
    // read before the photos of the next one.
    EXPECT_EQ(reads, (std::vector<std::string>{"assets:200", "files:200", "assets:200", "files:200",
                                               "assets:50", "files:50"}));
}

TEST(AssetGroupsTest, AFailingQueryFailsTheWholeLoad) {
    TestDb db;
    db.project(1);
    db.asset(10, 1, "/p/B");
    // With the table renamed, the photo can still be read but its files cannot. The load must then
    // report an error instead of returning the photo with an empty file list.
    db.exec("ALTER TABLE files RENAME TO files_gone");
    auto groups = load_asset_groups(*db.conn(), std::vector<base::Uuid>{uid(10)});
    ASSERT_FALSE(groups.ok());
    EXPECT_NE(groups.error().chain().find("files"), std::string::npos) << groups.error().chain();
}

}  // namespace
}  // namespace tavo::query::asset_groups
