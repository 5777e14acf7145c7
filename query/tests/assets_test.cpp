/*
 * Checks the photo queries against a real SQLite test database: inserting, loading, updating,
 * upserting and deleting rows, and assigning styles to them. Tests put rows in place with the
 * query functions or with plain SQL, call the function under test, then compare what is stored or
 * returned. Where the shape of the SQL matters, a StatementLog on the same connection captures the
 * statements, showing how id lists split into runs of 200 and which calls open a transaction. The
 * log has to exist before the call it observes, and read() runs a statement of its own, so checks
 * on the last logged statement come before it.
 */
#include "query/assets.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/files.hpp"
#include "query/sql.hpp"
#include "query/stored_json.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::assets {
namespace {

using namespace std::chrono;
using data::AssetStatus;
using query::testing::lit;
using query::testing::parameter_count;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// Photo ids beyond the one-byte ids of projects.
Uuid assets_aid(int n) { return query::testing::tagged_uid(0xbb, n); }
// Ids are stored as 16-byte blobs, and SQLite's blob literal x'..' takes hex digits only, hence
// the form of the id without hyphens.
std::string alit(int n) { return "x'" + assets_aid(n).to_simple() + "'"; }

// The range is half open: (0, 200) gives 200 ids, exactly one full run, and (0, 201) spills a
// single id into a second one.
std::vector<Uuid> assets_aids(int from, int to) {
    return query::testing::tagged_uids(0xbb, from, to);
}

// Sets only the four members given here and leaves the optional ones empty. The path differs from
// the one seed() writes for the same n: /photos/IMG_0001.CR3 here, /photos/0001.CR3 there.
data::Asset asset(int n, int project = 1) {
    data::Asset a;
    a.id = assets_aid(n);
    a.project_id = uid(project);
    a.status = data::AssetStatus::METADATAREAD;
    a.path = fmt::format("/photos/IMG_{:04}.CR3", n);
    return a;
}

// Tests compare rows with this value by plain equality, floats included. That works for values
// such as 0.4f because SQLite keeps reals as doubles, and a float widened to double and narrowed
// again is unchanged.
data::Asset full_asset(int n) {
    data::Asset a = asset(n);
    // This is 7 (COMPLETE) with the top bit of a 32-bit integer set, so it is stored as
    // -2147483648 + 7 = -2147483641.
    a.status = data::AssetStatus::COMPLETED_WITH_ERROR;
    // The 120 milliseconds make the round trip cover the fraction of a second too.
    a.capture_time = sys_days{2024y / 6 / 1} + hours{15} + milliseconds{120};
    a.color = "green";
    a.rating = 5;
    a.rotation = data::Rotation::CW270;
    a.tagged = true;
    a.hide = false;
    a.model = "EOS R5";
    a.serial = "0042";
    a.lens = "RF 85mm";
    a.pseudo_index = 7;
    a.crop_left = 0.125f;
    a.crop_top = 0.25f;
    a.crop_right = 0.875f;
    a.crop_bottom = 0.75f;
    a.crop_angle = -1.5f;
    a.hot_point_x = 0.5f;
    a.hot_point_y = 0.4f;
    a.hot_point_heat = 0.9f;
    a.iso = 6400.0f;
    a.sobel_score = 0.3f;
    a.laplacian_global = 12.5f;
    a.gradient_coherence = 0.7f;
    a.style = data::PreEditStyle{uid(40), uid(41)};
    return a;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own TestDb and
// ids can be reused freely between tests.
class AssetsTest : public ::testing::Test {
  protected:
    // Photos refer to a project through a foreign key, so both projects have to exist before any
    // photo is stored. Project 2 is there to show that queries on project 1 leave its photos out.
    void SetUp() override {
        db.project(1);
        db.project(2);
    }
    // Photos n in [from, to) of a project, stored with plain SQL.
    void seed(int from, int to, int project = 1) {
        // One transaction around the inserts spares a commit per row. SQLite does not nest BEGIN,
        // so seed() must not be called while a transaction is open.
        db.exec("BEGIN");
        for (int n = from; n < to; ++n)
            db.exec(
                fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES ({}, {}, "
                            "1, '/photos/{:04}.CR3')",
                            alit(n), lit(project), n));
        db.exec("COMMIT");
    }
    // Two layers can be empty: the result may hold an error, and a successful result may hold no
    // row. Either one records a test failure and yields a default Asset, so the caller goes on to
    // its own comparison. ASSERT macros cannot be used here because the function returns a value.
    data::Asset read(int n) {
        auto a = asset_by_id(*db.conn(), assets_aid(n));
        EXPECT_TRUE(a.ok() && a->has_value()) << (a.ok() ? "missing" : a.error().chain());
        return a.ok() && a->has_value() ? **a : data::Asset{};
    }
    TestDb db;
};

TEST_F(AssetsTest, AreStoredAndReadBackWhole) {
    const data::Asset full = full_asset(1);
    auto inserted = insert_asset(*db.conn(), full);
    ASSERT_TRUE(inserted.ok()) << inserted.error().chain();
    EXPECT_EQ(read(1), full);
    // The error bit is the sign of the stored integer; the style is its compact text.
    EXPECT_EQ(db.integer("SELECT status FROM assets"), -2147483641);
    EXPECT_EQ(db.text("SELECT style FROM assets"), style_to_stored(*full.style));
}

TEST_F(AssetsTest, AnInsertWithOnlyTheRequiredColumnsLeavesTheRestToTheSchema) {
    StatementLog log(*db.conn());
    ASSERT_TRUE(insert_asset(*db.conn(), asset(1)).ok());
    // Members that are empty are left out of the column list instead of being bound as NULL. That
    // is what lets the column defaults apply: tagged and hide read back as false, not as empty.
    EXPECT_EQ(parameter_count(log.statements()[0]), 5u);
    data::Asset want = asset(1);
    want.tagged = false;
    want.hide = false;
    EXPECT_EQ(read(1), want);
    // A second insert of the same photo is an error; insert_asset neither replaces the row nor
    // skips it silently.
    EXPECT_FALSE(insert_asset(*db.conn(), asset(1)).ok());
}

// Each case puts one raw value into a good row and reads it through the normal loader. The pairs
// sit on the borders of what decodes: status 31 passes and 32 does not, rotation 1 passes while 0
// and 9 do not, and a space after the style's JSON is accepted where a further brace is not.
TEST_F(AssetsTest, StoredValuesDecodeOrFailTheRead) {
    const std::string style = style_to_stored({uid(40), std::nullopt});
    const struct {
        std::string set;
        std::string error;  // empty: decodes
    } cases[] = {
        {"status = -2147483641", ""},
        {"status = 31", ""},
        {"status = 32", "Unknown (Asset) ScanStatus value 32"},
        {"status = 1073741824", "Unknown (Asset) ScanStatus value 1073741824"},
        {"rotation = NULL", ""},
        {"rotation = 1", ""},
        {"rotation = 0", "Unknown Rotation value 0"},
        {"rotation = 9", "Unknown Rotation value 9"},
        {"rotation = -1", "Unknown Rotation value -1"},
        {"style = '" + style + "'", ""},
        {"style = '" + style + " '", ""},
        {"style = '" + style + "}'", "trailing characters"},
        {"style = '{\"model_id\":null}'", "missing field `style_id`"},
        {"capture_time = '2024-06-01'", "Invalid datetime 2024-06-01"},
        {"project_id = x'01'", "invalid length: expected 16 bytes, found 1"},
        {"path = NULL", "NOT NULL constraint failed"},
    };
    seed(1, 2);
    for (const auto& c : cases) {
        // The savepoint lets each case start from the same good row. Deferring foreign keys lets
        // the one-byte project_id be stored although no project matches it, so that the decoder
        // gets to see it. SQLite drops that setting when a transaction ends, and releasing the
        // outermost savepoint ends one, so it is set again in every round.
        db.exec("SAVEPOINT c; PRAGMA defer_foreign_keys = ON");
        // Runs on the connection directly rather than through db.exec, because a refusal is an
        // expected outcome here: path = NULL never gets as far as the decoder.
        if (auto r = db.conn()->exec("UPDATE assets SET " + c.set); !r.ok()) {
            // The schema itself refuses the value.
            EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.set;
            db.exec("ROLLBACK TO c; RELEASE c");
            continue;
        }
        auto by_id = assets_by_ids_chunked(*db.conn(), std::vector{assets_aid(1)});
        if (c.error.empty()) {
            EXPECT_TRUE(by_id.ok()) << c.set << ": " << by_id.error().chain();
        } else {
            ASSERT_FALSE(by_id.ok()) << c.set;
            EXPECT_THAT(by_id.error().message(), HasSubstr(c.error)) << c.set;
        }
        db.exec("ROLLBACK TO c; RELEASE c");
    }
    // Every case was rolled back, so the row still has the status seed() gave it.
    auto odd = read(1);
    EXPECT_EQ(odd.status, data::AssetStatus::METADATAREAD);
}

TEST_F(AssetsTest, LoadsByIdRunIn200sAndKeepRepeatsAcrossRuns) {
    seed(0, 450);
    const struct {
        std::vector<Uuid> ids;
        std::vector<std::size_t> runs;  // ids bound per statement
        std::size_t rows;
    } cases[] = {
        {{}, {}, 0},
        {assets_aids(0, 1), {1}, 1},
        {assets_aids(0, 200), {200}, 200},
        {assets_aids(0, 201), {200, 1}, 201},
        {assets_aids(0, 450), {200, 200, 50}, 450},
        // Within one run a repeated id gives its row once; in two runs, twice.
        {[] {
             auto ids = assets_aids(0, 200);
             ids[199] = assets_aid(0);
             ids.push_back(assets_aid(0));
             ids.push_back(assets_aid(1000));  // no such photo
             return ids;
         }(),
         {200, 2},
         200},
    };
    // The last case in numbers: the first run binds 200 ids, but id 0 is among them twice, so it
    // gives 199 rows. The second run binds id 0 again and id 1000, which has no row, and gives 1.
    // Together that is 200 rows from 202 ids.
    for (const auto& c : cases) {
        StatementLog log(*db.conn());
        auto loaded = assets_by_ids_chunked(*db.conn(), c.ids);
        ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
        EXPECT_EQ(loaded->size(), c.rows) << c.ids.size();
        ASSERT_EQ(log.statements().size(), c.runs.size()) << c.ids.size();
        for (std::size_t i = 0; i < c.runs.size(); ++i)
            EXPECT_EQ(parameter_count(log.statements()[i]), c.runs[i]);
    }
}

// Photo 200 is the 201st id and so sits alone in the second run. Its undecodable rotation makes
// the whole call fail, and the 200 rows already loaded by the first run are not returned as a
// partial result.
TEST_F(AssetsTest, AFailingRunFailsTheWholeLoad) {
    seed(0, 201);
    db.exec(fmt::format("UPDATE assets SET rotation = 12 WHERE id = {}", alit(200)));
    auto loaded = assets_by_ids_chunked(*db.conn(), assets_aids(0, 201));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "Unknown Rotation value 12");
}

// File ids start at 5000 to stay apart from the photo ids, which come from the same generator. The
// 201 photo ids need two statements, and an empty list gives an empty result without touching the
// database.
TEST_F(AssetsTest, FilesOfManyPhotosRunIn200s) {
    seed(0, 201);
    std::vector<data::File> files;
    for (int n = 0; n < 201; ++n)
        files.push_back({assets_aid(5000 + n),
                         assets_aid(n),
                         fmt::format("/f/{}", n),
                         data::FileType::RAW,
                         {},
                         {},
                         {}});
    ASSERT_TRUE(files::insert_files(*db.conn(), files).ok());
    // Created after the files are inserted, so that only the statements of the load are counted.
    StatementLog log(*db.conn());
    auto loaded = files_for_asset_ids_chunked(*db.conn(), assets_aids(0, 201));
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
    EXPECT_EQ(loaded->size(), 201u);
    EXPECT_EQ(log.statements().size(), 2u);
    log.clear();
    auto none = files_for_asset_ids_chunked(*db.conn(), {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(log.statements().empty());
}

// The rows go in out of order on purpose. SQLite sorts NULL before any value, which puts /z first;
// /c follows with 09:00, and /a and /b share 10:00, so their path decides. The photo of project 2
// also lacks a time and would show up near the front if the project filter were lost.
TEST_F(AssetsTest, ThePageOrdersPhotosWithoutCaptureTimeFirstThenByTimeAndPath) {
    db.exec(fmt::format(
        "INSERT INTO assets (id, project_id, status, path, capture_time) VALUES "
        "({}, {}, 0, '/b.CR3', '2024-06-01 10:00:00'), ({}, {}, 0, '/z.CR3', NULL), "
        "({}, {}, 0, '/a.CR3', '2024-06-01 10:00:00'), ({}, {}, 0, '/c.CR3', '2024-06-01 "
        "09:00:00'), "
        "({}, {}, 0, '/other.CR3', NULL)",
        alit(1), lit(1), alit(2), lit(1), alit(3), lit(1), alit(4), lit(1), alit(5), lit(2)));
    auto paths = [&](std::int64_t limit, std::int64_t offset) {
        std::vector<std::string> out;
        auto page = asset_page(*db.conn(), uid(1), limit, offset);
        EXPECT_TRUE(page.ok());
        if (page.ok())
            for (const auto& a : *page) out.push_back(a.path);
        return out;
    };
    EXPECT_EQ(paths(10, 0), (std::vector<std::string>{"/z.CR3", "/c.CR3", "/a.CR3", "/b.CR3"}));
    // Skipping one row passes over /z, and the limit of two then takes /c and /a. An offset equal
    // to the row count gives an empty page, not an error.
    EXPECT_EQ(paths(2, 1), (std::vector<std::string>{"/c.CR3", "/a.CR3"}));
    EXPECT_TRUE(paths(10, 4).empty());

    // The list of the whole project sorts by path alone, unlike the page, so /z moves from first
    // to last.
    auto all = assets_of_project(*db.conn(), uid(1));
    ASSERT_TRUE(all.ok());
    std::vector<std::string> by_path;
    for (const auto& a : *all) by_path.push_back(a.path);
    EXPECT_EQ(by_path, (std::vector<std::string>{"/a.CR3", "/b.CR3", "/c.CR3", "/z.CR3"}));
}

// Project 1 gets three photos, two of them with a model and status 7; project 2 gets one that must
// not be counted. A project that does not exist counts as 0 rather than failing.
TEST_F(AssetsTest, ProjectSummaries) {
    seed(0, 3);
    seed(10, 11, 2);
    db.exec(fmt::format("UPDATE assets SET model = 'R5', status = 7 WHERE id IN ({}, {})", alit(0),
                        alit(1)));
    auto count = count_assets_of_project(*db.conn(), uid(1));
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 3);
    auto none = count_assets_of_project(*db.conn(), uid(3));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);

    auto statuses = select_asset_statuses_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(statuses.ok());
    auto completed = std::count(statuses->begin(), statuses->end(), data::AssetStatus::COMPLETE);
    EXPECT_EQ(statuses->size(), 3u);
    EXPECT_EQ(completed, 2);

    auto models = select_camera_models_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(models.ok());
    // Sorted here so that the check does not depend on the order of the groups. An empty optional
    // compares less than any value, so the group of photos without a model comes first.
    auto sorted = *models;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::pair<std::optional<std::string>, std::int64_t>>{
                          {std::nullopt, 1}, {"R5", 2}}));
}

// The ignored id lets a photo keep its own path without clashing with itself. Paths are compared
// within one project only, so the same path is still free in project 2.
TEST_F(AssetsTest, APathIsTakenUnlessOnlyTheIgnoredPhotoHasIt) {
    seed(1, 2);
    const std::string path = "/photos/0001.CR3";
    auto taken = path_taken_in_project(*db.conn(), uid(1), path);
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(*taken);
    auto ignored = path_taken_in_project(*db.conn(), uid(1), path, assets_aid(1));
    ASSERT_TRUE(ignored.ok());
    EXPECT_FALSE(*ignored);
    auto other_project = path_taken_in_project(*db.conn(), uid(2), path);
    ASSERT_TRUE(other_project.ok());
    EXPECT_FALSE(*other_project);
}

class StylesTest : public AssetsTest {
  protected:
    // Returns the raw column text, so tests see the exact stored JSON. The outer optional tells
    // whether the row exists and the inner one whether the column is NULL; a missing row is
    // recorded as a failure, while a NULL style is a valid answer and comes back as nullopt.
    std::optional<std::string> stored_style(int n) {
        auto text = load_first<std::optional<std::string>>(
            *db.conn(), Sql("SELECT style FROM assets WHERE id = " + alit(n)),
            [](const Row& row) { return row.opt_text(0); });
        EXPECT_TRUE(text.ok() && text->has_value());
        return text.ok() && text->has_value() ? **text : std::nullopt;
    }
    // The two styles differ in both members, and this one has no model, so that a null model_id is
    // covered as well.
    const data::PreEditStyle a{uid(40), std::nullopt};
    const data::PreEditStyle b{uid(50), uid(51)};
};

TEST_F(StylesTest, NothingToAssignRunsNoStatement) {
    StatementLog log(*db.conn());
    auto r = set_styles(*db.conn(), {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->changed, 0);
    EXPECT_TRUE(log.statements().empty());
}

// Photos are grouped by style first and each group is then cut into runs of 200: 300 photos with
// style a need two updates, 150 with style b need one, three in all. Cutting the mixed list of 450
// first would split differently.
TEST_F(StylesTest, OneUpdatePerStyleAndRunInOneImmediateTransaction) {
    seed(0, 450);
    std::vector<std::pair<Uuid, std::optional<data::PreEditStyle>>> pairs;
    for (int n = 0; n < 300; ++n) pairs.emplace_back(assets_aid(n), a);
    for (int n = 300; n < 450; ++n) pairs.emplace_back(assets_aid(n), b);
    StatementLog log(*db.conn());
    auto r = set_styles(*db.conn(), pairs);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->changed, 450);
    EXPECT_TRUE(r->missing.empty());
    EXPECT_EQ(log.statements().front(), "BEGIN IMMEDIATE");
    EXPECT_EQ(log.statements().back(), "COMMIT");
    EXPECT_EQ(log.starting_with("UPDATE").size(), 3u);
    // The changed rows matched: no lookup of missing ids.
    EXPECT_TRUE(log.starting_with("SELECT").empty());
    // The id made from 40 repeats the byte 0x28, and those from 50 and 51 repeat 0x32 and 0x33.
    // The literals also fix the order of the keys and the explicit null of the stored text.
    EXPECT_EQ(stored_style(0),
              R"({"style_id":"28282828-2828-2828-2828-282828282828","model_id":null})");
    EXPECT_EQ(stored_style(449), R"({"style_id":"32323232-3232-3232-3232-323232323232",)"
                                 R"("model_id":"33333333-3333-3333-3333-333333333333"})");
}

// Four pairs name two photos. Only the last pair for each one counts, so photo 0 ends with style
// b, photo 1 ends with none, and the count is 2, not 4.
TEST_F(StylesTest, ALaterChoiceForThePhotoWinsAndCountsOnce) {
    seed(0, 2);
    const std::vector<std::pair<Uuid, std::optional<data::PreEditStyle>>> pairs{
        {assets_aid(0), a}, {assets_aid(1), a}, {assets_aid(0), b}, {assets_aid(1), std::nullopt}};
    // Both photos start with style a, so that the final NULL of photo 1 can only come from
    // set_styles and not from an untouched row.
    db.exec(fmt::format("UPDATE assets SET style = '{}'", style_to_stored(a)));
    auto r = set_styles(*db.conn(), pairs);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->changed, 2);
    EXPECT_TRUE(r->missing.empty());
    EXPECT_EQ(stored_style(0), style_to_stored(b));
    EXPECT_EQ(stored_style(1), std::nullopt);
}

// Photo 7 does not exist. It comes back in the missing list instead of failing the call, and the
// three updates beside it are kept, so the count is 3 for four pairs.
TEST_F(StylesTest, MissingPhotosAreReportedAndTheOthersStillChange) {
    seed(0, 3);
    const std::vector<std::pair<Uuid, std::optional<data::PreEditStyle>>> pairs{
        {assets_aid(0), a}, {assets_aid(7), a}, {assets_aid(1), b}, {assets_aid(2), b}};
    auto r = set_styles(*db.conn(), pairs);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->changed, 3);
    EXPECT_EQ(r->missing, std::vector{assets_aid(7)});
    EXPECT_EQ(stored_style(0), style_to_stored(a));
    EXPECT_EQ(stored_style(2), style_to_stored(b));
}

// SQLite refuses a BEGIN inside a transaction, so here set_styles has to nest with a savepoint.
// The caller remains the owner of the outer transaction and decides whether the styles stay.
TEST_F(StylesTest, InsideAnOpenTransactionTheyUseASavepointAndLeaveItOpen) {
    seed(0, 1);
    db.exec("BEGIN");
    StatementLog log(*db.conn());
    const std::vector<std::pair<Uuid, std::optional<data::PreEditStyle>>> pairs{{assets_aid(0), b}};
    ASSERT_TRUE(set_styles(*db.conn(), pairs).ok());
    // rfind with position 0 can only match at the start of the text, so this is a prefix test.
    EXPECT_EQ(log.statements().front().rfind("SAVEPOINT", 0), 0u);
    // Autocommit reads 0 for as long as a transaction is open. The ROLLBACK below then takes the
    // style away again, which it could not do had set_styles committed.
    EXPECT_EQ(sqlite3_get_autocommit(db.conn().handle()), 0);
    db.exec("ROLLBACK");
    EXPECT_EQ(stored_style(0), std::nullopt);
}

// RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction open.
// Photo 0 therefore loses its style a only because set_styles rolls back the whole transaction.
TEST_F(StylesTest, AFailureRollsBackEveryStyle) {
    seed(0, 2);
    // A trigger that refuses style b makes the second group's update fail.
    db.exec(fmt::format(
        "CREATE TRIGGER refuse_b BEFORE UPDATE OF style ON assets WHEN NEW.style = '{}' "
        "BEGIN SELECT RAISE(ABORT, 'style b refused'); END",
        style_to_stored(b)));
    const std::vector<std::pair<Uuid, std::optional<data::PreEditStyle>>> pairs{{assets_aid(0), a},
                                                                                {assets_aid(1), b}};
    auto r = set_styles(*db.conn(), pairs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "style b refused");
    EXPECT_EQ(stored_style(0), std::nullopt);
}

TEST_F(AssetsTest, APartialUpdateWritesOnlyTheGivenMembersInOrder) {
    ASSERT_TRUE(insert_asset(*db.conn(), full_asset(1)).ok());
    {
        StatementLog log(*db.conn());
        // A change that names a photo but no member has no SET list to build, so the call fails
        // before any statement runs.
        auto nothing = execute_single_asset_update(*db.conn(), AssetChanges{assets_aid(1)});
        ASSERT_FALSE(nothing.ok());
        EXPECT_EQ(nothing.error().message(),
                  "There are no changes to save. This query cannot be built");
        EXPECT_TRUE(log.statements().empty());
    }
    StatementLog log(*db.conn());
    // Members that can be cleared carry two layers of optional. The outer one says whether the
    // column is written, the inner one holds the value. Assigning an empty inner optional
    // therefore writes NULL, while a member left alone is not in the statement at all.
    AssetChanges clear_rating{assets_aid(1)};
    clear_rating.rating = std::optional<std::int32_t>{};
    ASSERT_TRUE(execute_single_asset_update(*db.conn(), clear_rating).ok());
    EXPECT_THAT(log.statements().back(),
                HasSubstr("UPDATE `assets` SET `rating` = ? WHERE (`assets`.`id` = ?)"));
    data::Asset want = full_asset(1);
    want.rating.reset();
    EXPECT_EQ(read(1), want);

    // The members are set here in the reverse of the order the SQL lists them in: the SET clause
    // follows a fixed column order, not the order of assignment. The text is checked before
    // read(1) adds its own SELECT to the log.
    AssetChanges several{assets_aid(1)};
    several.style = std::optional<data::PreEditStyle>{};
    several.hot_point_x = 0.25f;
    several.path = "/moved.CR3";
    several.status = data::AssetStatus::COMPLETE;
    ASSERT_TRUE(execute_single_asset_update(*db.conn(), several).ok());
    EXPECT_THAT(log.statements().back(),
                HasSubstr("SET `status` = ?, `path` = ?, `hot_point_x` = ?, `style` = ? WHERE"));
    want.style.reset();
    want.hot_point_x = 0.25f;
    want.path = "/moved.CR3";
    want.status = data::AssetStatus::COMPLETE;
    EXPECT_EQ(read(1), want);

    // An update that matches no row is reported as a not-found error and not as a success that
    // changed nothing.
    AssetChanges unknown{assets_aid(9)};
    unknown.color = std::string("red");
    auto missing = execute_single_asset_update(*db.conn(), unknown);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(is_not_found(missing.error()));
}

// SQLite looks up an unqualified table name in temp before main, so the update lands on this copy.
// CREATE TABLE AS copies columns but no keys, and WHERE 0 copies no rows, which makes two rows
// with the same id possible.
TEST_F(AssetsTest, APartialUpdateThatHitsSeveralRowsFails) {
    // A table without a key of its own, standing in for `assets` on this connection.
    db.exec("CREATE TEMP TABLE assets AS SELECT * FROM main.assets WHERE 0");
    db.exec(
        fmt::format("INSERT INTO temp.assets (id, project_id, status, path) VALUES "
                    "({0}, {1}, 0, '/a'), ({0}, {1}, 0, '/b')",
                    alit(1), lit(1)));
    AssetChanges change{assets_aid(1)};
    change.rating = 3;
    auto r = execute_single_asset_update(*db.conn(), change);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Query updated more than one asset");
}

// Called without the row as it was read, update_metadata writes its columns unconditionally.
// Members the scan left empty are bound as NULL instead of being skipped, so the old colour,
// rating, crop and the like disappear. Insert differs: there an empty member is left to the column
// default.
TEST_F(AssetsTest, TheMetadataUpdateClearsWhatThePhotoNoLongerSays) {
    ASSERT_TRUE(insert_asset(*db.conn(), full_asset(1)).ok());
    data::Asset scanned = asset(1);
    scanned.path = "/photos/renamed.CR3";
    scanned.model = "EOS R6";
    StatementLog log(*db.conn());
    auto changed = update_metadata(*db.conn(), scanned);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, 1);
    EXPECT_EQ(parameter_count(log.statements()[0]), 19u);
    EXPECT_THAT(log.statements()[0],
                HasSubstr("`iso` = ?, `crop_angle` = ?, `crop_left` = ?, `crop_right` = ?, "
                          "`crop_top` = ?, `crop_bottom` = ? WHERE"));
    // The columns the file does not tell keep their values.
    const data::Asset full = full_asset(1);
    data::Asset want = scanned;
    want.pseudo_index = full.pseudo_index;
    want.hot_point_x = full.hot_point_x;
    want.hot_point_y = full.hot_point_y;
    want.hot_point_heat = full.hot_point_heat;
    want.sobel_score = full.sobel_score;
    want.laplacian_global = full.laplacian_global;
    want.gradient_coherence = full.gradient_coherence;
    want.style = full.style;
    EXPECT_EQ(read(1), want);
}

// The metadata stage reads a photo's row, then its file, then writes both; a label,
// rating, rotation or pick the user stored between that read and the write stays. What
// the file gives lands wherever the stored value is still the one read.
TEST_F(AssetsTest, TheMetadataUpdateKeepsWhatTheUserStoredSinceTheRead) {
    // The user columns as quote() gives them: color, rating, rotation, tagged, hide.
    const std::string stored = "'green'|5|8|1|0";
    const std::string from_file = "'red'|2|6|0|1";
    const std::string user = "'blue'|4|3|NULL|NULL";
    const std::string none = "NULL|NULL|NULL|NULL|NULL";
    // All five values differ from the stored 'green', 5, 8, 1, 0. That is needed because a column
    // whose value equals the one read counts as untouched and would take the file's value.
    const char* const set_user =
        "color = 'blue', rating = 4, rotation = 3, tagged = NULL, hide = NULL";
    // Where the row held none: a pick as well.
    const char* const set_user_on_empty =
        "color = 'blue', rating = 4, rotation = 3, tagged = 1, hide = 0";
    const char* const clear_user =
        "color = NULL, rating = NULL, rotation = NULL, tagged = NULL, hide = NULL";
    struct Case {
        const char* name;
        bool read_empty;     // the row held none of the five when it was read
        const char* change;  // what the user stored after the read, or nothing
        bool file_gives;     // the record written holds the file's values, else none
        std::string after;
    };
    // NULL has to count as a value on both sides of the comparison. Clearing a colour is a change
    // the file must not undo, and a column that was NULL when read and still is NULL counts as
    // untouched and takes the file's value. A plain SQL = would never call two NULLs equal.
    const Case cases[] = {
        {"changed by the user, the file gives others", false, set_user, true, user},
        {"changed by the user, the file gives none", false, set_user, false, user},
        {"cleared by the user, the file gives values", false, clear_user, true, none},
        {"set by the user where the row had none", true, set_user_on_empty, true, "'blue'|4|3|1|0"},
        {"untouched, the file gives values", false, nullptr, true, from_file},
        {"untouched, the file gives none", false, nullptr, false, none},
        {"untouched and empty, the file gives values", true, nullptr, true, from_file},
    };
    const auto user_columns = [&](int n) {
        return db.text(fmt::format(
            "SELECT printf('%s|%s|%s|%s|%s', quote(color), quote(rating), quote(rotation), "
            "quote(tagged), quote(hide)) FROM assets WHERE id = {}",
            alit(n)));
    };
    int n = 1;
    // Each case works on a photo of its own, so no case sees what an earlier one stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(insert_asset(*db.conn(), full_asset(n)).ok());
        if (c.read_empty)
            db.exec(fmt::format("UPDATE assets SET {} WHERE id = {}", clear_user, alit(n)));
        const data::Asset as_read = read(n);
        // Confirms the starting point first, since the expected outcome depends on what the row
        // held at the moment of reading.
        ASSERT_EQ(user_columns(n), c.read_empty ? none : stored);
        if (c.change != nullptr)
            db.exec(fmt::format("UPDATE assets SET {} WHERE id = {}", c.change, alit(n)));

        // Starting from the row as read keeps the other columns as they were; only the model and
        // the five user columns are set for the write.
        data::Asset scanned = as_read;
        scanned.model = "EOS R6";
        scanned.color.reset();
        scanned.rating.reset();
        scanned.rotation.reset();
        scanned.tagged.reset();
        scanned.hide.reset();
        if (c.file_gives) {
            scanned.color = "red";
            scanned.rating = 2;
            scanned.rotation = data::Rotation::CW90;
            scanned.tagged = false;
            scanned.hide = true;
        }
        // Passing the row as read turns on the comparison per column. The update still matches the
        // row and counts 1 even where all five user values stay as they are.
        auto changed = update_metadata(*db.conn(), scanned, &as_read);
        ASSERT_TRUE(changed.ok()) << changed.error().chain();
        EXPECT_EQ(*changed, 1);
        EXPECT_EQ(user_columns(n), c.after);
        // The columns only the file tells are written as ever.
        EXPECT_EQ(read(n).model, "EOS R6");
        ++n;
    }
}

// Setting a status replaces the old value whole, error bit included: photo 0 ends at 0 like the
// others. The 201 ids take exactly two statements, so no transaction is opened around them, and an
// empty list runs none.
TEST_F(AssetsTest, StatusUpdates) {
    seed(0, 201);
    auto one = update_status(*db.conn(), assets_aid(0), data::AssetStatus::COMPLETED_WITH_ERROR);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, 1);
    EXPECT_EQ(read(0).status, data::AssetStatus::COMPLETED_WITH_ERROR);

    StatementLog log(*db.conn());
    ASSERT_TRUE(update_status_for_ids(*db.conn(), {}, data::AssetStatus::UNDEFINED).ok());
    EXPECT_TRUE(log.statements().empty());
    ASSERT_TRUE(
        update_status_for_ids(*db.conn(), assets_aids(0, 201), data::AssetStatus::UNDEFINED).ok());
    EXPECT_EQ(log.statements().size(), 2u);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE status = 0"), 201);
}

// The flag is combined with the stored bits inside the UPDATE, so each row keeps its own status.
// ML_UPLOADED is 8: photo 0 goes from -2147483641 to -2147483633 with its error bit intact, and
// the others go from 1 to 9. The returned count adds up both runs, 200 + 1.
TEST_F(AssetsTest, StatusFlagsAreAddedToWhatIsSet) {
    seed(0, 201);
    db.exec(fmt::format("UPDATE assets SET status = -2147483641 WHERE id = {}", alit(0)));
    StatementLog log(*db.conn());
    auto changed = add_asset_status_flags_by_ids(*db.conn(), assets_aids(0, 201),
                                                 data::AssetStatus::ML_UPLOADED);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, 201);
    EXPECT_EQ(log.statements().front(), "BEGIN IMMEDIATE");
    EXPECT_EQ(log.starting_with("UPDATE").size(), 2u);
    EXPECT_THAT(log.starting_with("UPDATE")[0], HasSubstr("SET `status` = `status` | ?"));
    EXPECT_EQ(read(0).status,
              data::AssetStatus::COMPLETED_WITH_ERROR | data::AssetStatus::ML_UPLOADED);
    EXPECT_EQ(read(200).status, data::AssetStatus::METADATAREAD | data::AssetStatus::ML_UPLOADED);
}

// project_id is in the INSERT list but not in the DO UPDATE list. An existing photo thus keeps
// project 1 although the row passed in names project 2, while a new photo takes the project it is
// given. Listed columns that are empty in the new row become NULL, and those in neither list, such
// as the crop and the style, keep their values.
TEST_F(AssetsTest, AnUpsertNeverMovesAPhotoToAnotherProject) {
    ASSERT_TRUE(insert_asset(*db.conn(), full_asset(1)).ok());
    data::Asset found = asset(1, 2);
    found.path = "/photos/again.CR3";
    found.pseudo_index = 3;
    StatementLog log(*db.conn());
    ASSERT_TRUE(upsert_asset_row(*db.conn(), found).ok());
    EXPECT_EQ(log.statements()[0],
              "INSERT INTO assets (id, project_id, status, path, capture_time, color, rating, "
              "rotation, tagged, hide, model, serial, lens, pseudo_index) VALUES (?, ?, ?, ?, ?, "
              "?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET `status` = ?, `path` = ?, "
              "`capture_time` = ?, `color` = ?, `rating` = ?, `rotation` = ?, `tagged` = ?, "
              "`hide` = ?, `model` = ?, `serial` = ?, `lens` = ?, `pseudo_index` = ?");
    const data::Asset full = full_asset(1);
    data::Asset want = found;
    want.project_id = uid(1);
    // The loop needs all members to have the same type, since the list deduces a single
    // pointer-to-member type. The style has another type and is copied separately.
    for (auto f : {&data::Asset::crop_left, &data::Asset::crop_top, &data::Asset::crop_right,
                   &data::Asset::crop_bottom, &data::Asset::crop_angle, &data::Asset::hot_point_x,
                   &data::Asset::hot_point_y, &data::Asset::hot_point_heat, &data::Asset::iso,
                   &data::Asset::sobel_score, &data::Asset::laplacian_global,
                   &data::Asset::gradient_coherence})
        want.*f = full.*f;
    want.style = full.style;
    EXPECT_EQ(read(1), want);

    ASSERT_TRUE(upsert_asset_row(*db.conn(), asset(2, 2)).ok());
    EXPECT_EQ(read(2).project_id, uid(2));
}

// Discovery reads a project's photos, then writes each back with the status it worked
// out: the one read for an unchanged photo, UNDEFINED for one whose files changed. An
// upload running beside it (the ML upload outlives its scan) may mark a photo between the
// read and the write; that mark stays. The bits the row held when read follow the status
// written.
TEST_F(AssetsTest, AnUpsertKeepsTheUploadBitsSetSinceTheRead) {
    struct Case {
        const char* name;
        std::int64_t read;    // the status as discovery read it
        std::int64_t stored;  // the status when it writes
        AssetStatus written;  // what it writes
        std::int64_t after;
    };
    // 7 COMPLETE, 8 ML_UPLOADED, 16 CLOUD_UPLOADED.
    const Case cases[] = {
        {"unchanged, marked ML_UPLOADED meanwhile", 7, 7 | 8, AssetStatus::COMPLETE, 7 | 8},
        {"unchanged, marked CLOUD_UPLOADED meanwhile", 7 | 8, 7 | 8 | 16,
         AssetStatus::COMPLETE | AssetStatus::ML_UPLOADED, 7 | 8 | 16},
        {"altered, marked meanwhile", 7 | 8, 7 | 8 | 16, AssetStatus::UNDEFINED, 16},
        {"altered, nothing meanwhile", 7 | 8 | 16, 7 | 8 | 16, AssetStatus::UNDEFINED, 0},
        {"unchanged, nothing meanwhile", 7 | 16, 7 | 16,
         AssetStatus::COMPLETE | AssetStatus::CLOUD_UPLOADED, 7 | 16},
    };
    std::vector<data::Asset> written;
    std::vector<data::Asset> as_read;
    int n = 1;
    // Fills both lists in the same order, one photo per case. The row is first brought to the
    // status discovery sees and read, and only then set to the status found at write time, which
    // plays the part of the upload running in between.
    for (const auto& c : cases) {
        ASSERT_TRUE(insert_asset(*db.conn(), asset(n)).ok());
        db.exec(fmt::format("UPDATE assets SET status = {} WHERE id = {}", c.read, alit(n)));
        as_read.push_back(read(n));
        written.push_back(as_read.back());
        written.back().status = c.written;
        db.exec(fmt::format("UPDATE assets SET status = {} WHERE id = {}", c.stored, alit(n)));
        ++n;
    }
    // One call writes all the cases together, so a mark kept for one photo must not show up on
    // another.
    ASSERT_TRUE(upsert_multi(*db.conn(), written, as_read).ok());
    n = 1;
    for (const auto& c : cases) {
        EXPECT_EQ(db.integer(fmt::format("SELECT status FROM assets WHERE id = {}", alit(n))),
                  c.after)
            << c.name;
        ++n;
    }
}

// The deletions add up as follows: of 250 photos in project 1, one goes by itself and 201 go by
// list, which leaves 250 - 1 - 201 = 48 for the project-wide delete. The two photos of project 2
// have to survive all three.
TEST_F(AssetsTest, DeletesAndClears) {
    seed(0, 250);
    seed(300, 302, 2);
    db.exec("UPDATE assets SET tagged = 1, hide = 1");
    auto cleared = clear_tagged_hide_by_ids(*db.conn(), assets_aids(0, 201));
    ASSERT_TRUE(cleared.ok());
    EXPECT_EQ(*cleared, 201);
    // Counting over the whole table also shows that the 51 photos not named kept their marks.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE tagged IS NULL AND hide IS NULL"), 201);

    auto one = delete_asset(*db.conn(), assets_aid(249));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, 1);
    StatementLog log(*db.conn());
    auto several = delete_assets_by_ids(*db.conn(), assets_aids(0, 201));
    ASSERT_TRUE(several.ok());
    EXPECT_EQ(*several, 201);
    EXPECT_EQ(log.statements().size(), 2u);
    auto project = delete_project_assets(*db.conn(), uid(1));
    ASSERT_TRUE(project.ok());
    EXPECT_EQ(*project, 48);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 2);
}

TEST_F(AssetsTest, UpsertMultiWritesAllOrNothingInOneImmediateTransaction) {
    std::vector<data::Asset> assets{asset(1), asset(2)};
    StatementLog log(*db.conn());
    ASSERT_TRUE(upsert_multi(*db.conn(), assets).ok());
    EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
    EXPECT_EQ(log.starting_with("INSERT INTO assets").size(), 2u);

    // A row that cannot be written takes the others back with it.
    assets[0].status = data::AssetStatus::COMPLETE;
    assets[1].id = assets_aid(3);
    assets[1].project_id = uid(99);  // no such project
    EXPECT_FALSE(upsert_multi(*db.conn(), assets).ok());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 2);
    EXPECT_EQ(db.integer("SELECT status FROM assets WHERE id = " + alit(1)), 1);
}

}  // namespace
}  // namespace tavo::query::assets
