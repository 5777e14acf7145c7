/*
 * Checks the `files` table queries in two ways: by the rows they leave behind and by the SQL they
 * send. Each test gets its own database from the fixture, writes rows through the insert and
 * replace functions or raw SQL, then reads them back with `all_files`, a count or the query under
 * test. A `StatementLog` records statements from the point where it is created, so it is made just
 * before the calls whose text, number or parameter count matters. `StyledFilesTest` adds a fixed
 * set of unstyled and styled rows for the queries that tell styles and projects apart.
 */
#include "query/files.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/sql.hpp"
#include "query/stored_json.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::files {
namespace {

using namespace std::chrono;
using query::testing::lit;
using query::testing::parameter_count;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// The three empty trailing fields leave `hash`, `modified` and `style_id` absent; tests that need
// them set them afterwards.
data::File files_file(int id, int asset, std::string path,
                      data::FileType type = data::FileType::RAW) {
    return data::File{uid(id), uid(asset), std::move(path), type, {}, {}, {}};
}

// Rows come back in id order, so an expected vector must list its files by ascending id too.
std::vector<data::File> all_files(TestDb& db) {
    auto rows = load<data::File>(
        *db.conn(), Sql(std::string("SELECT ") + kFileColumns + " FROM `files` ORDER BY `id`"),
        decode_file);
    // A failed read marks the test as failed but does not stop it, since a fatal gtest assertion
    // cannot be used in a function that returns a value. The caller then compares against an empty
    // vector.
    EXPECT_TRUE(rows.ok()) << rows.error().chain();
    return rows.ok() ? *rows : std::vector<data::File>{};
}

class FilesTest : public ::testing::Test {
  protected:
    // Assets 10 and 11 belong to project 1 and asset 20 to project 2. The pair in one project lets
    // a file change its asset, and the second project shows whether a query stays within one
    // project.
    void SetUp() override {
        db.project(1);
        db.project(2);
        db.asset(10, 1);
        db.asset(11, 1);
        db.asset(20, 2);
    }
    TestDb db;
};

TEST_F(FilesTest, AbsentOptionalColumnsAreLeftOutOfTheInsert) {
    StatementLog log(*db.conn());
    ASSERT_TRUE(insert_file_query(*db.conn(), files_file(100, 10, "/a.CR3")).ok());
    ASSERT_EQ(log.statements().size(), 1u);
    EXPECT_THAT(
        log.statements()[0],
        HasSubstr("INSERT INTO `files` (`id`, `asset_id`, `path`, `type`) VALUES (?, ?, ?, ?)"));

    // With all three optional fields set, the same function must name them as well: 4 fixed
    // columns plus 3 optional ones give the 7 parameters expected below.
    data::File full = files_file(101, 10, "/a.jpg", data::FileType::JPEG);
    full.hash = Blob{0xde, 0xad, 0xbe, 0xef};
    // The 5 microseconds show that the stored text keeps six fractional digits and does not cut
    // them to milliseconds.
    full.modified = sys_days{2024y / 5 / 1} + hours{10} + microseconds{5};
    full.style_id = uid(40);
    ASSERT_TRUE(insert_file_query(*db.conn(), full).ok());
    EXPECT_EQ(parameter_count(log.statements()[1]), 7u);
    EXPECT_EQ(db.text("SELECT modified FROM files WHERE path = '/a.jpg'"),
              "2024-05-01 10:00:00.000005");

    EXPECT_EQ(all_files(db), (std::vector{files_file(100, 10, "/a.CR3"), full}));
}

TEST_F(FilesTest, ReplacingAnIdReplacesTheWholeRow) {
    data::File first = files_file(100, 10, "/a.CR3");
    first.hash = Blob{1};
    first.style_id = uid(40);
    ASSERT_TRUE(insert_file_query(*db.conn(), first).ok());
    // Inserting the same id again fails; replacing it does not.
    EXPECT_FALSE(insert_file_query(*db.conn(), first).ok());
    // The second file has no hash and no style. If the replace only updated the columns it names,
    // the old hash and style 40 would survive and the comparison with `second` would fail.
    const data::File second = files_file(100, 11, "/b.jpg", data::FileType::JPEG);
    auto replaced = replace_file_query(*db.conn(), second);
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(all_files(db), std::vector{second});
}

TEST_F(FilesTest, ABatchIsWrittenWholeOrNotAtAll) {
    // The third file reuses id 100 from the first one, so the batch can only fail after valid
    // files have been given to it.
    const std::vector<data::File> batch{files_file(100, 10, "/a"), files_file(101, 10, "/b"),
                                        files_file(100, 11, "/dup")};
    StatementLog log(*db.conn());
    auto failed = insert_files(*db.conn(), batch);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), HasSubstr("UNIQUE constraint failed"));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files"), 0);
    // No transaction is open here, so the batch starts one of its own; that is what lets the count
    // above be 0 and not 2.
    EXPECT_EQ(log.statements().front(), "BEGIN");

    auto ok = insert_files(*db.conn(), std::span(batch).first(2));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 2);

    // Discovery replaces what it finds again.
    auto replaced = replace_files(*db.conn(), batch);
    ASSERT_TRUE(replaced.ok());
    // Three files are written, but "/dup" takes the place of "/a" under id 100, so the count is 3
    // while only 2 rows remain.
    EXPECT_EQ(*replaced, 3);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files"), 2);
}

TEST_F(FilesTest, ABatchInsideAnOpenTransactionRollsBackOnlyItself) {
    // SQLite refuses a BEGIN inside an open transaction, so the batch has to use a savepoint here.
    // "/kept" belongs to the outer transaction and must outlive the failed batch.
    db.exec("BEGIN");
    ASSERT_TRUE(insert_file_query(*db.conn(), files_file(100, 10, "/kept")).ok());
    const std::vector<data::File> batch{files_file(101, 10, "/b"), files_file(100, 11, "/dup")};
    StatementLog log(*db.conn());
    EXPECT_FALSE(insert_files(*db.conn(), batch).ok());
    // `rfind` with position 0 can only match at the start of the text, so 0 means the statement
    // begins with SAVEPOINT; anything else gives `npos`.
    EXPECT_EQ(log.statements().front().rfind("SAVEPOINT", 0), 0u);
    db.exec("COMMIT");
    EXPECT_EQ(all_files(db), std::vector{files_file(100, 10, "/kept")});
}

TEST_F(FilesTest, StoredFileTypesDecodeOrFailTheRead) {
    // The loop goes one step past each end of the accepted codes 0 to 4, so -1 and 5 must be
    // refused.
    for (int code = -1; code <= 5; ++code) {
        // Emptying the table frees id 100 for the next round and makes the row at index 0 the one
        // just inserted.
        db.exec("DELETE FROM files");
        // Raw SQL puts the bare integer in the column, so codes that no `FileType` stands for can
        // be stored as well.
        db.exec(fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, 'p', {})",
                            lit(100), lit(10), code));
        auto rows = load<data::File>(
            *db.conn(), Sql(std::string("SELECT ") + kFileColumns + " FROM `files`"), decode_file);
        if (code >= 0 && code <= 4) {
            ASSERT_TRUE(rows.ok()) << code;
            EXPECT_EQ((*rows)[0].file_type.code(), code);
        } else {
            ASSERT_FALSE(rows.ok()) << code;
            EXPECT_EQ(rows.error().message(), fmt::format("Unknown FileType value {}", code));
        }
    }
}

// The two "/shared.jpg" rows belong to assets of different projects. The delete looks at the path
// alone, so both go and the count is 2.
TEST_F(FilesTest, DeletingAPathRemovesEveryRowWithIt) {
    ASSERT_TRUE(insert_file_query(*db.conn(), files_file(100, 10, "/shared.jpg")).ok());
    ASSERT_TRUE(insert_file_query(*db.conn(), files_file(101, 20, "/shared.jpg")).ok());
    ASSERT_TRUE(insert_file_query(*db.conn(), files_file(102, 20, "/other.jpg")).ok());
    auto deleted = delete_file_by_path_query(*db.conn(), "/shared.jpg");
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted, 2);
    EXPECT_EQ(all_files(db), std::vector{files_file(102, 20, "/other.jpg")});
}

class StyledFilesTest : public FilesTest {
  protected:
    void SetUp() override {
        FilesTest::SetUp();
        // Project 1: an unstyled file and renders of styles 40 and 41; project 2 the same.
        int id = 100;
        // Ids run on across both assets: 100 to 102 for asset 10 and 103 to 105 for asset 20, each
        // time unstyled, style 40, style 41. `remaining` relies on this order.
        for (int asset : {10, 20}) {
            ASSERT_TRUE(insert_file_query(*db.conn(), files_file(id++, asset, "/raw")).ok());
            for (int s : {40, 41}) {
                data::File f = files_file(id++, asset, "/render", data::FileType::JPEG);
                f.style_id = uid(s);
                ASSERT_TRUE(insert_file_query(*db.conn(), f).ok());
            }
        }
    }
    // Turns each row left into a short label such as "p1:40", using the first byte of the style id
    // as its number and "-" for no style. Since `all_files` sorts by id, project 1 comes first.
    std::vector<std::string> remaining() {
        std::vector<std::string> out;
        for (const auto& f : all_files(db))
            out.push_back(fmt::format("{}:{}", f.asset_id == uid(10) ? "p1" : "p2",
                                      f.style_id ? std::to_string(f.style_id->bytes()[0]) : "-"));
        return out;
    }
};

TEST_F(StyledFilesTest, DeletesTouchOnlyTheProjectsStyledRows) {
    auto all_styles = delete_styled_files_query(*db.conn(), uid(1));
    ASSERT_TRUE(all_styles.ok());
    EXPECT_EQ(*all_styles, 2);
    EXPECT_EQ(remaining(), (std::vector<std::string>{"p1:-", "p2:-", "p2:40", "p2:41"}));

    // The first delete left project 2 alone, so it still has styles 40 and 41. Sparing 41 removes
    // one row, and the unstyled file is not touched.
    auto but_one = delete_styled_files_except_query(*db.conn(), uid(2), uid(41));
    ASSERT_TRUE(but_one.ok());
    EXPECT_EQ(*but_one, 1);
    EXPECT_EQ(remaining(), (std::vector<std::string>{"p1:-", "p2:-", "p2:41"}));
}

TEST_F(StyledFilesTest, TheSweepKeepsEachProjectsPrimaryStyle) {
    // Only project 1 gets a primary style. It loses style 41 alone, while project 2 loses both of
    // its renders, which makes the 3 rows swept.
    db.exec(fmt::format("UPDATE projects SET primary_style = '{}' WHERE id = {}",
                        style_to_stored({uid(40), std::nullopt}), lit(1)));
    auto swept = sweep_styled_files(*db.conn());
    ASSERT_TRUE(swept.ok());
    EXPECT_EQ(*swept, 3);
    EXPECT_EQ(remaining(), (std::vector<std::string>{"p1:-", "p1:40", "p2:-"}));
}

TEST_F(FilesTest, FileTypesOfAProject) {
    ASSERT_TRUE(insert_file_query(*db.conn(), files_file(100, 10, "/a.CR3")).ok());
    ASSERT_TRUE(
        insert_file_query(*db.conn(), files_file(101, 10, "/a.xmp", data::FileType::Sidecar)).ok());
    ASSERT_TRUE(insert_file_query(*db.conn(), files_file(102, 20, "/b.CR3")).ok());
    auto types = select_file_types_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(types.ok());
    auto sorted = *types;
    // Sorting by type code keeps the test independent of the order in which the query returns its
    // rows. The file of project 2 must not appear.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.code() < b.second.code(); });
    EXPECT_EQ(sorted, (std::vector<std::pair<base::Uuid, data::FileType>>{
                          {uid(10), data::FileType::RAW}, {uid(10), data::FileType::Sidecar}}));
}

TEST_F(FilesTest, StyledFilesByPathNeedAStyledPhotoAndRunIn200s) {
    // Only asset 10 gets a style. "/plain.jpg" exists in the same project but belongs to asset 11,
    // so it must be left out although its path matches.
    const data::PreEditStyle s{uid(40), uid(41)};
    db.exec(
        fmt::format("UPDATE assets SET style = '{}' WHERE id = {}", style_to_stored(s), lit(10)));
    ASSERT_TRUE(insert_file_query(*db.conn(), files_file(100, 10, "/styled.jpg")).ok());
    ASSERT_TRUE(insert_file_query(*db.conn(), files_file(101, 11, "/plain.jpg")).ok());

    std::vector<std::string> paths;
    for (int i = 0; i < 199; ++i) paths.push_back(fmt::format("/missing-{}.jpg", i));
    paths.push_back("/plain.jpg");
    paths.push_back("/styled.jpg");  // the 201st path, in the second run

    StatementLog log(*db.conn());
    auto rows = select_styled_files_by_path(*db.conn(), uid(1), paths);
    ASSERT_TRUE(rows.ok()) << rows.error().chain();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].first, "/styled.jpg");
    EXPECT_EQ((*rows)[0].second, s);
    const auto selects = log.starting_with("SELECT");
    ASSERT_EQ(selects.size(), 2u);
    // Each run binds the project id as well as its paths: 200 + 1 for the first and 1 + 1 for the
    // second.
    EXPECT_EQ(parameter_count(selects[0]), 201u);
    EXPECT_EQ(parameter_count(selects[1]), 2u);

    // Another project's id finds nothing; no paths run no statement.
    auto other = select_styled_files_by_path(*db.conn(), uid(2), paths);
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other->empty());
    log.clear();
    auto none = select_styled_files_by_path(*db.conn(), uid(1), {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(log.statements().empty());
}

TEST_F(FilesTest, DeletingByIdsRunsIn200sWithoutATransaction) {
    std::vector<data::File> files;
    std::vector<Uuid> ids;
    for (int i = 0; i < 450; ++i) {
        data::File f = files_file(0, 10, fmt::format("/f{}.jpg", i));
        // A random id replaces the 0 given above, so the 450 files do not collide.
        f.id = Uuid::new_v4();
        files.push_back(f);
        ids.push_back(f.id);
    }
    ASSERT_TRUE(insert_files(*db.conn(), files).ok());
    ASSERT_TRUE(insert_file_query(*db.conn(), files_file(500, 11, "/kept.jpg")).ok());

    StatementLog log(*db.conn());
    auto deleted = delete_files_by_ids(*db.conn(), ids);
    ASSERT_TRUE(deleted.ok()) << deleted.error().chain();
    EXPECT_EQ(*deleted, 450);
    const auto deletes = log.starting_with("DELETE");
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_EQ(parameter_count(deletes[0]), 200u);
    EXPECT_EQ(parameter_count(deletes[1]), 200u);
    EXPECT_EQ(parameter_count(deletes[2]), 50u);
    // Without a BEGIN around the runs, rows deleted by an earlier run stay deleted if a later one
    // fails.
    EXPECT_TRUE(log.starting_with("BEGIN").empty());
    EXPECT_EQ(all_files(db), std::vector{files_file(500, 11, "/kept.jpg")});

    log.clear();
    auto none = delete_files_by_ids(*db.conn(), {});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
    EXPECT_TRUE(log.statements().empty());
}

}  // namespace
}  // namespace tavo::query::files
